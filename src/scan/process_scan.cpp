#include "scan/process_scan.h"

void ScanProcesses() {}
