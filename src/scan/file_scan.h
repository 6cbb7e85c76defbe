// The file scan: every tree of ScanPaths, files judged by their path
// (SpecialFiles) or their content (the file rules), detections recorded and,
// if configured, quarantined.
#pragma once

#include "platform/platform.h"

// The working directory followed by "\backup"; set by ScanFiles, read by the
// quarantine.
extern WString BackupDirectory;

// Longest path, in UTF-16 units, that the file scan and the quarantine build;
// anything longer is passed over whole, never cut short.
const size_t PathLimit = 65534;

// Walks every entry of ScanPaths. Returns false when the backup directory
// could not be made and nothing was scanned.
bool ScanFiles();
