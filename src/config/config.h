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
// Whether the keys of detected services are deleted; the optional key
// DeleteService, true when it is absent.
extern bool isDeleteService;
// The most removals one run makes (files, service keys and terminations
// together): the optional key MaxRemovals; 0, when it is absent, for no cap.
extern unsigned long MaxRemovals;
// Whether the autostart places are scanned (the optional key ScanAutostarts,
// false when it is absent), and whether a detected entry is removed
// (DeleteAutostart, true when it is absent).
extern bool isScanAutostarts;
extern bool isDeleteAutostart;
// The optional MaxRunTime: seconds the whole run may take before it starts
// no new item; 0 (the key absent) for no limit.
extern unsigned MaxRunTime;

// Reads config.yml from the working directory into the lists and flags above
// and echoes the lists. Returns only when all four keys were read; on any
// other outcome it prints why, pauses (unless told not to) and ends the
// process with exit code 1.
void LoadConfig(bool pauseOnError = true);

// Turns every removal off (files, processes, services), whatever config.yml
// says; for a run that only looks.
void TurnRemovalsOff();
