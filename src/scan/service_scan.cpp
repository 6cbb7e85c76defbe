#include "scan/service_scan.h"

void ScanServices(ServiceScanMode) {}
