// The process-wide objects that several subsystems share. They are defined
// in this one file because C++ orders static construction only within a
// translation unit: they are created top to bottom before main runs and
// destroyed in the reverse order at a normal exit.
#include "app/load_status.h"
#include "config/config.h"
#include "report/report.h"

LoadStatus YARALoadStatus;
YAML::Node ConfigRoot;
YAML::Emitter ReportEmitter;
ConfigList SpecialFiles;
ConfigList ScanPaths;
