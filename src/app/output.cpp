// The run's output folder and its backup folder.
#include "app/output.h"

#include "console/console.h"
#include "record/record.h"

#include <vector>

WString OutputDirectory;
WString BackupDirectory;

void SetOutputDirectory(const WString &directory) {
  OutputDirectory = directory;
  BackupDirectory =
      directory.empty() ? WString() : directory + TEXT("\\backup");
}

WString CurrentDirectory() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0)
    return WString();
  std::vector<WCHAR> buffer(size + 1);
  DWORD length = GetCurrentDirectoryW(size + 1, buffer.data());
  if (length == 0 || length > size)
    return WString();
  return WString(buffer.data(), length);
}

BackupFolderState PrepareBackupFolder(bool makeOutputFolder, DWORD *error) {
  if (makeOutputFolder)
    CreateDirectoryW(OutputDirectory.c_str(), nullptr);
  const WString &folder = BackupDirectory;
  *error = folder.empty() ? ERROR_PATH_NOT_FOUND
                          : MakeOwnFolder(folder.c_str(), TRUE);
  // A backup folder that others may reach into (a link planted in an output
  // folder they can write, a folder of theirs) would take the copies of what
  // is removed and a record that a restore believes: nothing is removed.
  if (*error == ERROR_STOPPED_ON_SYMLINK || *error == ERROR_INVALID_OWNER) {
    PrintErrorCode(*error);
    ConsolePrintW(
        TEXT("[!]Backup folder refused, it is not drel's own; nothing "
             "is removed in this run:%s\n"),
        folder.c_str());
    return BackupFolderState::Refused;
  }
  if (*error == ERROR_SUCCESS)
    *error = OpenRecord(folder);
  if (*error == ERROR_SUCCESS)
    return BackupFolderState::Ready;
  PrintRecordNotOpened(*error);
  return BackupFolderState::NoRecord;
}

void PrintRecordNotOpened(DWORD error) {
  PrintErrorCode(error);
  ConsolePrintW(TEXT("[!]Run record could not be written:%s\\%s\n"),
                BackupDirectory.c_str(), RecordFileName);
}
