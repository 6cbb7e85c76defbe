#include "scan/file_scan.h"

bool ScanFiles() { return true; }
