// The registry store behind the registry calls of the POSIX layer, and its
// two kinds: a registry export text (registry_export.cpp) and a hive file
// (registry_hive.cpp). The calls and their handles are in registry.cpp.
#pragma once

#include "internal.h"
#include "regfile/reg_text.h"

#include <memory>
#include <string>

// One store, read from the file that DREL_REGISTRY names. The keys it holds
// are a tree of RegKey under the predefined roots; the store changes the tree
// only after the change is on disk.
struct RegistryStore {
  virtual ~RegistryStore() = default;

  std::shared_ptr<RegKey> roots[RegRootCount]; // null where the store has none
  FILETIME lastWrite{};                        // of the file, for every key

  // Makes a key's subkeys and values present in the tree; a hive reads them
  // when they are first asked for.
  virtual void Expand(RegKey &key) { (void)key; }
  // Why the store cannot be changed ("" when it can).
  virtual std::string ReadOnlyReason() = 0;
  // Removes the key and everything below it, or only its values and subkeys
  // when contentsOnly, on disk and then in the tree. The removed subtree
  // is handed to *removed (kept alive for the handles still on it).
  virtual DWORD DeleteTree(RegKey &key, bool contentsOnly,
                           std::shared_ptr<RegKey> *removed) = 0;
  // Creates a subkey (on disk, then in the tree) and hands it back.
  virtual DWORD CreateKey(RegKey &parent, const WString &name,
                          std::shared_ptr<RegKey> *created) = 0;
  // Sets a value of a key, replacing one of the same name.
  virtual DWORD SetValue(RegKey &key, const RegValue &value) = 0;
  // Removes the value of that name (on disk, then in the tree).
  virtual DWORD DeleteValue(RegKey &key, const WString &name) = 0;
  // Whether the file is still the one read (it may be read anew when not).
  virtual bool Unchanged() = 0;
};

// The kinds of store. Each returns null with *error set to the Win32 code
// the registry calls then give, after one line on standard error (none for
// a file that is not there).
std::unique_ptr<RegistryStore> OpenExportStore(const std::string &path,
                                               const std::string &bytes,
                                               const struct stat &info,
                                               DWORD *error);
// A hive's root is the key mount below the root of that index:
// HKEY_LOCAL_MACHINE\SYSTEM (with its CurrentControlSet) unless told.
std::unique_ptr<RegistryStore> OpenHiveStore(const std::string &path,
                                             const struct stat &info,
                                             DWORD *error, int root = 2,
                                             const WString &mount = u"SYSTEM");

// The store of an offline Windows installation when path names its SYSTEM
// hive (a file named SYSTEM, in any case): the SOFTWARE hive beside it at
// HKEY_LOCAL_MACHINE\SOFTWARE and each user's NTUSER.DAT at
// HKEY_USERS\<SID>, every hive read and written on its own
// (registry_branches.cpp). Any other store comes back as it was.
std::unique_ptr<RegistryStore>
WithBranches(std::unique_ptr<RegistryStore> system, const std::string &path);

// One line on standard error about the store named by path.
void ReportStoreProblem(const std::string &path, const std::string &what);

// A key or value the store passes over, for TakeRegistrySkips: the path of
// the key it stands in, below HKEY_LOCAL_MACHINE.
void NoteRegistrySkip(const WString &key, const std::string &reason);

// The file's identity, to tell whether it was changed by someone else.
struct FileIdentity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  bool operator==(const FileIdentity &other) const;
};
FileIdentity IdentityOf(const struct stat &info);

// Replaces the file at path with the given bytes: a new file beside it,
// written, flushed and renamed over it, then the folder flushed. Mode and
// owner are those of the old file. Success exactly when the new bytes are
// in place (a folder that cannot be flushed afterwards only says so on
// standard error); *written is then the new file's state.
DWORD ReplaceStoreFile(const std::string &path, const std::string &bytes,
                       const struct stat &old, struct stat *written);

// Whether a new file can take the place of the one at path: "" when it can,
// otherwise the reason.
std::string ReplaceRefusal(const std::string &path);
