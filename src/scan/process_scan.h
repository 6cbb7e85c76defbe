// The process scan: every running process but this one, scanned in memory
// with the process rules; matches recorded and, if configured, terminated.
#pragma once

#include "platform/platform.h"

// One walk over a point-in-time list of the running processes.
void ScanProcesses();

#include <vector>

// The parent, grandparent and so on of a process, as the snapshot lists
// them.
std::vector<DWORD> AncestorsOf(DWORD pid, HANDLE snapshot);
