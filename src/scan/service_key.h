// A registry key held by the service scan or the image check, and the longest
// key path that either builds.
#pragma once

#include "platform/platform.h"

// Longest key path that the scan handles, in UTF-16 units; a key whose
// joined path would be longer is skipped with everything below it.
const size_t KeyPathLimit = 254;

// A key under HKEY_LOCAL_MACHINE opened by the scan, closed on every way out.
struct ServiceKey {
  HKEY key = nullptr;
  ServiceKey() = default;
  ServiceKey(const ServiceKey &) = delete;
  ServiceKey &operator=(const ServiceKey &) = delete;
  ~ServiceKey() {
    if (key != nullptr)
      RegCloseKey(key);
  }
  // Opens the key at the path with the given access; false when it did not
  // open (nothing is then held), with the open's error in *error when given.
  bool Open(const WCHAR *path, REGSAM access, DWORD *error = nullptr) {
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key);
    if (error != nullptr)
      *error = static_cast<DWORD>(status);
    if (status == ERROR_SUCCESS)
      return true;
    key = nullptr;
    return false;
  }
};
