// Scanning a file by name on Windows: libyara opens it itself.
#include "../platform.h"

#include <yara.h>

int ScanFileByName(YR_SCAN_CONTEXT *scanner, const char *path) {
  return yr_scanner_scan_file(scanner, path);
}

BOOL KeepFolderToOwner(LPCWSTR) { return TRUE; }
