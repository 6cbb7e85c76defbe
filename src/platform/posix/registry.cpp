// The registry calls and their handles, over the registry store that the
// environment variable DREL_REGISTRY names (registry_store.h): a registry
// export text, or a hive file (its first four bytes "regf").
//
// Divisions of this file:
//   The store   choosing and reading the store, read-only stores
//   Handles     predefined roots, opened keys, rights, paths
//   Reading     RegQueryInfoKeyW, RegEnumKeyExW, RegEnumValueW,
//               RegQueryValueExW
//   Changing    RegCreateKeyExW, RegSetValueExW, RegDeleteValueW,
//               RegDeleteTreeW
//
// The store is read when a key is opened while no key is open, and again
// whenever the file has changed by then. Without the variable or the file
// there is no registry and every open fails with ERROR_FILE_NOT_FOUND; a file
// that cannot be read is refused whole (ERROR_BADDB) with one line on
// standard error. Every change is on disk before the call reports success.
// A store that cannot be written is said so once on standard error; keys
// still open for reading whatever rights are asked, and every change fails
// with ERROR_ACCESS_DENIED, so the scan still shows what it would delete.
#include "registry_store.h"
#include "offline.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

struct RegistryKey {
  std::shared_ptr<RegKey> node;
  REGSAM access;
};

namespace {

// Everything the registry calls keep: the store as read, and the open keys.
struct RegistryState {
  bool looked = false;                  // DREL_REGISTRY has been looked at
  std::string setting;                  // its value then
  FileIdentity identity;                // the file then, as stat saw it
  DWORD failure = ERROR_FILE_NOT_FOUND; // what opens give without a store
  std::unique_ptr<RegistryStore> store;
  bool toldReadOnly = false;
  std::unordered_set<RegistryKey *> handles;
  // Keys deleted while handles were open on them or below them; released
  // once no key is open.
  std::vector<std::shared_ptr<RegKey>> removed;
};

RegistryState Registry;

} // namespace

// Rights that change the registry.
static const REGSAM WriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
                                  KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                  WRITE_OWNER;

// A store larger than this is not a registry of one machine's services; it
// is refused rather than read into memory.
static const size_t MaxStoreSize = 256u << 20;

// ---- The store
// -----------------------------------------------------------------

static void Refuse(const std::string &setting, const std::string &what) {
  ReportStoreProblem(setting, what + "; the store is not used");
}

static void LoadStore(const std::string &setting, const FileIdentity &seen) {
  Registry.looked = true;
  Registry.setting = setting;
  Registry.identity = seen;
  Registry.failure = ERROR_FILE_NOT_FOUND;
  Registry.store.reset();
  Registry.toldReadOnly = false;
  if (setting.empty())
    return;
  // The hive of a mounted volume is opened, and replaced, only through the
  // volume's own folders.
  std::string file;
  if (!OfflineHostPath(setting, &file)) {
    Registry.failure = ERROR_ACCESS_DENIED;
    Refuse(setting, "lies through a link that leads out of the Windows volume");
    return;
  }
  struct stat info;
  int fd = OpenRegularFile(file, O_RDONLY | O_NOCTTY, 0, true);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return;
    Registry.failure = ErrorFromErrno(errno);
    if (stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      Refuse(setting, "is not a regular file");
    else
      Refuse(setting, std::string("cannot be opened: ") + std::strerror(errno));
    return;
  }
  std::string bytes;
  std::string problem;
  Registry.failure = ERROR_BADDB;
  try {
    if (fstat(fd, &info) != 0)
      problem = std::string("cannot be examined: ") + std::strerror(errno);
    else if (!ReadAll(fd, &bytes, MaxStoreSize))
      problem = errno == EFBIG
                    ? std::string("is larger than 256 MiB")
                    : std::string("cannot be read: ") + std::strerror(errno);
  } catch (const std::bad_alloc &) {
    problem = "is too large for the memory there is";
  }
  close(fd);
  if (!problem.empty()) {
    Refuse(setting, problem);
    return;
  }
  Registry.identity = IdentityOf(info);
  char resolved[PATH_MAX];
  std::string path = realpath(file.c_str(), resolved) != nullptr
                         ? std::string(resolved)
                         : file;
  DWORD error = ERROR_BADDB;
  try {
    if (bytes.compare(0, 4, "regf") == 0) {
      bytes = std::string();
      Registry.store = WithBranches(OpenHiveStore(path, info, &error), path);
    } else {
      Registry.store = OpenExportStore(path, bytes, info, &error);
    }
  } catch (const std::bad_alloc &) {
    Registry.store.reset();
    Refuse(setting, "is too large for the memory there is");
  }
  if (Registry.store == nullptr)
    Registry.failure = error;
}

// Reads the store anew when DREL_REGISTRY or the file has changed since it
// was read; never while a key is open, so open keys stay valid.
static void RefreshStore() {
  if (!Registry.handles.empty())
    return;
  Registry.removed.clear();
  const char *value = std::getenv("DREL_REGISTRY");
  std::string setting = value != nullptr ? value : "";
  FileIdentity seen;
  struct stat info;
  if (!setting.empty() && stat(setting.c_str(), &info) == 0)
    seen = IdentityOf(info);
  // The store's own changes leave it as read; anyone else's make it read
  // anew.
  if (Registry.looked && setting == Registry.setting &&
      (Registry.store != nullptr ? Registry.store->Unchanged()
                                 : seen == Registry.identity))
    return;
  LoadStore(setting, seen);
}

// Whether the store can be changed; says once why not.
static bool StoreWritable() {
  std::string reason = Registry.store->ReadOnlyReason();
  if (reason.empty())
    return true;
  if (!Registry.toldReadOnly) {
    ReportStoreProblem(Registry.setting,
                       reason + "; it is read read-only, and every change "
                                "(a deletion) fails");
    Registry.toldReadOnly = true;
  }
  return false;
}

// Runs a registry call; an allocation that fails anywhere in it fails the
// call, never the program.
template <typename Call> static LSTATUS Guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc &) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// ---- Handles
// -------------------------------------------------------------------

static int PredefinedIndex(HKEY key) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  if (value < 0x80000000u || value >= 0x80000000u + RegRootCount)
    return -1;
  int index = static_cast<int>(value - 0x80000000u);
  return RegRootNames[index] != nullptr ? index : -1;
}

static REGSAM MapAccess(REGSAM access) {
  REGSAM mapped =
      access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                 MAXIMUM_ALLOWED | KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (access & (GENERIC_READ | GENERIC_EXECUTE))
    mapped |= KEY_READ;
  if (access & GENERIC_WRITE)
    mapped |= KEY_WRITE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
    mapped |= KEY_ALL_ACCESS;
  return mapped;
}

// Whether a key is still in the tree: every key from it up to its root is
// where its parent holds it.
static bool InTree(const RegKey &key) {
  for (const RegKey *at = &key; at->parent != nullptr; at = at->parent) {
    std::shared_ptr<RegKey> held = FindRegSubkey(*at->parent, at->folded);
    if (held.get() != at)
      return false;
  }
  return true;
}

// The key behind a handle, when the handle grants the rights asked for.
static LSTATUS KeyOf(HKEY key, REGSAM rights, std::shared_ptr<RegKey> *node) {
  int root = PredefinedIndex(key);
  if (root >= 0) {
    RefreshStore();
    if (Registry.store == nullptr)
      return static_cast<LSTATUS>(Registry.failure);
    if (Registry.store->roots[root] == nullptr)
      return ERROR_FILE_NOT_FOUND;
    *node = Registry.store->roots[root];
    return ERROR_SUCCESS;
  }
  auto *handle = reinterpret_cast<RegistryKey *>(key);
  if (key == nullptr || Registry.handles.count(handle) == 0)
    return ERROR_INVALID_HANDLE;
  if ((handle->access & rights) != rights)
    return ERROR_ACCESS_DENIED;
  if (!InTree(*handle->node))
    return ERROR_KEY_DELETED;
  *node = handle->node;
  return ERROR_SUCCESS;
}

// Follows a relative path of key names separated by backslashes.
static LSTATUS Descend(std::shared_ptr<RegKey> node, LPCWSTR path,
                       std::shared_ptr<RegKey> *found) {
  WString rest(path);
  size_t start = 0;
  while (start < rest.size()) {
    size_t slash = rest.find(u'\\', start);
    if (slash == WString::npos)
      slash = rest.size();
    WString name = rest.substr(start, slash - start);
    start = slash + 1;
    if (name.empty())
      continue; // "a\\b" and "a\" name the same keys as "a\b" and "a"
    Registry.store->Expand(*node);
    node = FindRegSubkey(*node, FoldRegName(name));
    if (node == nullptr)
      return ERROR_FILE_NOT_FOUND;
  }
  Registry.store->Expand(*node);
  *found = std::move(node);
  return ERROR_SUCCESS;
}

static bool Empty(LPCWSTR text) { return text == nullptr || text[0] == 0; }

// A handle on the node. Write rights are given only where the store can be
// written; elsewhere the key opens for reading all the same.
static HKEY NewHandle(std::shared_ptr<RegKey> node, REGSAM access) {
  REGSAM rights = MapAccess(access);
  if ((rights & WriteRights) && !StoreWritable())
    rights &= ~WriteRights;
  auto *handle = new RegistryKey{std::move(node), rights};
  Registry.handles.insert(handle);
  return reinterpret_cast<HKEY>(handle);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access,
                      PHKEY result) {
  return Guarded([&]() -> LSTATUS {
    if (result == nullptr)
      return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::shared_ptr<RegKey> base;
    LSTATUS status = KeyOf(key, 0, &base);
    if (status != ERROR_SUCCESS)
      return status;
    if (Empty(subKey) && PredefinedIndex(key) >= 0) {
      *result = key;
      return ERROR_SUCCESS;
    }
    if (!Empty(subKey) && subKey[0] == u'\\')
      return ERROR_BAD_PATHNAME;
    std::shared_ptr<RegKey> node;
    status = Descend(base, Empty(subKey) ? u"" : subKey, &node);
    if (status != ERROR_SUCCESS)
      return status;
    *result = NewHandle(std::move(node), access);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegOpenSubkeyByCountedName(HKEY key, const WString &name, REGSAM access,
                                   PHKEY result) {
  return Guarded([&]() -> LSTATUS {
    if (result == nullptr)
      return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // As on Windows, where no key has such a name.
    if (name.empty() || name.find(u'\\') != WString::npos)
      return ERROR_INVALID_NAME;
    std::shared_ptr<RegKey> base;
    LSTATUS status = KeyOf(key, 0, &base);
    if (status != ERROR_SUCCESS)
      return status;
    Registry.store->Expand(*base);
    std::shared_ptr<RegKey> node = FindRegSubkey(*base, FoldRegName(name));
    if (node == nullptr)
      return ERROR_FILE_NOT_FOUND;
    Registry.store->Expand(*node);
    *result = NewHandle(std::move(node), access);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  if (PredefinedIndex(key) >= 0)
    return ERROR_SUCCESS;
  auto *handle = reinterpret_cast<RegistryKey *>(key);
  if (key == nullptr || Registry.handles.erase(handle) == 0)
    return ERROR_INVALID_HANDLE;
  delete handle;
  if (Registry.handles.empty())
    Registry.removed.clear();
  return ERROR_SUCCESS;
}

// ---- Reading
// -------------------------------------------------------------------

// Copies a name into a caller's buffer of *length characters; on success
// *length becomes the name's length without its terminator.
static LSTATUS CopyName(const WString &name, LPWSTR buffer, LPDWORD length) {
  if (name.size() + 1 > *length)
    return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
  buffer[name.size()] = 0;
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Keys of the store have no class: an empty one is reported.
static LSTATUS EmptyClass(LPWSTR className, LPDWORD classLength) {
  if (className != nullptr && classLength == nullptr)
    return ERROR_INVALID_PARAMETER;
  if (classLength == nullptr)
    return ERROR_SUCCESS;
  if (className != nullptr && *classLength > 0)
    className[0] = 0;
  *classLength = 0;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength,
                         LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                         LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptor,
                         PFILETIME lastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    std::shared_ptr<RegKey> node;
    LSTATUS status = KeyOf(key, KEY_QUERY_VALUE, &node);
    if (status != ERROR_SUCCESS)
      return status;
    if (reserved != nullptr)
      return ERROR_INVALID_PARAMETER;
    status = EmptyClass(className, classLength);
    if (status != ERROR_SUCCESS)
      return status;
    Registry.store->Expand(*node);
    DWORD longestKey = 0, longestName = 0, largestData = 0;
    for (const auto &child : node->subkeys)
      longestKey = std::max(longestKey, static_cast<DWORD>(child->name.size()));
    for (const RegValue &value : node->values) {
      longestName =
          std::max(longestName, static_cast<DWORD>(value.name.size()));
      largestData =
          std::max(largestData, static_cast<DWORD>(value.data.size()));
    }
    if (subKeys != nullptr)
      *subKeys = static_cast<DWORD>(node->subkeys.size());
    if (maxSubKeyLength != nullptr)
      *maxSubKeyLength = longestKey;
    if (maxClassLength != nullptr)
      *maxClassLength = 0;
    if (values != nullptr)
      *values = static_cast<DWORD>(node->values.size());
    if (maxValueNameLength != nullptr)
      *maxValueNameLength = longestName;
    if (maxValueLength != nullptr)
      *maxValueLength = largestData;
    if (securityDescriptor != nullptr)
      *securityDescriptor = 0;
    if (lastWriteTime != nullptr)
      *lastWriteTime = Registry.store->lastWrite;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                      LPDWORD reserved, LPWSTR className, LPDWORD classLength,
                      PFILETIME lastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    std::shared_ptr<RegKey> node;
    LSTATUS status = KeyOf(key, KEY_ENUMERATE_SUB_KEYS, &node);
    if (status != ERROR_SUCCESS)
      return status;
    if (name == nullptr || nameLength == nullptr || reserved != nullptr ||
        (className != nullptr && classLength == nullptr))
      return ERROR_INVALID_PARAMETER;
    Registry.store->Expand(*node);
    if (index >= node->subkeys.size())
      return ERROR_NO_MORE_ITEMS;
    status = CopyName(node->subkeys[index]->name, name, nameLength);
    if (status != ERROR_SUCCESS)
      return status;
    EmptyClass(className, classLength);
    if (lastWriteTime != nullptr)
      *lastWriteTime = Registry.store->lastWrite;
    return ERROR_SUCCESS;
  });
}

// Hands a value's type and data over by the rules of RegQueryValueExW: no
// buffer gives the size, a buffer too small gives ERROR_MORE_DATA and the
// size, and the data are copied as stored (a string's terminator only when
// it was stored).
static LSTATUS CopyData(const RegValue &value, LPDWORD type, LPBYTE data,
                        LPDWORD dataLength) {
  if (type != nullptr)
    *type = value.type;
  DWORD size = static_cast<DWORD>(value.data.size());
  if (data != nullptr && *dataLength < size) {
    *dataLength = size;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && size > 0)
    std::memcpy(data, value.data.data(), size);
  if (dataLength != nullptr)
    *dataLength = size;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName,
                      LPDWORD valueNameLength, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataLength) {
  return Guarded([&]() -> LSTATUS {
    std::shared_ptr<RegKey> node;
    LSTATUS status = KeyOf(key, KEY_QUERY_VALUE, &node);
    if (status != ERROR_SUCCESS)
      return status;
    if (valueName == nullptr || valueNameLength == nullptr ||
        reserved != nullptr || (data != nullptr && dataLength == nullptr))
      return ERROR_INVALID_PARAMETER;
    Registry.store->Expand(*node);
    if (index >= node->values.size())
      return ERROR_NO_MORE_ITEMS;
    const RegValue &value = node->values[index];
    if (value.name.size() + 1 > *valueNameLength)
      return ERROR_MORE_DATA;
    if (data != nullptr && *dataLength < value.data.size()) {
      *dataLength = static_cast<DWORD>(value.data.size());
      return ERROR_MORE_DATA;
    }
    CopyName(value.name, valueName, valueNameLength);
    return CopyData(value, type, data, dataLength);
  });
}

static const RegValue *FindValue(const RegKey &key, LPCWSTR name) {
  WString folded = FoldRegName(name != nullptr ? WString(name) : WString());
  for (const RegValue &value : key.values) {
    if (FoldRegName(value.name) == folded)
      return &value;
  }
  return nullptr;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved,
                         LPDWORD type, LPBYTE data, LPDWORD dataLength) {
  return Guarded([&]() -> LSTATUS {
    std::shared_ptr<RegKey> node;
    LSTATUS status = KeyOf(key, KEY_QUERY_VALUE, &node);
    if (status != ERROR_SUCCESS)
      return status;
    if (reserved != nullptr || (data != nullptr && dataLength == nullptr))
      return ERROR_INVALID_PARAMETER;
    Registry.store->Expand(*node);
    const RegValue *value = FindValue(*node, valueName);
    if (value == nullptr)
      return ERROR_FILE_NOT_FOUND;
    return CopyData(*value, type, data, dataLength);
  });
}

// ---- Changing
// ------------------------------------------------------------------

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved,
                        LPWSTR className, DWORD options, REGSAM access,
                        struct _SECURITY_ATTRIBUTES *security, PHKEY result,
                        LPDWORD disposition) {
  (void)className;
  (void)security;
  return Guarded([&]() -> LSTATUS {
    if (result == nullptr || reserved != 0 || Empty(subKey))
      return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (options & REG_OPTION_VOLATILE)
      return ERROR_NOT_SUPPORTED; // a file holds only lasting keys
    std::shared_ptr<RegKey> node;
    LSTATUS status =
        KeyOf(key, PredefinedIndex(key) >= 0 ? 0 : KEY_CREATE_SUB_KEY, &node);
    if (status != ERROR_SUCCESS)
      return status;
    if (subKey[0] == u'\\')
      return ERROR_BAD_PATHNAME;
    WString rest(subKey);
    DWORD made = REG_OPENED_EXISTING_KEY;
    size_t start = 0;
    while (start < rest.size()) {
      size_t slash = rest.find(u'\\', start);
      if (slash == WString::npos)
        slash = rest.size();
      WString name = rest.substr(start, slash - start);
      start = slash + 1;
      if (name.empty())
        continue;
      if (name.size() > 255)
        return ERROR_INVALID_PARAMETER;
      Registry.store->Expand(*node);
      std::shared_ptr<RegKey> child = FindRegSubkey(*node, FoldRegName(name));
      if (child == nullptr) {
        if (!StoreWritable())
          return ERROR_ACCESS_DENIED;
        status = static_cast<LSTATUS>(
            Registry.store->CreateKey(*node, name, &child));
        if (status != ERROR_SUCCESS)
          return status;
        made = REG_CREATED_NEW_KEY;
      }
      node = std::move(child);
    }
    Registry.store->Expand(*node);
    if (disposition != nullptr)
      *disposition = made;
    *result = NewHandle(std::move(node), access);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                       const BYTE *data, DWORD dataLength) {
  return Guarded([&]() -> LSTATUS {
    if (reserved != 0 || (data == nullptr && dataLength != 0))
      return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegKey> node;
    LSTATUS status =
        KeyOf(key, PredefinedIndex(key) >= 0 ? 0 : KEY_SET_VALUE, &node);
    if (status != ERROR_SUCCESS)
      return status;
    if (!StoreWritable())
      return ERROR_ACCESS_DENIED;
    RegValue value;
    value.name = valueName != nullptr ? WString(valueName) : WString();
    if (value.name.size() > 16383)
      return ERROR_INVALID_PARAMETER;
    value.type = type;
    if (dataLength > 0)
      value.data.assign(data, data + dataLength);
    Registry.store->Expand(*node);
    return static_cast<LSTATUS>(Registry.store->SetValue(*node, value));
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  return Guarded([&]() -> LSTATUS {
    std::shared_ptr<RegKey> node;
    LSTATUS status =
        KeyOf(key, PredefinedIndex(key) >= 0 ? 0 : KEY_SET_VALUE, &node);
    if (status != ERROR_SUCCESS)
      return status;
    Registry.store->Expand(*node);
    const RegValue *value = FindValue(*node, valueName);
    if (value == nullptr)
      return ERROR_FILE_NOT_FOUND;
    if (!StoreWritable())
      return ERROR_ACCESS_DENIED;
    WString name = value->name;
    return static_cast<LSTATUS>(Registry.store->DeleteValue(*node, name));
  });
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  return Guarded([&]() -> LSTATUS {
    // The rights that count are those on the key deleted, which the store
    // grants whenever it can be rewritten; as on Windows, the handle it is
    // named under needs none of its own.
    std::shared_ptr<RegKey> base;
    LSTATUS status = KeyOf(key, 0, &base);
    if (status != ERROR_SUCCESS)
      return status;
    // Without a subkey name the key stays, emptied of its values and subkeys.
    std::shared_ptr<RegKey> target = base;
    if (!Empty(subKey)) {
      if (subKey[0] == u'\\')
        return ERROR_BAD_PATHNAME;
      status = Descend(base, subKey, &target);
      if (status != ERROR_SUCCESS)
        return status;
    }
    if (!StoreWritable())
      return ERROR_ACCESS_DENIED;
    std::shared_ptr<RegKey> removed;
    status = static_cast<LSTATUS>(
        Registry.store->DeleteTree(*target, Empty(subKey), &removed));
    if (status != ERROR_SUCCESS)
      return status;
    if (!Registry.handles.empty())
      Registry.removed.push_back(std::move(removed));
    return ERROR_SUCCESS;
  });
}
