// The service registry scan: the services branch of HKEY_LOCAL_MACHINE,
// judged by key paths and value names, or by the image file each service
// loads; the key of a malicious service is handed to QuarantineServiceKey
// (actions.h) when the run removes service keys.
#pragma once

#include "platform/platform.h"

enum ServiceScanMode { KeyNames = 0, DriverImage = 1, ServiceImage = 2 };

// One pass over the services branch in the given mode. The key of every
// service that the mode finds malicious is backed up and deleted when the run
// removes service keys (DeleteService, and no --detect-only), except a
// service that Windows needs to start or run, which only a plan given to
// --apply removes.
void ScanServices(ServiceScanMode mode);

// The path of the services branch, relative to HKEY_LOCAL_MACHINE.
extern const WCHAR ServicesKeyPath[];
