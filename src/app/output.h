// What a run leaves behind and where: the output folder, the backup folder
// in it, and the exit codes. A leaf: the run sequences set the folders, and
// the actions, the restore and the scans read them.
#pragma once

#include "platform/platform.h"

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
// OutputDirectory followed by "\backup": the copies of what is removed and
// the record. Empty when OutputDirectory is: "\backup" alone would name a
// folder at the root of the drive.
extern WString BackupDirectory;

// Sets OutputDirectory and, from it, BackupDirectory.
void SetOutputDirectory(const WString &directory);

// The working directory exactly as the system gives it; empty when it
// cannot be read.
WString CurrentDirectory();

// What became of the backup folder and the record in it.
enum class BackupFolderState {
  Ready,    // the folder is drel's own and the record is open
  Refused,  // a link or a folder of another owner: nothing may be removed
  NoRecord, // the record could not be opened there
};
// Makes the output folder first when makeOutputFolder (one that --output
// names), then the backup folder in it, drel's own, and opens the run's
// record there; says on the console what went wrong. *error is the failure's
// code.
BackupFolderState PrepareBackupFolder(bool makeOutputFolder, DWORD *error);
// "[!]Run record could not be written:" with the record's path, after the
// error's code and text.
void PrintRecordNotOpened(DWORD error);
