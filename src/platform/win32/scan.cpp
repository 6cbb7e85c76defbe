// Scanning a file by name and a process on Windows: libyara opens them
// itself.
#include "../platform.h"

#include <yara.h>

int ScanFileByName(YR_SCAN_CONTEXT *scanner, const char *path) {
  return yr_scanner_scan_file(scanner, path);
}

std::vector<RegistrySkip> TakeRegistrySkips() { return {}; }

int ScanProcessMemory(YR_SCAN_CONTEXT *scanner, DWORD processId) {
  return yr_scanner_scan_proc(scanner, static_cast<int>(processId));
}
