// The run's output folder and its backup folder.
#include "app/output.h"

WString OutputDirectory;
WString BackupDirectory;

void SetOutputDirectory(const WString &directory) {
  OutputDirectory = directory;
  BackupDirectory =
      directory.empty() ? WString() : directory + TEXT("\\backup");
}
