// The quarantine: backup copy first, deletion only after it, every outcome
// on the console and in the report.
#include "scan/quarantine.h"

#include "app/console.h"
#include "record/record.h"
#include "report/report.h"
#include "scan/file_scan.h"

#include <cstdlib>
#include <ctime>

// BackupDirectory\name.XXXXXX.drel, with six random hexadecimal digits.
static WString BackupPath(const WString &name) {
  static const char Alphabet[] = "0123456789ABCDEF";
  WString path = BackupDirectory + TEXT("\\") + name + TEXT(".");
  // The generator is seeded from the clock in whole seconds; the pause makes
  // sure that no two quarantines of one run draw from the same seed.
  Sleep(1000);
  srand(static_cast<unsigned>(time(nullptr)));
  for (int i = 0; i < 6; i++)
    path.push_back(static_cast<WCHAR>(Alphabet[rand() % 16]));
  path += TEXT(".drel");
  return path;
}

// Puts the copy on stable storage before the original may go: a copy that
// only sits in the cache would not outlive a crash that the deletion does.
// Returns 0 or the error code of the failure.
static DWORD FlushBackup(const WString &backup) {
  HANDLE file = CreateFileW(backup.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD error = FlushFileBuffers(file) ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS)
    error = GetLastError();
  return error;
}

// A copy keeps the original's read-only attribute, which DeleteFileW would
// refuse.
static void RemoveBackup(const WString &backup) {
  SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(backup.c_str());
}

// Makes the backup copy. Returns 0 or the error code of the failure; a copy
// that could not be completed is not left behind.
static DWORD CopyToBackup(const WString &path, const WString &backup) {
  if (backup.size() > PathLimit)
    return ERROR_FILENAME_EXCED_RANGE;
  if (!CopyFileW(path.c_str(), backup.c_str(), TRUE))
    return GetLastError();
  // A read-only copy cannot be opened to flush it; its original is read-only
  // too, so its deletion will be refused and nothing depends on the copy.
  DWORD attributes = GetFileAttributesW(backup.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY))
    return ERROR_SUCCESS;
  DWORD error = FlushBackup(backup);
  if (error != ERROR_SUCCESS)
    RemoveBackup(backup);
  return error;
}

void QuarantineFile(const WString &path, const WString &name) {
  WString backup = BackupPath(name);
  DWORD error = CopyToBackup(path, backup);
  if (error != ERROR_SUCCESS) {
    ConsolePrintA("[!]Backup malware file failed!Skip delete\n");
    PrintErrorCode(error);
    ReportNarrowEntry("BackupedLocation", "Backup Failed");
    RecordRemovalFailed("file", path, "backup failed", error);
    return;
  }
  ReportTextEntry("BackupedLocation", backup.c_str());
  ConsolePrintW(TEXT("[*]Backuped malware file, location is : %s\n"),
                backup.c_str());
  ConsolePrintW(TEXT("[*]Try to delete MalwareFile...\n"));
  long removal = RecordRemoval("file", path, backup, FileSha256(backup));
  bool deleted = DeleteFileW(path.c_str()) != FALSE;
  RecordOutcome(removal, deleted, deleted ? ERROR_SUCCESS : GetLastError());
  if (deleted) {
    ReportNarrowEntry("DeleteStatus", "Successful");
    ConsolePrintA("[+]Delete success!\n");
    return;
  }
  ReportNarrowEntry("DeleteStatus", "Failed");
  ConsolePrintA("[!]Delete Failed. r\n");
  // The file stays where it is, so its copy is not kept.
  RemoveBackup(backup);
}
