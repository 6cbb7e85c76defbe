// The service registry scan: the services branch of HKEY_LOCAL_MACHINE,
// judged by key paths and value names, or by the image file each service
// loads; the key of every malicious service is deleted.
#pragma once

#include "platform/platform.h"

enum ServiceScanMode { KeyNames = 0, DriverImage = 1, ServiceImage = 2 };

// One pass over the services branch in the given mode. The key of every
// service that the mode finds malicious is deleted (unless DeleteService is
// false), except a service that Windows needs to start or run, which only a
// plan given to --apply removes.
void ScanServices(ServiceScanMode mode);

// The path of the services branch, relative to HKEY_LOCAL_MACHINE.
extern const WCHAR ServicesKeyPath[];
