// The service registry scan: the services branch of HKEY_LOCAL_MACHINE,
// judged by key paths and value names, or by the image file each service
// loads; the key of every malicious service is deleted.
#pragma once

#include "platform/platform.h"
#include "scan/service_image.h"

enum ServiceScanMode { KeyNames = 0, DriverImage = 1, ServiceImage = 2 };

// The services branch, relative to HKEY_LOCAL_MACHINE.
extern const WCHAR ServicesKeyPath[];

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
  // open (nothing is then held).
  bool Open(const WCHAR *path, REGSAM access) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key) ==
        ERROR_SUCCESS)
      return true;
    key = nullptr;
    return false;
  }
};

// Longest subkey name handled, in UTF-16 units; the enumeration buffer holds
// one more for the terminator.
const DWORD SubkeyNameLimit = 254;

// The name of the subkey at an index, into a buffer of SubkeyNameLimit + 1
// units (terminated). False when it cannot be enumerated or is too long.
bool EnumSubkeyName(HKEY key, DWORD index, WCHAR *name, DWORD *length);

// One pass over the services branch in the given mode. The key of every
// service that the mode finds malicious is deleted, whatever the
// configuration says.
void ScanServices(ServiceScanMode mode);

// Scans the path of the key (relative to HKEY_LOCAL_MACHINE), the names of its
// values and, depth first, the paths of every key below it with the registry
// rules. True when the path of this key or of a key below it matched; a
// value-name match is only printed.
bool ScanKeyNames(const WString &keyPath);
