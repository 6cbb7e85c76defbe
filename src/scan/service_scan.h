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

// One pass over the services branch in the given mode. The key of every
// service that the mode finds malicious is deleted, whatever the
// configuration says.
void ScanServices(ServiceScanMode mode);

// Scans the path of the key (relative to HKEY_LOCAL_MACHINE), the names of its
// values and, depth first, the paths of every key below it with the registry
// rules. True when the path of this key or of a key below it matched; a
// value-name match is only printed.
bool ScanKeyNames(const WString &keyPath);
