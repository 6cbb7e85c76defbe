// Putting one registry value back from its backup, through the registry
// calls, never over a value that someone has changed since.
#include "app/restore.h"

#include "record/record.h"
#include "regfile/reg_text.h"

static HKEY RootNamed(const WString &name) {
  if (FoldRegName(name) == FoldRegName(TEXT("HKEY_LOCAL_MACHINE")))
    return HKEY_LOCAL_MACHINE;
  if (FoldRegName(name) == FoldRegName(TEXT("HKEY_USERS")))
    return HKEY_USERS;
  return nullptr;
}

// The one key the file names, with its path; null when it names another
// number of keys or a key of another root.
static const RegKey *BackedUpKey(const RegText &text, WString *path) {
  const RegTextSection *found = nullptr;
  for (const RegTextSection &section : text.sections) {
    if (section.removes || found != nullptr)
      return nullptr;
    found = &section;
  }
  if (found == nullptr)
    return nullptr;
  *path = found->path;
  const RegKey *key = nullptr;
  size_t slash = found->foldedPath.find(WCHAR('\\'));
  WString root = found->foldedPath.substr(0, slash);
  for (int i = 0; i < RegRootCount; i++) {
    if (RegRootNames[i] != nullptr && FoldRegName(RegRootNames[i]) == root)
      key = text.roots[i].get();
  }
  while (key != nullptr && slash != WString::npos) {
    size_t next = found->foldedPath.find(WCHAR('\\'), slash + 1);
    key = FindRegSubkey(
              *key, found->foldedPath.substr(slash + 1, next == WString::npos
                                                            ? WString::npos
                                                            : next - slash - 1))
              .get();
    slash = next;
  }
  return key;
}

DWORD ImportValueBackup(const WString &file, const std::vector<BYTE> &left,
                        std::string *outcome) {
  *outcome = "failed";
  std::string bytes;
  if (!ReadWholeFile(file, &bytes))
    return GetLastError();
  RegText text;
  RegTextError error;
  WString path;
  if (!ParseRegText(bytes, &text, &error))
    return ERROR_INVALID_DATA;
  const RegKey *key = BackedUpKey(text, &path);
  if (key == nullptr || key->values.size() != 1)
    return ERROR_INVALID_DATA;
  const RegValue &value = key->values[0];
  size_t slash = path.find(WCHAR('\\'));
  HKEY root = RootNamed(path.substr(0, slash));
  if (root == nullptr || slash == WString::npos)
    return ERROR_INVALID_DATA;
  HKEY opened = nullptr;
  LSTATUS status =
      RegOpenKeyExW(root, path.substr(slash + 1).c_str(), 0,
                    KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &opened);
  if (status != ERROR_SUCCESS)
    return static_cast<DWORD>(status);
  DWORD type = 0;
  std::vector<BYTE> now;
  status = ReadRegistryValue(opened, value.name.c_str(), &type, &now);
  DWORD result = ERROR_SUCCESS;
  if (status == ERROR_SUCCESS && type == value.type && now == value.data) {
    *outcome = "still in place";
  } else if (status == ERROR_FILE_NOT_FOUND ||
             (status == ERROR_SUCCESS && !left.empty() && now == left)) {
    status = RegSetValueExW(opened, value.name.c_str(), 0, value.type,
                            value.data.empty() ? nullptr : value.data.data(),
                            static_cast<DWORD>(value.data.size()));
    result = static_cast<DWORD>(status);
    *outcome = status == ERROR_SUCCESS ? "restored" : "failed";
  } else if (status == ERROR_SUCCESS) {
    *outcome = "target exists";
    result = ERROR_ALREADY_EXISTS;
  } else {
    result = static_cast<DWORD>(status);
  }
  RegCloseKey(opened);
  return result;
}
