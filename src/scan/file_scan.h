// The file scan: every tree of ScanPaths, files judged by their path
// (SpecialFiles) or their content (the file rules), detections recorded and,
// if configured, quarantined.
#pragma once

#include "platform/platform.h"

// Walks every entry of ScanPaths. Returns false when the backup directory
// could not be made and nothing was scanned.
bool ScanFiles();
