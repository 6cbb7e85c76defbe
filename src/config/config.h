// The run's configuration, read once from config.yml.
#pragma once

#include "platform/platform.h"

#include <list>
#include <string>
#include <vector>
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
// Most threads a scan uses, whatever is configured or present.
const unsigned MaxScanThreads = 16;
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

// The optional ScanTimeout: seconds that libyara may spend on one file,
// image or process before it gives up; 0 (the key absent) for no limit.
extern unsigned ScanTimeout;
// The optional MaxFileSize: the largest file, in bytes, that the file scan
// examines; DefaultMaxFileSize when the key is absent.
const unsigned long long DefaultMaxFileSize = 52428800;
extern unsigned long long MaxFileSize;
extern bool isMaxFileSizeSet;
// The optional ExcludePaths, in file order: folders and files that the walk
// passes by (config/exclusions.h matches them).
extern ConfigList ExcludePaths;
// The optional ExcludeRules, in file order: rule names whose matches are
// shown and recorded but never make a detection.
extern std::vector<std::string> ExcludeRules;
// The optional ProgressInterval: seconds between two progress lines of a
// scan, 0 for none; without the key, ProgressIntervalUnset, and the console
// decides (more often on a terminal than on a pipe or a file).
const unsigned ProgressIntervalUnset = ~0u;
extern unsigned ProgressInterval;

// Reads config.yml from the working directory into the lists and flags above
// and echoes the lists. Returns only when all four keys were read; on any
// other outcome it prints why, pauses (unless told not to) and ends the
// process with exit code 1.
void LoadConfig(bool pauseOnError = true);

// The steps of LoadConfig, for the fuzz target too: the text of config.yml
// parsed (a YAML::Exception when it is not YAML, or nests too deeply), and
// the lists and flags read from ConfigRoot and the lists echoed (a
// YAML::Exception when a key is missing or has the wrong shape).
YAML::Node ParseConfigText(const std::string &text);
void ReadConfigValues();

// Turns every removal off (files, processes, services), whatever config.yml
// says; for a run that only looks.
void TurnRemovalsOff();
