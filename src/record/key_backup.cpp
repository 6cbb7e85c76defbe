// Service key backups: the key read through the registry calls into the
// registry file module's tree, and written with its writer.
#include "record/key_backup.h"

#include "app/run.h"
#include "record/sha256.h"
#include "regfile/reg_text.h"

#include <cstdlib>
#include <ctime>
#include <vector>

WString FullKeyPath(const WString &keyPath) {
  WString path = TEXT("HKEY_LOCAL_MACHINE\\");
  // "reg export" spells the hive's first key SYSTEM; the rest is spelled as
  // the scan found it.
  const WString system = TEXT("System\\");
  if (keyPath.compare(0, system.size(), system) == 0)
    return path + TEXT("SYSTEM\\") + keyPath.substr(system.size());
  return path + keyPath;
}

// A key held open while it is read; closed on every way out.
struct OpenKey {
  HKEY key = nullptr;
  OpenKey() = default;
  OpenKey(const OpenKey &) = delete;
  OpenKey &operator=(const OpenKey &) = delete;
  ~OpenKey() {
    if (key != nullptr)
      RegCloseKey(key);
  }
};

// Reads every value of an open key, with its type and exact bytes.
static LSTATUS ReadValues(HKEY key, RegKey *into) {
  DWORD values = 0, maxName = 0, maxData = 0;
  LSTATUS status =
      RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, &values, &maxName, &maxData, nullptr, nullptr);
  if (status != ERROR_SUCCESS)
    return status;
  for (DWORD index = 0; index < values; index++) {
    std::vector<WCHAR> name(maxName + 1);
    std::vector<BYTE> data(maxData > 0 ? maxData : 1);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataLength = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    status = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type,
                           data.data(), &dataLength);
    // A value that grew since the key was asked: ask again, at the new sizes.
    if (status == ERROR_MORE_DATA) {
      RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, &maxName, &maxData, nullptr, nullptr);
      index--;
      continue;
    }
    if (status != ERROR_SUCCESS)
      return status;
    RegValue value;
    value.name.assign(name.data(), nameLength);
    value.type = type;
    value.data.assign(data.begin(), data.begin() + dataLength);
    into->values.push_back(value);
  }
  return ERROR_SUCCESS;
}

// Reads the key at the path and everything below it into *into.
static LSTATUS ReadKeyTree(const WString &path, RegKey *into, int depth) {
  // Deeper than any path the registry allows; a loop of some kind.
  if (depth > 512)
    return ERROR_BADDB;
  OpenKey key;
  // The machine's own view of SOFTWARE (a task's keys), also from drel.exe
  // on 64-bit Windows; SYSTEM has only the one.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                 KEY_READ | KEY_WOW64_64KEY, &key.key);
  if (status != ERROR_SUCCESS) {
    key.key = nullptr;
    return status;
  }
  status = ReadValues(key.key, into);
  if (status != ERROR_SUCCESS)
    return status;
  DWORD subkeys = 0, maxSubkey = 0;
  status = RegQueryInfoKeyW(key.key, nullptr, nullptr, nullptr, &subkeys,
                            &maxSubkey, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
  if (status != ERROR_SUCCESS)
    return status;
  for (DWORD index = 0; index < subkeys; index++) {
    std::vector<WCHAR> name(maxSubkey + 2 > 257 ? maxSubkey + 2 : 257);
    DWORD length = static_cast<DWORD>(name.size());
    status = RegEnumKeyExW(key.key, index, name.data(), &length, nullptr,
                           nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS)
      return status;
    WString subkeyName(name.data(), length);
    std::shared_ptr<RegKey> subkey = AddRegSubkey(*into, subkeyName);
    status = ReadKeyTree(path + TEXT("\\") + subkeyName, subkey.get(), depth + 1);
    if (status != ERROR_SUCCESS)
      return status;
  }
  return ERROR_SUCCESS;
}

// Writes the bytes into a new file (never over one) and flushes it. Returns
// 0 or the error code; a file that could not be completed is removed.
static DWORD WriteNewFile(const WString &path, const std::string &bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD error = ERROR_SUCCESS;
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                 nullptr))
    error = GetLastError();
  else if (written != bytes.size())
    error = ERROR_DISK_FULL;
  else if (!FlushFileBuffers(file))
    error = GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS)
    error = GetLastError();
  if (error != ERROR_SUCCESS)
    DeleteFileW(path.c_str());
  return error;
}

// Six hexadecimal digits, as the file backups carry.
static WString RandomSuffix() {
  static bool seeded = false;
  if (!seeded) {
    srand(static_cast<unsigned>(time(nullptr)) ^ GetCurrentProcessId());
    seeded = true;
  }
  static const char Alphabet[] = "0123456789ABCDEF";
  WString suffix;
  for (int i = 0; i < 6; i++)
    suffix.push_back(static_cast<WCHAR>(Alphabet[rand() % 16]));
  return suffix;
}

// A key name may hold characters that a file name may not ("/" would even
// lead into another folder); those become "_" in the backup's name.
static WString FileNameFor(const WString &keyName) {
  WString name = keyName;
  for (WCHAR &unit : name) {
    if (unit < 0x20 || unit == '/' || unit == '\\' || unit == ':' ||
        unit == '*' || unit == '?' || unit == '"' || unit == '<' ||
        unit == '>' || unit == '|')
      unit = '_';
  }
  if (name.empty() || name == TEXT(".") || name == TEXT(".."))
    name = TEXT("_") + name;
  return name;
}

// The key's whole tree as the text of its backup. Returns 0 or the error.
static DWORD ExportKeyTree(const WString &keyPath, std::string *bytes) {
  size_t slash = keyPath.find_last_of(WCHAR('\\'));
  WString name = slash == WString::npos ? keyPath : keyPath.substr(slash + 1);
  RegKey key;
  key.name = name;
  key.folded = FoldRegName(name);
  LSTATUS status = ReadKeyTree(keyPath, &key, 0);
  if (status != ERROR_SUCCESS)
    return static_cast<DWORD>(status);
  std::vector<RegTextSubtree> keys = {{&key, FullKeyPath(keyPath)}};
  std::string why;
  if (!WriteRegText(keys, RegTextFormat(), bytes, &why))
    return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

std::string ServiceKeyDigest(const WString &keyPath) {
  std::string bytes;
  if (ExportKeyTree(keyPath, &bytes) != ERROR_SUCCESS)
    return std::string();
  Sha256 hash;
  Sha256Begin(hash);
  Sha256Add(hash, bytes.data(), bytes.size());
  return Sha256End(hash);
}

DWORD BackupServiceKey(const WString &keyPath, WString *backup) {
  size_t slash = keyPath.find_last_of(WCHAR('\\'));
  WString name = slash == WString::npos ? keyPath : keyPath.substr(slash + 1);
  std::string bytes;
  DWORD exported = ExportKeyTree(keyPath, &bytes);
  if (exported != ERROR_SUCCESS)
    return exported;
  WString folder = BackupFolder();
  if (folder.empty())
    return ERROR_PATH_NOT_FOUND;
  if (!CreateDirectoryW(folder.c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    return GetLastError();
  // A name taken already (the same service in an earlier run, by chance the
  // same digits) gets other digits; nothing is ever overwritten.
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS; attempt++) {
    WString path = folder + TEXT("\\") + FileNameFor(name) + TEXT(".") +
                   RandomSuffix() +
                   TEXT(".reg");
    error = WriteNewFile(path, bytes);
    if (error == ERROR_SUCCESS)
      *backup = path;
  }
  return error;
}

DWORD BackupRegistryValue(const WString &fullKeyPath, const RegValue &value,
                          WString *backup) {
  size_t slash = fullKeyPath.find_last_of(WCHAR('\\'));
  RegKey key;
  key.name = slash == WString::npos ? fullKeyPath : fullKeyPath.substr(slash + 1);
  key.folded = FoldRegName(key.name);
  key.values.push_back(value);
  std::vector<RegTextSubtree> keys = {{&key, fullKeyPath}};
  std::string bytes, why;
  if (!WriteRegText(keys, RegTextFormat(), &bytes, &why))
    return ERROR_INVALID_DATA;
  WString folder = BackupFolder();
  if (folder.empty())
    return ERROR_PATH_NOT_FOUND;
  if (!CreateDirectoryW(folder.c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    return GetLastError();
  WString name = FileNameFor(value.name.empty() ? key.name : value.name);
  if (name.size() > 64)
    name.resize(64);
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS; attempt++) {
    WString path = folder + TEXT("\\") + name + TEXT(".") + RandomSuffix() +
                   TEXT(".value.reg");
    error = WriteNewFile(path, bytes);
    if (error == ERROR_SUCCESS)
      *backup = path;
  }
  return error;
}
