// The run driver: the fixed order of phases from start-up to the last pause.
#pragma once

#include "platform/platform.h"

struct LoadStatus {
  bool File = false;
  bool Process = false;
  bool Reg = false;
};

// Which rule files loaded; decides which scans run.
extern LoadStatus YARALoadStatus;

// Exit code of a run whose report file could not be written.
const int ExitReportNotWritten = 2;

// Runs the whole sequence and returns the process exit code.
int RunDrel();

// Prints a failed platform call's code and its system text:
// "ERROR CODE:%d\n" and "ERROR MESSAGE:%s\n".
void PrintErrorCode(DWORD code);
