// The registry calls, over a store file: the registry export text named by
// the environment variable DREL_REGISTRY (see registry_store.h).
//
// The file is read when a key is opened while no key is open, and again
// whenever it has changed by then. Without the variable or the file there is
// no registry and every open fails with ERROR_FILE_NOT_FOUND; a file that
// does not parse is refused whole (ERROR_BADDB), with one message on standard
// error. A deletion writes the whole file back, atomically, before it
// reports success.
#include "registry_store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

struct RegistryKey {
  std::shared_ptr<RegistryNode> node;
  REGSAM access;
};

namespace {

struct FileIdentity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedSeconds = 0;
  long modifiedNanoseconds = 0;

  bool operator==(const FileIdentity &other) const {
    return present == other.present && device == other.device &&
           inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds;
  }
};

// Everything the registry calls keep: the store as read, and the open keys.
struct RegistryState {
  bool looked = false;  // DREL_REGISTRY has been looked at
  std::string setting;  // its value then
  FileIdentity identity; // the file then
  DWORD failure = ERROR_FILE_NOT_FOUND; // what opens give without a store
  bool usable = false;
  std::string path; // the store file, symbolic links resolved
  mode_t mode = 0644;
  uid_t owner = 0;
  gid_t group = 0;
  FILETIME lastWrite{};
  RegistryStore store;
  std::unordered_set<RegistryKey *> handles;
};

RegistryState Registry;

} // namespace

// Rights that change the registry; they are refused when the store file
// cannot be rewritten.
static const REGSAM WriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
                                  KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                  WRITE_OWNER;

// A store larger than this is not a services export; it is refused rather
// than read into memory.
static const off_t MaxStoreSize = 1024L * 1024 * 1024;

// ---- Loading -----------------------------------------------------------------------

static FileIdentity IdentityOf(const struct stat &info) {
  FileIdentity identity;
  identity.present = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modifiedSeconds = info.st_mtim.tv_sec;
  identity.modifiedNanoseconds = info.st_mtim.tv_nsec;
  return identity;
}

static FILETIME FileTimeOf(const struct stat &info) {
  // 100-nanosecond intervals since 1601-01-01.
  unsigned long long ticks =
      (static_cast<unsigned long long>(info.st_mtim.tv_sec) + 11644473600ULL) *
          10000000ULL +
      static_cast<unsigned long long>(info.st_mtim.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

static void Complain(const std::string &setting, const std::string &what) {
  std::fprintf(stderr, "drel: registry store %s: %s; the store is not used\n",
               setting.c_str(), what.c_str());
  std::fflush(stderr);
}

static bool ReadWhole(int fd, off_t size, std::string *bytes) {
  bytes->resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t got = read(fd, &(*bytes)[done], bytes->size() - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  bytes->resize(done);
  return true;
}

static void LoadStore(const std::string &setting, const FileIdentity &seen) {
  Registry.looked = true;
  Registry.setting = setting;
  Registry.identity = seen;
  Registry.usable = false;
  Registry.failure = ERROR_FILE_NOT_FOUND;
  Registry.store = RegistryStore();
  if (setting.empty())
    return;
  int fd = open(setting.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      Registry.failure = ErrorFromErrno(errno);
      Complain(setting, std::string("cannot be opened: ") + std::strerror(errno));
    }
    return;
  }
  struct stat info;
  std::string bytes;
  std::string problem;
  if (fstat(fd, &info) != 0)
    problem = std::string("cannot be examined: ") + std::strerror(errno);
  else if (!S_ISREG(info.st_mode))
    problem = "is not a regular file";
  else if (info.st_size > MaxStoreSize)
    problem = "is larger than 1 GiB";
  else if (!ReadWhole(fd, info.st_size, &bytes))
    problem = std::string("cannot be read: ") + std::strerror(errno);
  close(fd);
  Registry.failure = ERROR_BADDB;
  if (!problem.empty()) {
    Complain(setting, problem);
    return;
  }
  Registry.identity = IdentityOf(info);
  size_t line = 0;
  std::string what;
  if (!ParseRegistryStore(bytes, &Registry.store, &line, &what)) {
    Complain(setting, "line " + std::to_string(line) + ": " + what);
    Registry.store = RegistryStore();
    return;
  }
  char resolved[PATH_MAX];
  if (realpath(setting.c_str(), resolved) != nullptr)
    Registry.path = resolved;
  else
    Registry.path = setting;
  Registry.mode = info.st_mode;
  Registry.owner = info.st_uid;
  Registry.group = info.st_gid;
  Registry.lastWrite = FileTimeOf(info);
  Registry.usable = true;
}

// Reads the store anew when DREL_REGISTRY or the file has changed since it
// was read; never while a key is open, so open keys stay valid.
static void RefreshStore() {
  if (!Registry.handles.empty())
    return;
  const char *value = std::getenv("DREL_REGISTRY");
  std::string setting = value != nullptr ? value : "";
  FileIdentity seen;
  struct stat info;
  if (!setting.empty() && stat(setting.c_str(), &info) == 0)
    seen = IdentityOf(info);
  if (Registry.looked && setting == Registry.setting &&
      seen == Registry.identity)
    return;
  LoadStore(setting, seen);
}

static std::string DirectoryOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Whether a new store file can take the old one's place.
static bool StoreWritable() {
  return access(Registry.path.c_str(), W_OK) == 0 &&
         access(DirectoryOf(Registry.path).c_str(), W_OK) == 0;
}

// ---- Keys and handles ------------------------------------------------------------------

static int PredefinedIndex(HKEY key) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  if (value < 0x80000000u || value >= 0x80000000u + RootCount)
    return -1;
  int index = static_cast<int>(value - 0x80000000u);
  return RootNames[index] != nullptr ? index : -1;
}

static REGSAM MapAccess(REGSAM access) {
  REGSAM mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE |
                             GENERIC_ALL | MAXIMUM_ALLOWED | KEY_WOW64_64KEY |
                             KEY_WOW64_32KEY);
  if (access & (GENERIC_READ | GENERIC_EXECUTE))
    mapped |= KEY_READ;
  if (access & GENERIC_WRITE)
    mapped |= KEY_WRITE;
  if (access & GENERIC_ALL)
    mapped |= KEY_ALL_ACCESS;
  if (access & MAXIMUM_ALLOWED)
    mapped |= StoreWritable() ? KEY_ALL_ACCESS : KEY_READ;
  return mapped;
}

// The key behind a handle, when the handle grants the rights asked for.
static LSTATUS KeyOf(HKEY key, REGSAM rights,
                     std::shared_ptr<RegistryNode> *node) {
  int root = PredefinedIndex(key);
  if (root >= 0) {
    RefreshStore();
    if (!Registry.usable)
      return static_cast<LSTATUS>(Registry.failure);
    if ((rights & WriteRights) && !StoreWritable())
      return ERROR_ACCESS_DENIED;
    *node = Registry.store.roots[root];
    return ERROR_SUCCESS;
  }
  auto *handle = reinterpret_cast<RegistryKey *>(key);
  if (key == nullptr || Registry.handles.count(handle) == 0)
    return ERROR_INVALID_HANDLE;
  if ((handle->access & rights) != rights)
    return ERROR_ACCESS_DENIED;
  if (handle->node->deleted)
    return ERROR_KEY_DELETED;
  *node = handle->node;
  return ERROR_SUCCESS;
}

// Follows a relative path of key names separated by backslashes.
static LSTATUS Descend(std::shared_ptr<RegistryNode> node, LPCWSTR path,
                       std::shared_ptr<RegistryNode> *found) {
  WString rest(path);
  size_t start = 0;
  while (start < rest.size()) {
    size_t slash = rest.find(u'\\', start);
    if (slash == WString::npos)
      slash = rest.size();
    WString name = rest.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() && slash == rest.size())
      break; // a trailing backslash
    if (name.empty())
      return ERROR_FILE_NOT_FOUND;
    node = FindSubkey(*node, FoldName(name));
    if (node == nullptr)
      return ERROR_FILE_NOT_FOUND;
  }
  *found = std::move(node);
  return ERROR_SUCCESS;
}

static bool Empty(LPCWSTR text) { return text == nullptr || text[0] == 0; }

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access,
                      PHKEY result) {
  if (result == nullptr)
    return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::shared_ptr<RegistryNode> base;
  LSTATUS status = KeyOf(key, 0, &base);
  if (status != ERROR_SUCCESS)
    return status;
  if (Empty(subKey) && PredefinedIndex(key) >= 0) {
    *result = key;
    return ERROR_SUCCESS;
  }
  if (!Empty(subKey) && subKey[0] == u'\\')
    return ERROR_FILE_NOT_FOUND;
  std::shared_ptr<RegistryNode> node = base;
  if (!Empty(subKey)) {
    status = Descend(base, subKey, &node);
    if (status != ERROR_SUCCESS)
      return status;
  }
  REGSAM rights = MapAccess(access);
  if ((rights & WriteRights) && !StoreWritable())
    return ERROR_ACCESS_DENIED;
  auto *handle = new RegistryKey{std::move(node), rights};
  Registry.handles.insert(handle);
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (PredefinedIndex(key) >= 0)
    return ERROR_SUCCESS;
  auto *handle = reinterpret_cast<RegistryKey *>(key);
  if (key == nullptr || Registry.handles.erase(handle) == 0)
    return ERROR_INVALID_HANDLE;
  delete handle;
  return ERROR_SUCCESS;
}

// ---- Reading ---------------------------------------------------------------------------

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

// Keys read from an export have no class: an empty one is reported.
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
  std::shared_ptr<RegistryNode> node;
  LSTATUS status = KeyOf(key, KEY_QUERY_VALUE, &node);
  if (status != ERROR_SUCCESS)
    return status;
  if (reserved != nullptr)
    return ERROR_INVALID_PARAMETER;
  status = EmptyClass(className, classLength);
  if (status != ERROR_SUCCESS)
    return status;
  DWORD longestKey = 0, longestName = 0, largestData = 0;
  for (const auto &child : node->subkeys)
    longestKey = std::max(longestKey, static_cast<DWORD>(child->name.size()));
  for (const RegistryValue &value : node->values) {
    longestName = std::max(longestName, static_cast<DWORD>(value.name.size()));
    largestData = std::max(largestData, static_cast<DWORD>(value.data.size()));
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
    *lastWriteTime = Registry.lastWrite;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                      LPDWORD reserved, LPWSTR className, LPDWORD classLength,
                      PFILETIME lastWriteTime) {
  std::shared_ptr<RegistryNode> node;
  LSTATUS status = KeyOf(key, KEY_ENUMERATE_SUB_KEYS, &node);
  if (status != ERROR_SUCCESS)
    return status;
  if (name == nullptr || nameLength == nullptr || reserved != nullptr ||
      (className != nullptr && classLength == nullptr))
    return ERROR_INVALID_PARAMETER;
  if (index >= node->subkeys.size())
    return ERROR_NO_MORE_ITEMS;
  status = CopyName(node->subkeys[index]->name, name, nameLength);
  if (status != ERROR_SUCCESS)
    return status;
  EmptyClass(className, classLength);
  if (lastWriteTime != nullptr)
    *lastWriteTime = Registry.lastWrite;
  return ERROR_SUCCESS;
}

// Hands a value's type and data over by the rules of RegQueryValueExW: no
// buffer gives the size, a buffer too small gives ERROR_MORE_DATA and the
// size, and the data are copied as stored (a string's terminator only when
// it was stored).
static LSTATUS CopyData(const RegistryValue &value, LPDWORD type, LPBYTE data,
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
  std::shared_ptr<RegistryNode> node;
  LSTATUS status = KeyOf(key, KEY_QUERY_VALUE, &node);
  if (status != ERROR_SUCCESS)
    return status;
  if (valueName == nullptr || valueNameLength == nullptr ||
      reserved != nullptr || (data != nullptr && dataLength == nullptr))
    return ERROR_INVALID_PARAMETER;
  if (index >= node->values.size())
    return ERROR_NO_MORE_ITEMS;
  const RegistryValue &value = node->values[index];
  if (value.name.size() + 1 > *valueNameLength)
    return ERROR_MORE_DATA;
  if (data != nullptr && *dataLength < value.data.size()) {
    *dataLength = static_cast<DWORD>(value.data.size());
    return ERROR_MORE_DATA;
  }
  CopyName(value.name, valueName, valueNameLength);
  return CopyData(value, type, data, dataLength);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved,
                         LPDWORD type, LPBYTE data, LPDWORD dataLength) {
  std::shared_ptr<RegistryNode> node;
  LSTATUS status = KeyOf(key, KEY_QUERY_VALUE, &node);
  if (status != ERROR_SUCCESS)
    return status;
  if (reserved != nullptr || (data != nullptr && dataLength == nullptr))
    return ERROR_INVALID_PARAMETER;
  WString folded = FoldName(valueName != nullptr ? WString(valueName) : WString());
  for (const RegistryValue &value : node->values) {
    if (FoldName(value.name) == folded)
      return CopyData(value, type, data, dataLength);
  }
  return ERROR_FILE_NOT_FOUND;
}

// ---- Deleting --------------------------------------------------------------------------

// Writes the new store text into a file beside the store, flushes it and
// renames it over the store, then flushes the directory. *replaced tells
// whether the store file was replaced, whatever the result.
static DWORD WriteStoreFile(const std::string &text, struct stat *written,
                            bool *replaced) {
  *replaced = false;
  std::string directory = DirectoryOf(Registry.path);
  std::string base = Registry.path.substr(Registry.path.find_last_of('/') + 1);
  std::string temp = directory + "/." + base + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0)
    return ErrorFromErrno(errno);
  int error = 0;
  if (fchmod(fd, Registry.mode & 07777) != 0)
    error = errno;
  if (fchown(fd, Registry.owner, Registry.group) != 0) {
    // Another owner cannot be given without privilege; the file stays ours.
  }
  size_t done = 0;
  while (error == 0 && done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0)
      error = errno;
    else
      done += static_cast<size_t>(put);
  }
  if (error == 0 && fsync(fd) != 0)
    error = errno;
  if (error == 0 && fstat(fd, written) != 0)
    error = errno;
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && rename(temp.c_str(), Registry.path.c_str()) != 0)
    error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return ErrorFromErrno(error);
  }
  *replaced = true;
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return ErrorFromErrno(errno);
  if (fsync(dir) != 0)
    error = errno;
  close(dir);
  return ErrorFromErrno(error);
}

static void MarkDeleted(RegistryNode &node) {
  node.deleted = true;
  for (const auto &child : node.subkeys)
    MarkDeleted(*child);
}

// The node of the new tree at the same path as an old one.
static std::shared_ptr<RegistryNode> SameKeyIn(const RegistryStore &store,
                                               const RegistryNode &old) {
  std::vector<const RegistryNode *> chain;
  for (const RegistryNode *at = &old; at->parent != nullptr; at = at->parent)
    chain.push_back(at);
  const RegistryNode *root = chain.empty() ? &old : chain.back()->parent;
  std::shared_ptr<RegistryNode> node;
  for (int i = 0; i < RootCount; i++) {
    if (RootNames[i] != nullptr && root->folded == RootNames[i])
      node = store.roots[i];
  }
  for (size_t i = chain.size(); i-- > 0 && node != nullptr;)
    node = FindSubkey(*node, chain[i]->folded);
  return node;
}

// Takes the store read back from the written text as the store, and moves
// the open handles over to it; those on the deleted keys keep them, marked.
static void AdoptStore(RegistryStore &&reread, RegistryNode &target,
                       const struct stat &written) {
  MarkDeleted(target);
  for (RegistryKey *handle : Registry.handles) {
    if (handle->node->deleted)
      continue;
    std::shared_ptr<RegistryNode> node = SameKeyIn(reread, *handle->node);
    if (node != nullptr)
      handle->node = std::move(node);
  }
  Registry.store = std::move(reread);
  Registry.identity = IdentityOf(written);
  Registry.lastWrite = FileTimeOf(written);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  std::shared_ptr<RegistryNode> base;
  LSTATUS status =
      KeyOf(key, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &base);
  if (status != ERROR_SUCCESS)
    return status;
  // Emptying a key in place (no subkey named) is not needed by drel and not
  // offered by the store.
  if (Empty(subKey))
    return ERROR_INVALID_PARAMETER;
  if (subKey[0] == u'\\')
    return ERROR_FILE_NOT_FOUND;
  std::shared_ptr<RegistryNode> target;
  status = Descend(base, subKey, &target);
  if (status != ERROR_SUCCESS)
    return status;
  if (target == base)
    return ERROR_INVALID_PARAMETER;
  if (!StoreWritable())
    return ERROR_ACCESS_DENIED;

  // Cut the key's lines out of the text; where no cut reads back as the
  // store without the key, write the whole store out instead. Either text
  // is read back and compared before it is written.
  std::string text;
  RegistryStore reread;
  if (!SpliceOutKey(Registry.store, *target, &text, &reread)) {
    text = SerializeRegistryStore(Registry.store, target.get());
    size_t line;
    std::string what;
    if (!ParseRegistryStore(text, &reread, &line, &what) ||
        !SameStore(reread, Registry.store, target.get())) {
      std::fprintf(stderr, "drel: registry store %s: the key cannot be "
                           "removed from the text; nothing was written\n",
                   Registry.path.c_str());
      return ERROR_CANTWRITE;
    }
  }
  struct stat written;
  bool replaced;
  DWORD error = WriteStoreFile(text, &written, &replaced);
  if (replaced)
    AdoptStore(std::move(reread), *target, written);
  return static_cast<LSTATUS>(error);
}
