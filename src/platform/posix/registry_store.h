// The registry store of the POSIX layer: a registry export text parsed into a
// tree of keys, and the texts written back after a key is deleted.
#pragma once

#include "internal.h"

#include <memory>
#include <string>
#include <vector>

struct RegistryValue {
  WString name; // as stored; empty for the default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct RegistryNode {
  WString name;   // spelling of the first line that named the key
  WString folded; // the name upper-cased, for comparison and order
  RegistryNode *parent = nullptr;
  // Sorted by folded name, as Windows orders subkeys.
  std::vector<std::shared_ptr<RegistryNode>> subkeys;
  std::vector<RegistryValue> values; // in the order they were stored
  bool deleted = false;              // removed while a handle still held it
};

// The predefined roots, indexed by the low bits of their HKEY values.
enum { RootCount = 6 };
extern const char16_t *const RootNames[RootCount];

enum class StoreEncoding { Utf16, Utf8, Utf8Bom };

// The lines from one [key] header up to the next, as byte offsets into the
// text, so a deletion can cut them out and leave every other byte as it was.
struct StoreSection {
  size_t begin = 0;
  size_t end = 0;
  WString foldedPath; // "HKEY_LOCAL_MACHINE\SYSTEM\...", upper-cased
  bool removes = false; // a [-key] line
};

struct RegistryStore {
  std::shared_ptr<RegistryNode> roots[RootCount];
  std::string bytes; // the file as read
  StoreEncoding encoding = StoreEncoding::Utf8;
  bool regedit4 = false;
  bool crlf = true;
  std::vector<StoreSection> sections;
};

// Upper-cases a name as the registry compares it (ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic letters).
WString FoldName(const WString &name);

// Parses an export text. On failure returns false with the 1-based line and
// a description of what is wrong there.
bool ParseRegistryStore(const std::string &bytes, RegistryStore *store,
                        size_t *errorLine, std::string *error);

// The subkey of parent whose name matches without regard to case, or null.
std::shared_ptr<RegistryNode> FindSubkey(const RegistryNode &parent,
                                         const WString &folded);

// The key's path from its root ("HKEY_LOCAL_MACHINE\System\..."), spelled as
// stored, or upper-cased.
WString KeyPath(const RegistryNode &node, bool folded);

// Whether two trees hold the same keys (spelling included) and values, the
// subtree at skip (a node of b) left out.
bool SameTree(const RegistryNode &a, const RegistryNode &b,
              const RegistryNode *skip);

// Whether two stores hold the same trees, the subtree at skip (a node of b)
// left out.
bool SameStore(const RegistryStore &a, const RegistryStore &b,
               const RegistryNode *skip);

// The text of the store with the key target and everything below it cut
// out, keeping every other byte; the store with target removed must read
// back from it. Returns false when no such cut exists.
bool SpliceOutKey(const RegistryStore &store, const RegistryNode &target,
                  std::string *text, RegistryStore *reread);

// The whole tree written as an export in the store's encoding and header.
std::string SerializeRegistryStore(const RegistryStore &store,
                                   const RegistryNode *skip);
