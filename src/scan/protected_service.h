// The services that Windows needs to start or to run: their keys are never
// deleted by a scan, only by an applied plan that names them.
#pragma once

#include "platform/platform.h"

// Why the service at the path (relative to HKEY_LOCAL_MACHINE, its last
// component the service's name) must not be deleted by a scan, or null when
// it may be: a driver loaded at boot or by the system (Start 0 or 1), a
// service whose failure to start Windows treats as severe or critical
// (ErrorControl 2 or 3), or one of Windows' core services by name.
const char *ProtectionReason(const WString &serviceKeyPath);

// Whether a service name (compared without regard to case) is on the list
// of Windows' core services.
bool IsCoreServiceName(const WString &name);
