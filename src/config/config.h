// The run's configuration, read once from config.yml.
#pragma once

#include "platform/platform.h"

#include <list>
#include <yaml-cpp/yaml.h>

// Lists of UTF-16 strings, holding the file's items in reverse file order.
typedef std::list<WString> ConfigList;

extern YAML::Node ConfigRoot;
extern ConfigList SpecialFiles;
extern ConfigList ScanPaths;
extern bool isDeleteFile;
extern bool isTerminateProcess;
// How many threads the process scan and the file scan use: the optional key
// ScanThreads, else the number of logical processors (at most 16); 1 is the
// one-thread run.
extern unsigned ScanThreads;

// Reads config.yml from the working directory into the lists and flags above
// and echoes the lists. Returns only when all four keys were read; on any
// other outcome it prints why, pauses and ends the process with exit code 1.
void LoadConfig();
