// Importing a key backup through the registry calls: each top key of the
// file created with its values and everything below it, never over a key
// that exists.
#include "app/restore.h"

#include "console/console.h"
#include "record/record.h"
#include "regfile/reg_text.h"

#include <vector>

// The key of the tree at a folded path ("HKEY_LOCAL_MACHINE\SYSTEM\..."), and
// the index of its root; null when the file does not hold it.
static std::shared_ptr<RegKey> FindKey(const RegText &text,
                                       const WString &folded, int *root) {
  size_t slash = folded.find(WCHAR('\\'));
  WString rootName = folded.substr(0, slash);
  std::shared_ptr<RegKey> key;
  for (int i = 0; i < RegRootCount; i++) {
    if (RegRootNames[i] != nullptr &&
        FoldRegName(RegRootNames[i]) == rootName) {
      key = text.roots[i];
      *root = i;
    }
  }
  while (key != nullptr && slash != WString::npos) {
    size_t next = folded.find(WCHAR('\\'), slash + 1);
    key = FindRegSubkey(*key, folded.substr(slash + 1, next == WString::npos
                                                           ? WString::npos
                                                           : next - slash - 1));
    slash = next;
  }
  return key;
}

// The keys that the file's sections name at their top: those below no other
// key that the file names.
static std::vector<WString> TopKeys(const RegText &text) {
  std::vector<WString> tops;
  for (const RegTextSection &section : text.sections) {
    if (section.removes)
      continue;
    bool below = false;
    for (const RegTextSection &other : text.sections) {
      const WString &path = other.foldedPath;
      if (!other.removes && section.foldedPath.size() > path.size() &&
          section.foldedPath.compare(0, path.size(), path) == 0 &&
          section.foldedPath[path.size()] == '\\')
        below = true;
    }
    bool seen = false;
    for (const WString &top : tops)
      seen = seen || top == section.foldedPath;
    if (!below && !seen)
      tops.push_back(section.foldedPath);
  }
  return tops;
}

static HKEY RootKey(int index) {
  return reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u + index));
}

// Creates the key and all below it with their values.
static LSTATUS CreateTree(HKEY root, const WString &path, const RegKey &key) {
  HKEY created = nullptr;
  DWORD disposition = 0;
  LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0,
                                   KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                                   &created, &disposition);
  if (status != ERROR_SUCCESS)
    return status;
  for (const RegValue &value : key.values) {
    status = RegSetValueExW(created, value.name.c_str(), 0, value.type,
                            value.data.empty() ? nullptr : value.data.data(),
                            static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS)
      break;
  }
  RegCloseKey(created);
  if (status != ERROR_SUCCESS)
    return status;
  for (const std::shared_ptr<RegKey> &subkey : key.subkeys) {
    status = CreateTree(root, path + TEXT("\\") + subkey->name, *subkey);
    if (status != ERROR_SUCCESS)
      return status;
  }
  return ERROR_SUCCESS;
}

// Puts one top key back. Returns 0 or the error code.
static DWORD ImportTopKey(const RegText &text, const WString &folded) {
  int root = -1;
  std::shared_ptr<RegKey> key = FindKey(text, folded, &root);
  if (key == nullptr || root < 0)
    return ERROR_INVALID_DATA;
  WString spelled = RegKeyPath(*key, false);
  WString subpath = spelled.substr(spelled.find(WCHAR('\\')) + 1);
  HKEY existing = nullptr;
  if (RegOpenKeyExW(RootKey(root), subpath.c_str(), 0,
                    KEY_READ | KEY_WOW64_64KEY, &existing) == ERROR_SUCCESS) {
    RegCloseKey(existing);
    ConsolePrintW(TEXT("[!]Not restored, the key exists now:%s\n"),
                  spelled.c_str());
    return ERROR_ALREADY_EXISTS;
  }
  LSTATUS status = CreateTree(RootKey(root), subpath, *key);
  if (status != ERROR_SUCCESS) {
    // Half a key would pass for the whole one; what was made goes again.
    RegDeleteTreeW(RootKey(root), subpath.c_str());
    PrintErrorCode(static_cast<DWORD>(status));
    ConsolePrintW(TEXT("[!]Not restored:%s\n"), spelled.c_str());
    return static_cast<DWORD>(status);
  }
  ConsolePrintW(TEXT("[+]Restored %s\n"), spelled.c_str());
  return ERROR_SUCCESS;
}

DWORD ImportKeyBackup(const WString &file) {
  std::string bytes;
  if (!ReadWholeFile(file, &bytes)) {
    DWORD error = GetLastError();
    PrintErrorCode(error);
    ConsolePrintW(TEXT("[!]Key backup could not be read:%s\n"), file.c_str());
    return error != ERROR_SUCCESS ? error : ERROR_INVALID_DATA;
  }
  RegText text;
  RegTextError why;
  if (!ParseRegText(bytes, &text, &why)) {
    ConsolePrintW(TEXT("[!]Key backup is not a registry file:%s\n"),
                  file.c_str());
    ConsolePrintA("[!]line %lu: %s\n", static_cast<unsigned long>(why.line),
                  why.what.c_str());
    return ERROR_INVALID_DATA;
  }
  DWORD first = ERROR_SUCCESS;
  for (const WString &top : TopKeys(text)) {
    DWORD error = ImportTopKey(text, top);
    if (first == ERROR_SUCCESS)
      first = error;
  }
  return first;
}
