// The autostart scan: the registry places from which Windows starts
// programs at boot and logon, each entry judged by its key path and value
// name (registry rules) and by the file its launch string starts (file
// rules), a detected one backed up and removed.
#pragma once

#include "platform/platform.h"

// Scans every place once; run after the service scan and before the file
// scan, so that the images it checks are still in place. Also adds the
// Startup folders that exist to ScanPaths, for the file scan.
void ScanAutostarts();
