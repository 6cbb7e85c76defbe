// The command line: what this run is asked to do.
#pragma once

#include "platform/platform.h"

#include <string>
#include <vector>

struct RunOptions {
  bool help = false;
  bool version = false;
  bool detectOnly = false; // no removal of any kind
  bool batch = false;      // no pauses; exit codes that tell the outcome
  bool restore = false;    // put back what the last run removed
  WString restoreFile;     // or import this one key backup
  WString
      restoreWhat; // or undo this run (its id) or removal (number or target)
  bool restoreList = false; // or list the runs and their removals
  WString applyFile;        // remove exactly the detections this plan lists
  bool anyHost = false;     // take a plan made on another machine
  WString output;           // where the report, backups and record go
};

extern RunOptions Options;

// Reads the arguments (without the program's name) into *options. Returns
// false, with *error naming the fault, for an argument it does not know or
// one that lacks its value.
bool ParseArguments(const std::vector<std::string> &arguments,
                    RunOptions *options, std::string *error);

// The usage text of --help, and of a refused command line.
void PrintUsage();
