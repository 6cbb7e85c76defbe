// The process scan: every running process but this one, scanned in memory
// with the process rules; matches recorded and, if configured, terminated.
#pragma once

#include "platform/platform.h"

// One walk over a point-in-time list of the running processes.
void ScanProcesses();
