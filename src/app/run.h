// The run driver: the fixed order of phases from start-up to the last pause.
#pragma once

#include "app/load_status.h"
#include "platform/platform.h"

#include <string>
#include <vector>

// Exit code of a run whose report file could not be written.
const int ExitReportNotWritten = 2;
// Exit codes of a batch run: something was detected and every removal was
// done (or none was asked for); a removal failed. A restore that could not
// put everything back ends with ExitRemovalFailed too.
const int ExitDetections = 3;
const int ExitRemovalFailed = 4;
// Exit code of a batch run that did not scan everything it was asked to (a
// rule file, a scan path, the services branch, no administrator rights).
const int ExitIncomplete = 5;

// Where the report, the backup folder and the run's record go: the working
// directory, or the folder that --output names.
extern WString OutputDirectory;
// OutputDirectory followed by "\backup"; empty when OutputDirectory is.
WString BackupFolder();

// Runs the whole sequence for the command line's arguments (without the
// program's name) and returns the process exit code.
int RunDrel(const std::vector<std::string> &arguments);
