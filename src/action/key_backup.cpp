// Service key backups: the key read through the registry calls into the
// registry file module's tree, and written with its writer.
#include "action/key_backup.h"

#include "app/output.h"
#include "record/sha256.h"
#include "regfile/reg_text.h"
#include "action/quarantine.h"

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

// The machine's own view of SOFTWARE (a task's keys), also from drel.exe on
// 64-bit Windows; SYSTEM has only the one.
static const REGSAM KeyView = KEY_READ | KEY_WOW64_64KEY;

// Whether a registry file can name the key or value: its text ends a name
// at a NUL (and "reg import" with it, which would write the values into the
// key of the cut name), and reads "\" in a key's name as a separator.
static bool NameableKey(const WString &name) {
  return !name.empty() && name.find(WCHAR(0)) == WString::npos &&
         name.find(WCHAR('\\')) == WString::npos;
}

static bool NameableValue(const WString &name) {
  return name.find(WCHAR(0)) == WString::npos;
}

// Reads the open key and everything below it into *into, each subkey opened
// beneath its parent by its counted name. ERROR_INVALID_NAME for a name that
// no backup can hold.
static LSTATUS ReadKeyTree(HKEY key, RegKey *into, int depth) {
  // Deeper than any path the registry allows; a loop of some kind.
  if (depth > 512)
    return ERROR_BADDB;
  LSTATUS status = ReadValues(key, into);
  if (status != ERROR_SUCCESS)
    return status;
  for (const RegValue &value : into->values) {
    if (!NameableValue(value.name))
      return ERROR_INVALID_NAME;
  }
  DWORD subkeys = 0, maxSubkey = 0;
  status =
      RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS)
    return status;
  for (DWORD index = 0; index < subkeys; index++) {
    std::vector<WCHAR> name(maxSubkey + 2 > 257 ? maxSubkey + 2 : 257);
    DWORD length = static_cast<DWORD>(name.size());
    status = RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr,
                           nullptr, nullptr);
    if (status != ERROR_SUCCESS)
      return status;
    WString subkeyName(name.data(), length);
    if (!NameableKey(subkeyName))
      return ERROR_INVALID_NAME;
    HeldKey subkey;
    status = RegOpenSubkeyByCountedName(key, subkeyName, KeyView, &subkey.key);
    if (status != ERROR_SUCCESS) {
      subkey.key = nullptr;
      return status;
    }
    std::shared_ptr<RegKey> node = AddRegSubkey(*into, subkeyName);
    status = ReadKeyTree(subkey.key, node.get(), depth + 1);
    if (status != ERROR_SUCCESS)
      return status;
  }
  return ERROR_SUCCESS;
}

// Writes the bytes into a new file (never over one) and flushes it. Returns
// 0 or the error code; a file that could not be completed is removed.
static DWORD WriteNewFile(const WString &path, const std::string &bytes) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// What a key backup may cost, in UTF-16 units of its text: a fixed part and
// a part that grows with what the tree holds. The text names every key by
// its full path, so a tree of deep paths costs far more than it holds (512
// levels of 255-character names, which the registry allows, hold 130,000
// characters and take 67 MB to write); such a backup is refused, and the key
// is kept, rather than letting a small key fill the disk or the memory.
static const size_t KeyBackupBase = 8u << 20;
static const size_t KeyBackupPerUnit = 4;

static size_t HeldUnits(const RegKey &key) {
  size_t units = key.name.size() + 1;
  for (const RegValue &value : key.values)
    units += value.name.size() + value.data.size() + 1;
  for (const auto &child : key.subkeys)
    units += HeldUnits(*child);
  return units;
}

// The subkey of parent named exactly name, with everything below it, as the
// text of its backup. Returns 0 or the error: ERROR_INVALID_NAME when a key
// or value name in it is one that no registry file can name.
static DWORD ExportKeyTree(HKEY parent, const WString &name,
                           const WString &keyPath, std::string *bytes) {
  if (!NameableKey(name))
    return ERROR_INVALID_NAME;
  RegKey key;
  key.name = name;
  key.folded = FoldRegName(name);
  HeldKey opened;
  LSTATUS status =
      RegOpenSubkeyByCountedName(parent, name, KeyView, &opened.key);
  if (status != ERROR_SUCCESS) {
    opened.key = nullptr;
    return static_cast<DWORD>(status);
  }
  status = ReadKeyTree(opened.key, &key, 0);
  if (status != ERROR_SUCCESS)
    return static_cast<DWORD>(status);
  std::vector<RegTextSubtree> keys = {{&key, FullKeyPath(keyPath)}};
  std::string why;
  size_t limit = KeyBackupBase + KeyBackupPerUnit * HeldUnits(key);
  if (!WriteRegText(keys, RegTextFormat(), bytes, &why, limit))
    return why == RegTextTooLarge ? ERROR_FILE_TOO_LARGE : ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Opens the parent of a key named by its path (relative to
// HKEY_LOCAL_MACHINE) for reading, and gives the key's own name: its path's
// last name, whole. ERROR_INVALID_NAME for a path of one name.
static DWORD OpenParentKey(const WString &keyPath, HeldKey *parent,
                           WString *name) {
  KeyPathParts parts = SplitKeyPath(keyPath);
  if (parts.parent.empty())
    return ERROR_INVALID_NAME;
  DWORD error = ERROR_SUCCESS;
  if (!parent->Open(HKEY_LOCAL_MACHINE, parts.parent, KeyView, &error))
    return error;
  *name = parts.name;
  return ERROR_SUCCESS;
}

// The same for a key named by its path (relative to HKEY_LOCAL_MACHINE),
// whose last name is the key's whole name.
static DWORD ExportKeyTree(const WString &keyPath, std::string *bytes) {
  HeldKey parent;
  WString name;
  DWORD error = OpenParentKey(keyPath, &parent, &name);
  if (error != ERROR_SUCCESS)
    return error;
  return ExportKeyTree(parent.key, name, keyPath, bytes);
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

DWORD BackupServiceKey(HKEY parent, const WString &name, const WString &keyPath,
                       WString *backup) {
  std::string bytes;
  DWORD exported = ExportKeyTree(parent, name, keyPath, &bytes);
  if (exported != ERROR_SUCCESS)
    return exported;
  WString folder = BackupDirectory;
  if (folder.empty())
    return ERROR_PATH_NOT_FOUND;
  // A file in the folder's place fails the write below, as it says.
  DWORD made = MakeOwnFolder(folder.c_str(), TRUE);
  if (made != ERROR_SUCCESS && made != ERROR_DIRECTORY)
    return made;
  // A name taken already (the same service in an earlier run, by chance the
  // same digits) gets other digits; nothing is ever overwritten.
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && error == ERROR_FILE_EXISTS; attempt++) {
    WString path = folder + TEXT("\\") + BackupNameStem(FileNameFor(name)) +
                   TEXT(".") + RandomSuffix() + TEXT(".reg");
    error = WriteNewFile(path, bytes);
    if (error == ERROR_SUCCESS)
      *backup = path;
  }
  return error;
}

DWORD BackupRegistryValue(const WString &fullKeyPath, const RegValue &value,
                          WString *backup) {
  RegKey key;
  key.name = SplitKeyPath(fullKeyPath).name;
  key.folded = FoldRegName(key.name);
  key.values.push_back(value);
  std::vector<RegTextSubtree> keys = {{&key, fullKeyPath}};
  std::string bytes, why;
  if (!WriteRegText(keys, RegTextFormat(), &bytes, &why))
    return ERROR_INVALID_DATA;
  WString folder = BackupDirectory;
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

DWORD BackupServiceKey(const WString &keyPath, WString *backup) {
  HeldKey parent;
  WString name;
  DWORD error = OpenParentKey(keyPath, &parent, &name);
  if (error != ERROR_SUCCESS)
    return error;
  return BackupServiceKey(parent.key, name, keyPath, backup);
}
