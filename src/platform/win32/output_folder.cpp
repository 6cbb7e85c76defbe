// The run's output folder: made when missing, and held for one run at a time.
#include "../platform.h"

#include <sddl.h>

DWORD MakeOutputFolder(LPCWSTR path) {
  if (path == nullptr || path[0] == 0)
    return ERROR_PATH_NOT_FOUND;
  // Protected: nothing inherited from the parent; SYSTEM and Administrators
  // only, for the folder and everything made in it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &descriptor,
          nullptr))
    return GetLastError();
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  DWORD result = ERROR_SUCCESS;
  if (!CreateDirectoryW(path, &attributes))
    result = GetLastError();
  LocalFree(descriptor);
  if (result == ERROR_ALREADY_EXISTS) {
    DWORD found = GetFileAttributesW(path);
    if (found == INVALID_FILE_ATTRIBUTES || !(found & FILE_ATTRIBUTE_DIRECTORY))
      return ERROR_DIRECTORY;
  }
  return result;
}

HANDLE LockOutputFolder(LPCWSTR folder) {
  if (folder == nullptr || folder[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring name = folder;
  name += L"\\drel.lock";
  // Unshared: a second open fails with a sharing violation for as long as
  // this handle lives; the system deletes the file when it closes.
  HANDLE lock = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                            0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE |
                                FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (lock == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    SetLastError(ERROR_LOCK_VIOLATION);
  return lock;
}
