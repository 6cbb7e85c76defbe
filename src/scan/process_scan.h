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

// Terminates a detected process, journalled first, unless it is critical or
// an ancestor of drel; prints and reports the outcome. scanned is a handle
// with query access that holds the process (and so its id) meanwhile.
// True when it was terminated.
bool TerminateMatchedProcess(HANDLE scanned, DWORD pid,
                             const std::vector<DWORD> &ancestors);
