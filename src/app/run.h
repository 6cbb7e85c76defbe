// The run driver: the fixed order of phases from start-up to the last pause.
#pragma once

#include "app/load_status.h"

// Exit code of a run whose report file could not be written.
const int ExitReportNotWritten = 2;

// Runs the whole sequence and returns the process exit code.
int RunDrel();
