// The action on a detected service: its key backed up as a registry file,
// journalled, deleted.
#include "action/actions.h"

#include "action/key_backup.h"
#include "console/console.h"
#include "record/record.h"

bool QuarantineServiceKey(HKEY services, const WString &name,
                          const WString &serviceKeyPath) {
  const WString shown = ConsoleVisible(serviceKeyPath);
  // Nothing is deleted without a complete backup.
  WString backup;
  DWORD backupError = BackupServiceKey(services, name, serviceKeyPath, &backup);
  if (backupError != ERROR_SUCCESS) {
    ConsolePrintW(TEXT("Delete %s fail\n"), shown.c_str());
    if (backupError == ERROR_INVALID_NAME)
      ConsolePrintA("[!]A key or value name in it holds a NUL, a \"\\\" or "
                    "nothing, which no backup file can name\n");
    ConsolePrintA(
        "[!]Key kept: its backup could not be written, ERROR CODE:%d\n",
        static_cast<int>(backupError));
    RecordRemovalFailed("service", FullKeyPath(serviceKeyPath), "backup failed",
                        backupError);
    return false;
  }
  ConsolePrintW(TEXT("[*]Backuped service key, location is : %s\n"),
                backup.c_str());
  long removal = RecordRemoval("service", FullKeyPath(serviceKeyPath), backup,
                               FileSha256(backup), RegistryContext());
  // Nothing is deleted that the record does not hold first. A name with a
  // NUL never comes this far (no backup can name it), so the terminated name
  // is the whole name.
  LSTATUS deleted = removal == 0 ? static_cast<LSTATUS>(ERROR_CANTWRITE)
                                 : RegDeleteTreeW(services, name.c_str());
  if (removal != 0)
    RecordOutcome(removal, deleted == ERROR_SUCCESS,
                  static_cast<DWORD>(deleted));
  if (deleted == ERROR_SUCCESS) {
    ConsolePrintW(TEXT("Delete %s success\n"), shown.c_str());
    return true;
  }
  ConsolePrintW(TEXT("Delete %s fail\n"), shown.c_str());
  // The key stays, so its backup is not kept, as for a file.
  DeleteFileW(backup.c_str());
  return false;
}

bool QuarantineServiceKey(HKEY services, const WString &serviceKeyPath) {
  return QuarantineServiceKey(services, SplitKeyPath(serviceKeyPath).name,
                              serviceKeyPath);
}
