// The one header through which the program reaches the operating system.
//
// The program speaks Win32. On Windows these are the system's own calls; on
// POSIX the back end in posix/ supplies the same names with the behaviour the
// program relies on. Nothing outside src/platform tests which OS it runs on.
#pragma once

#ifdef _WIN32
#include "win32/win32.h"
#else
#include "posix/posix.h"
#endif

#include <functional>
#include <string>
#include <vector>

// A UTF-16 string of the program: paths, registry names, process names.
typedef std::basic_string<WCHAR> WString;

// ---- Helpers over the Win32 calls, one for both builds (shared.cpp) ----

// A text in the ANSI code page (an argument as the C runtime hands it over,
// an item of config.yml) in UTF-16; up to its first NUL, empty when it does
// not convert.
WString AnsiToWide(const std::string &text);

// A text of the program's own (ASCII: a message, a record's field) in
// UTF-16, each byte one unit: the one such widening.
WString AsciiToWide(const char *text, size_t count);
WString AsciiToWide(const std::string &text);

// Whether two names are the same, or a text starts with prefix (ASCII),
// ignoring the case of ASCII letters only: as Windows compares the names of
// services, variables and path prefixes that it defines itself.
bool SameIgnoringAsciiCase(const WString &a, const WString &b);
bool SameIgnoringAsciiCase(const WString &a, const char *b);
bool StartsWithIgnoringAsciiCase(const WString &text, const char *prefix);

// Appends the UTF-8 form of one code point: the one UTF-8 encoder.
void AppendUtf8(std::string &out, char32_t codePoint);

// Reads a file from its start to its end through CreateFileW and ReadFile,
// handing each piece to take in order. False when it cannot be opened or a
// read fails (the last error says why); share is the sharing allowed to
// others while it is read.
bool ReadFileChunks(const WString &path, DWORD share,
                    const std::function<void(const char *, DWORD)> &take);
// The whole of a file into *bytes (which it replaces); false as above.
bool ReadWholeFile(const WString &path, std::string *bytes,
                   DWORD share = FILE_SHARE_READ);

// A registry key held open, closed on every way out. Opened in the 64-bit
// view: a 32-bit drel on 64-bit Windows sees the machine's own keys, never
// those of Wow6432Node in their place (the services branch has no other).
struct HeldKey {
  HKEY key = nullptr;
  HeldKey() = default;
  HeldKey(const HeldKey &) = delete;
  HeldKey &operator=(const HeldKey &) = delete;
  ~HeldKey() {
    if (key != nullptr)
      RegCloseKey(key);
  }
  // Opens the key at the path below root with the given access; false when
  // it did not open (nothing is then held), with the open's error in *error
  // when given.
  bool Open(HKEY root, const WString &path, REGSAM access,
            DWORD *error = nullptr) {
    LSTATUS status =
        RegOpenKeyExW(root, path.c_str(), 0, access | KEY_WOW64_64KEY, &key);
    if (error != nullptr)
      *error = static_cast<DWORD>(status);
    if (status == ERROR_SUCCESS)
      return true;
    key = nullptr;
    return false;
  }
};

// Reads one value of an open key whole, exactly as stored: its type into
// *type and its bytes into *data. A value that grows between asking its size
// and reading it is asked for again, a few times. A value larger than limit
// bytes is not read (ERROR_MORE_DATA). Returns the registry's status; *data
// is empty unless it is ERROR_SUCCESS.
LSTATUS ReadRegistryValue(HKEY key, const WCHAR *name, DWORD *type,
                          std::vector<BYTE> *data, DWORD limit = 0xFFFFFFFF);

// A value's data as text: up to its first NUL, or its last whole unit.
WString RegistryValueText(const std::vector<BYTE> &data);

// A key path split at its last "\": the parent's path (empty when there is
// none) and the key's own name (the whole path then).
struct KeyPathParts {
  WString parent;
  WString name;
};
KeyPathParts SplitKeyPath(const WString &path);

// Hands a formatted UTF-16 text to standard output (one per OS).
void WriteWideToStdout(const WString &text);

// A path in the form in which two paths compare as this system compares
// file names: upper-cased on Windows, whose names ignore letter case, and
// unchanged on POSIX, whose names are exact.
WString PathCompareForm(const WString &path);

// Scans the file named by an 8-bit path with a libyara scanner, as
// yr_scanner_scan_file does, and returns libyara's result code (0 when the
// file was scanned; ERROR_COULD_NOT_OPEN_FILE, 3, when it cannot be opened).
// Each byte of the path is the character of its own value (U+0000..U+00FF).
// On POSIX the path reads "\" as "/" like every path of the layer, and
// anything but a regular file is refused unopened: a FIFO would block the run
// and a device may act on being opened.
struct YR_SCAN_CONTEXT;
int ScanFileByName(YR_SCAN_CONTEXT *scanner, const char *path);

// The folder of the program's own output that holds what it removed and
// its record (the backup folder): made at the path when missing and create
// is set, with no one but the program's user allowed in from its creation
// (mode 0700 on POSIX; on Windows a protected access list for SYSTEM and
// Administrators, who then own it). One that is there already must be a
// real folder (no link) that belongs to the program's user, which others
// cannot write; on POSIX a wider mode of such a folder is narrowed to 0700.
// Returns 0 or the reason it is refused: ERROR_STOPPED_ON_SYMLINK for a
// link, ERROR_DIRECTORY for anything but a folder, ERROR_INVALID_OWNER for a
// folder of another owner or one that cannot be made the program's alone;
// ERROR_PATH_NOT_FOUND or ERROR_FILE_NOT_FOUND when it is missing and not to
// be made, and the error of the creation when it cannot be made.
DWORD MakeOwnFolder(LPCWSTR path, BOOL create);

// Opens a file of the program's output for reading and writing (sharing
// reading only) with no link followed: OPEN_ALWAYS keeps what it holds,
// CREATE_ALWAYS empties it. A link at the name is refused
// (ERROR_STOPPED_ON_SYMLINK), and so is anything but a regular file, a file
// with another name elsewhere (a hard link) or, on POSIX, a file of another
// owner (ERROR_ACCESS_DENIED): whatever was planted at the name, nothing but
// that name is ever written.
HANDLE CreateOutputFile(LPCWSTR path, DWORD disposition);

// Creates a new file, and every missing folder on the way to it, without
// passing through a link: every folder on the way, from the root down, must
// be a real folder (not a symbolic link, junction or other reparse point),
// and the file is made in the very folders that were checked, whoever
// renames or swaps them meanwhile. Returns a handle open for reading and
// writing that others may open for reading or deletion, or INVALID_HANDLE_VALUE
// with the last error: ERROR_FILE_EXISTS when the name is taken (a dangling
// link included), ERROR_STOPPED_ON_SYMLINK when a link is on the way. Folders
// made before a failure stay.
HANDLE CreateFileOnRealFolders(LPCWSTR path);

// Opens one entry of an open folder, relative to the folder's handle and
// never through a link: nothing is looked up by path again, so a folder
// renamed or swapped for a link after it was opened changes nothing. name is
// one component as a listing gives it (no separator, not "." or "..").
//   desiredAccess GENERIC_READ: a regular file, to read; a link, folder,
//     device or pipe at the name fails (ERROR_STOPPED_ON_SYMLINK for a link).
//   FILE_FLAG_BACKUP_SEMANTICS in flags: a folder, to list and to open
//     entries beneath (ERROR_STOPPED_ON_SYMLINK for a link, ERROR_DIRECTORY
//     for anything but a folder).
//   desiredAccess DELETE: the name itself, link or not, for a deletion by
//     SetFileInformationByHandle.
// folder is a handle from OpenFolderToWalk or from this call; the caller
// keeps it open for as long as it uses what it opened beneath it.
HANDLE CreateFileInFolder(HANDLE folder, LPCWSTR name, DWORD desiredAccess,
                          DWORD flags);

// Opens a folder by its path, links on the way followed, as a handle that
// CreateFileInFolder opens entries beneath and GetFileInformationByHandle
// and GetFinalPathNameByHandleW describe.
HANDLE OpenFolderToWalk(LPCWSTR path);

// Opens the subkey of an open key whose name is exactly these units, as
// RegEnumKeyExW counted them: a NUL is part of the one name, never the end
// of it (a path would open "Disk" for "Disk<NUL>x"). A name that is empty or
// holds "\" is no key's on Windows, and a path would reopen the key itself
// for it: ERROR_INVALID_NAME. key is a key opened by RegOpenKeyExW or by
// this call, not a predefined one.
LSTATUS RegOpenSubkeyByCountedName(HKEY key, const WString &name, REGSAM access,
                                   PHKEY result);

// What the registry passed over because it could not be read, since the
// last call: the path of the key it stands in (below HKEY_LOCAL_MACHINE, as
// "SYSTEM\\...") and why. On POSIX a hive store skips a key whose name is no
// text or a value larger than libhivex reads, and reads the rest; Windows
// reads every key, so there are none there.
struct RegistrySkip {
  WString key;
  std::string reason;
};
std::vector<RegistrySkip> TakeRegistrySkips();

// Scans the memory of a process with a libyara scanner, as
// yr_scanner_scan_proc does, and returns libyara's result code. On POSIX only
// the pages that the process holds (resident or swapped out) are read, as
// Windows gives libyara only committed memory: a reservation of terabytes
// costs nothing to read.
int ScanProcessMemory(YR_SCAN_CONTEXT *scanner, DWORD processId);

// What a run's record keeps of where it ran, so that an undo in another
// setting can tell. The registry store: empty for the machine's own registry
// (always on Windows); on POSIX the store file that DREL_REGISTRY names, as
// given. Whether that store is a hive file (it begins with "regf"): a hive
// of a Windows disk, never the registry of the machine drel runs on.
WString RegistryStoreName();
bool RegistryStoreIsHive();
// The mounted Windows volume of an offline run, as given or found; empty
// when the run is not offline (always on Windows).
WString OfflineVolume();

// Whether the run has the rights it needs to reach every process, service
// and file: an elevated token on Windows, root on POSIX.
bool RunsElevated();

// The owner and access of an open file as one line of text, for the record,
// and back. On POSIX "posix:MODE:UID:GID" (the mode's permission bits in
// octal); on Windows the owner, group and DACL in SDDL. Applying sets them
// on an open file; false, with the last error, when any part cannot be set
// (another owner needs root, or on Windows the restore privilege).
bool SaveFileSecurity(HANDLE file, std::string *text);
bool ApplyFileSecurity(HANDLE file, const std::string &text);

// A named data stream of a file (an alternate data stream of NTFS): its
// name as the system lists it (":name:$DATA") and its size.
struct FileStream {
  WString name;
  unsigned long long size = 0;
};
// The named data streams of an open file, its main stream left out. True
// with none where the file system keeps none (POSIX, FAT, a layer such as
// wine that lists none); false with the last error when they could not be
// listed.
bool ListFileStreams(HANDLE file, std::vector<FileStream> *streams);
// Opens one named stream of an open file, beneath that file's handle, so
// that it is a stream of that very file: to read it, or, with create, a new
// one to write (never over one that is there). INVALID_HANDLE_VALUE with the
// last error otherwise (ERROR_NOT_SUPPORTED on POSIX).
HANDLE OpenFileStream(HANDLE file, const WString &name, bool create);

// Makes the output folder that the command line names when it is missing:
// its last name only, with no one but the program's user allowed in from its
// creation (mode 0700 on POSIX; on Windows a protected access list for SYSTEM
// and Administrators). Returns 0 when it was made, ERROR_ALREADY_EXISTS when a
// folder is there already (left as it is), ERROR_DIRECTORY when something
// else is, or the error of the creation (ERROR_PATH_NOT_FOUND for a missing
// parent).
DWORD MakeOutputFolder(LPCWSTR path);

// Holds the output folder for this run alone until the handle is closed or
// the program ends, however it ends: a second run on the same folder gets
// INVALID_HANDLE_VALUE with ERROR_LOCK_VIOLATION. On POSIX a lock on the
// folder itself; on Windows the file "drel.lock" in it, open unshared and
// deleted on close. Other failures carry their own error.
HANDLE LockOutputFolder(LPCWSTR folder);
