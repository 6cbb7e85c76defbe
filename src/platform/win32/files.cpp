// Creating a file in folders checked to be real ones. Every folder on the way
// is held open without FILE_SHARE_DELETE from the root down, so that none of
// them can be renamed, removed or replaced until the file exists; each is
// checked to be no reparse point and to lie where its path says (its final
// path is its parent's with its own name), which also catches a link that the
// file system does not mark as one.
#include "../platform.h"

#include <vector>

namespace {

// Every handle taken on the way, closed together.
struct HeldFolders {
  std::vector<HANDLE> handles;
  HeldFolders() = default;
  HeldFolders(const HeldFolders &) = delete;
  HeldFolders &operator=(const HeldFolders &) = delete;
  ~HeldFolders() {
    for (HANDLE handle : handles)
      CloseHandle(handle);
  }
};

bool FinalPathOf(HANDLE handle, WString *path) {
  std::vector<WCHAR> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0)
      return false;
    if (length < buffer.size()) {
      path->assign(buffer.data(), length);
      return true;
    }
    buffer.resize(length + 1);
  }
}

bool SameName(const WString &a, const WString &b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

// How much of a full path is its root, separator included: "C:\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\". 0 when it has none
// of these forms.
size_t RootLength(const WString &path) {
  size_t at = 0;
  bool unc = false;
  if (path.compare(0, 4, L"\\\\?\\") == 0) {
    at = 4;
    if (path.compare(4, 4, L"UNC\\") == 0) {
      at = 8;
      unc = true;
    }
  } else if (path.size() > 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    at = 2;
    unc = true;
  }
  if (!unc)
    return path.size() > at + 2 && path[at + 1] == L':' &&
                   IsSeparator(path[at + 2])
               ? at + 3
               : 0;
  // Server and share.
  for (int part = 0; part < 2; part++) {
    size_t end = at;
    while (end < path.size() && !IsSeparator(path[end]))
      end++;
    if (end == at || end == path.size())
      return 0;
    at = end + 1;
  }
  return at;
}

// Opens a folder on the way so that it stays where it is.
HANDLE HoldFolder(const WString &path, DWORD share) {
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                     share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

// Whether a handle is what its path names beneath a folder whose final path
// is known: its final path is that folder's with its own name.
bool LiesBeneath(HANDLE handle, const WString &parentFinal,
                 const WString &name, WString *final) {
  WString expected = parentFinal;
  if (!expected.empty() && expected.back() != L'\\')
    expected += L'\\';
  expected += name;
  return FinalPathOf(handle, final) && SameName(*final, expected);
}

} // namespace

HANDLE CreateFileOnRealFolders(LPCWSTR path) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DWORD length = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (length == 0)
    return INVALID_HANDLE_VALUE;
  std::vector<WCHAR> buffer(length + 1);
  length = GetFullPathNameW(path, static_cast<DWORD>(buffer.size()),
                            buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size())
    return INVALID_HANDLE_VALUE;
  const WString full(buffer.data(), length);
  size_t at = RootLength(full);
  if (at == 0 || at >= full.size() || IsSeparator(full.back())) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }

  HeldFolders held;
  // A root cannot be renamed; others may hold it as they like.
  HANDLE root = HoldFolder(full.substr(0, at),
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (root == INVALID_HANDLE_VALUE)
    return INVALID_HANDLE_VALUE;
  held.handles.push_back(root);
  WString parentFinal;
  if (!FinalPathOf(root, &parentFinal))
    return INVALID_HANDLE_VALUE;

  for (;;) {
    size_t end = at;
    while (end < full.size() && !IsSeparator(full[end]))
      end++;
    const WString name = full.substr(at, end - at);
    if (name.empty()) { // a doubled separator
      at = end + 1;
      continue;
    }
    if (end == full.size()) {
      // The file itself, made in the last folder held.
      HANDLE file = CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
      if (file == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
      WString final;
      if (!LiesBeneath(file, parentFinal, name, &final)) {
        FILE_DISPOSITION_INFO disposition;
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                   sizeof disposition);
        CloseHandle(file);
        SetLastError(ERROR_STOPPED_ON_SYMLINK);
        return INVALID_HANDLE_VALUE;
      }
      SetLastError(ERROR_SUCCESS);
      return file;
    }
    const WString folder = full.substr(0, end);
    HANDLE handle = HoldFolder(folder, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle == INVALID_HANDLE_VALUE &&
        (GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND)) {
      if (!CreateDirectoryW(folder.c_str(), nullptr) &&
          GetLastError() != ERROR_ALREADY_EXISTS)
        return INVALID_HANDLE_VALUE;
      handle = HoldFolder(folder, FILE_SHARE_READ | FILE_SHARE_WRITE);
    }
    if (handle == INVALID_HANDLE_VALUE)
      return INVALID_HANDLE_VALUE;
    held.handles.push_back(handle);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
      return INVALID_HANDLE_VALUE;
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    WString final;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !LiesBeneath(handle, parentFinal, name, &final)) {
      SetLastError(ERROR_STOPPED_ON_SYMLINK);
      return INVALID_HANDLE_VALUE;
    }
    parentFinal = final;
    at = end + 1;
  }
}

WString PathCompareForm(const WString &path) {
  if (path.empty())
    return path;
  WString folded(path.size(), 0);
  int length = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.data(),
                            static_cast<int>(path.size()), &folded[0],
                            static_cast<int>(folded.size()));
  if (length <= 0)
    return path;
  folded.resize(static_cast<size_t>(length));
  return folded;
}
