// The registry over a store file: not yet filled in, so there is no registry.
#include "../platform.h"

LSTATUS RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY result) {
  if (result != nullptr)
    *result = nullptr;
  return ERROR_FILE_NOT_FOUND;
}
LSTATUS RegQueryInfoKeyW(HKEY, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD,
                         LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD,
                         PFILETIME) {
  return ERROR_INVALID_HANDLE;
}
LSTATUS RegEnumKeyExW(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPWSTR, LPDWORD,
                      PFILETIME) {
  return ERROR_INVALID_HANDLE;
}
LSTATUS RegEnumValueW(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE,
                      LPDWORD) {
  return ERROR_INVALID_HANDLE;
}
LSTATUS RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
  return ERROR_INVALID_HANDLE;
}
LSTATUS RegDeleteTreeW(HKEY, LPCWSTR) { return ERROR_INVALID_HANDLE; }
LSTATUS RegCloseKey(HKEY) { return ERROR_INVALID_HANDLE; }
