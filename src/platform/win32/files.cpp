// Creating a file in folders checked to be real ones. Every folder on the way
// is held open without FILE_SHARE_DELETE from the root down, so that none of
// them can be renamed, removed or replaced until the file exists; each is
// checked to be no reparse point and to lie where its path says (its final
// path is its parent's with its own name), which also catches a link that the
// file system does not mark as one.
#include "../platform.h"

#include <cstddef>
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
bool LiesBeneath(HANDLE handle, const WString &parentFinal, const WString &name,
                 WString *final) {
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
  HANDLE root =
      HoldFolder(full.substr(0, at),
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
      HANDLE file = CreateFileW(
          full.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

// ---- Opening beneath a folder's handle ----
//
// NtCreateFile takes a name relative to a folder's handle (RootDirectory),
// which CreateFileW cannot: the entry is looked up in the very folder that
// was opened, whatever was renamed or linked since. FILE_OPEN_REPARSE_POINT
// opens a link as itself; one met where a file or folder is to be read is
// refused.

// Opens name relative to the handle (an entry of a folder, a stream of a
// file) with NtCreateFile, which looks up nothing but that one name beneath
// it. INVALID_HANDLE_VALUE with the last error set when it fails.
static HANDLE OpenBeneath(HANDLE base, WString name, ACCESS_MASK access,
                          ULONG attributes, ULONG share, ULONG disposition,
                          ULONG options) {
  UNICODE_STRING objectName;
  objectName.Buffer = &name[0];
  objectName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &objectName, OBJ_CASE_INSENSITIVE, base,
                             nullptr);
  IO_STATUS_BLOCK status;
  HANDLE handle = INVALID_HANDLE_VALUE;
  NTSTATUS result =
      NtCreateFile(&handle, access, &object, &status, nullptr, attributes,
                   share, disposition, options, nullptr, 0);
  if (result < 0) {
    SetLastError(RtlNtStatusToDosError(result));
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

HANDLE CreateFileInFolder(HANDLE folder, LPCWSTR name, DWORD desiredAccess,
                          DWORD flags) {
  if (folder == nullptr || folder == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  WString entry = name == nullptr ? WString() : WString(name);
  if (entry.empty() || entry == L"." || entry == L".." ||
      entry.find_first_of(L"\\/") != WString::npos ||
      entry.size() * sizeof(WCHAR) > 0xFFFE) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  bool deletes = (desiredAccess & DELETE) != 0;
  bool asFolder = !deletes && (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  ACCESS_MASK access = SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
  if (deletes) {
    access |= DELETE;
    options |= FILE_NON_DIRECTORY_FILE;
  } else if (asFolder) {
    access |= FILE_LIST_DIRECTORY | FILE_TRAVERSE;
    options |= FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;
  } else {
    access |= GENERIC_READ;
    options |= FILE_NON_DIRECTORY_FILE;
  }
  HANDLE handle =
      OpenBeneath(folder, entry, access, 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  FILE_OPEN, options);
  if (handle == INVALID_HANDLE_VALUE)
    return INVALID_HANDLE_VALUE;
  if (deletes) {
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  BY_HANDLE_FILE_INFORMATION information;
  DWORD error = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(handle, &information))
    error = GetLastError();
  else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    error = ERROR_STOPPED_ON_SYMLINK;
  else if (!asFolder && GetFileType(handle) != FILE_TYPE_DISK)
    error = ERROR_ACCESS_DENIED;
  if (error != ERROR_SUCCESS) {
    CloseHandle(handle);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

// ---- Named streams ----
//
// Listed through the file's handle; each opened relative to that handle
// with NtCreateFile, its name beginning with ":", which opens a stream of
// the very file the handle stands for, whatever its path leads to now.

bool ListFileStreams(HANDLE file, std::vector<FileStream> *streams) {
  streams->clear();
  std::vector<BYTE> buffer(16 * 1024);
  while (!GetFileInformationByHandleEx(file, FileStreamInfo, buffer.data(),
                                       static_cast<DWORD>(buffer.size()))) {
    DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA && buffer.size() < (64u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // No stream to list, or a file system (FAT) or a layer that keeps none
    // or lists none: the main stream is all there is.
    if (error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER ||
        error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
        error == ERROR_CALL_NOT_IMPLEMENTED)
      return true;
    SetLastError(error);
    return false;
  }
  const WString data = L":$DATA";
  const size_t header = offsetof(FILE_STREAM_INFO, StreamName);
  for (size_t at = 0; at + header <= buffer.size();) {
    const FILE_STREAM_INFO *info =
        reinterpret_cast<const FILE_STREAM_INFO *>(buffer.data() + at);
    size_t units = info->StreamNameLength / sizeof(WCHAR);
    if (at + header + units * sizeof(WCHAR) > buffer.size())
      break;
    WString name(info->StreamName, units);
    // The main stream ("::$DATA") is the file's content itself.
    if (name.size() > data.size() + 1 && name[0] == L':' &&
        _wcsicmp(name.c_str() + name.size() - data.size(), data.c_str()) == 0) {
      FileStream stream;
      stream.name = name;
      stream.size = static_cast<unsigned long long>(info->StreamSize.QuadPart);
      streams->push_back(stream);
    }
    if (info->NextEntryOffset == 0)
      break;
    at += info->NextEntryOffset;
  }
  return true;
}

HANDLE OpenFileStream(HANDLE file, const WString &name, bool create) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  // A stream's name only: nothing that leads to another file.
  WString entry = name;
  if (entry.size() < 2 || entry[0] != L':' ||
      entry.find_first_of(L"\\/") != WString::npos ||
      entry.find(L'\0') != WString::npos ||
      entry.size() * sizeof(WCHAR) > 0xFFFE) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = OpenBeneath(
      file, entry,
      SYNCHRONIZE | FILE_READ_ATTRIBUTES |
          (create ? GENERIC_WRITE : GENERIC_READ),
      FILE_ATTRIBUTE_NORMAL,
      create ? FILE_SHARE_READ
             : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      create ? FILE_CREATE : FILE_OPEN,
      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  if (handle == INVALID_HANDLE_VALUE)
    return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE OpenFolderToWalk(LPCWSTR path) {
  return CreateFileW(
      path,
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// ---- The program's own output ----

namespace {

// An access list that lets SYSTEM and Administrators alone in, inherited by
// everything made inside. Null when it cannot be built.
PACL OwnFolderAccessList(PSID *administrators) {
  static SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0,
                                0, 0, 0, &system))
    return nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                administrators)) {
    FreeSid(system);
    return nullptr;
  }
  EXPLICIT_ACCESSW access[2] = {};
  PSID sids[2] = {system, *administrators};
  for (int i = 0; i < 2; i++) {
    access[i].grfAccessPermissions = GENERIC_ALL;
    access[i].grfAccessMode = SET_ACCESS;
    access[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL list = nullptr;
  DWORD result = SetEntriesInAclW(2, access, nullptr, &list);
  FreeSid(system);
  return result == ERROR_SUCCESS ? list : nullptr;
}

} // namespace

DWORD MakeOwnFolder(LPCWSTR path, BOOL create) {
  if (path == nullptr || path[0] == 0)
    return ERROR_PATH_NOT_FOUND;
  PSID administrators = nullptr;
  PACL list = OwnFolderAccessList(&administrators);
  if (list == nullptr) {
    if (administrators != nullptr)
      FreeSid(administrators);
    return ERROR_ACCESS_DENIED;
  }
  DWORD result = ERROR_SUCCESS;
  bool made = false;
  if (create) {
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED,
                                 SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    made = CreateDirectoryW(path, &attributes) != FALSE;
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS)
      result = GetLastError();
  }
  HANDLE folder = INVALID_HANDLE_VALUE;
  if (result == ERROR_SUCCESS) {
    folder = CreateFileW(
        path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
      result = GetLastError();
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (result == ERROR_SUCCESS &&
      !GetFileInformationByHandle(folder, &information))
    result = GetLastError();
  if (result == ERROR_SUCCESS) {
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      result = ERROR_STOPPED_ON_SYMLINK;
    else if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      result = ERROR_DIRECTORY;
  }
  // One made here has its access from its creation. Whoever made one that
  // was there, it is the administrators' from now on, and only they and
  // SYSTEM may enter it.
  if (result == ERROR_SUCCESS && !made &&
      SetSecurityInfo(folder, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                          PROTECTED_DACL_SECURITY_INFORMATION,
                      administrators, nullptr, list, nullptr) != ERROR_SUCCESS)
    result = ERROR_INVALID_OWNER;
  if (folder != INVALID_HANDLE_VALUE)
    CloseHandle(folder);
  LocalFree(list);
  FreeSid(administrators);
  return result;
}

HANDLE CreateOutputFile(LPCWSTR path, DWORD disposition) {
  if (disposition != OPEN_ALWAYS && disposition != CREATE_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileW(
      path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return INVALID_HANDLE_VALUE;
  DWORD existed = GetLastError();
  BY_HANDLE_FILE_INFORMATION information;
  DWORD error = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(file, &information))
    error = GetLastError();
  else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    error = ERROR_STOPPED_ON_SYMLINK;
  else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
           information.nNumberOfLinks > 1 ||
           GetFileType(file) != FILE_TYPE_DISK)
    error = ERROR_ACCESS_DENIED;
  else if (disposition == CREATE_ALWAYS &&
           (SetFilePointer(file, 0, nullptr, FILE_BEGIN) ==
                INVALID_SET_FILE_POINTER ||
            !SetEndOfFile(file)))
    error = GetLastError();
  if (error != ERROR_SUCCESS) {
    CloseHandle(file);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(existed == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS
                                               : ERROR_SUCCESS);
  return file;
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
