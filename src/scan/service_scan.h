// The service registry scan: the services branch of HKEY_LOCAL_MACHINE,
// judged by key paths and value names, or by the image file each service
// loads; the key of every malicious service is deleted.
#pragma once

enum ServiceScanMode { KeyNames = 0, DriverImage = 1, ServiceImage = 2 };

// One pass over the services branch in the given mode. The key of every
// service that the mode finds malicious is deleted, whatever the
// configuration says.
void ScanServices(ServiceScanMode mode);
