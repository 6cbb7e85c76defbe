// The actions on detected autostart entries: a value backed up as a
// registry file of that one value, journalled, then deleted or written back
// without the detected program; a scheduled task's TaskCache keys and XML
// backed up together, then removed.
#include "action/actions.h"

#include "action/key_backup.h"
#include "action/quarantine.h"
#include "console/console.h"
#include "record/record.h"
#include "regfile/reg_text.h"

#include <vector>

bool RemoveAutostartValue(HKEY key, const WString &location,
                          const RegValue &scanned, const WString &entry,
                          const std::vector<BYTE> &left) {
  DWORD type = REG_NONE;
  std::vector<BYTE> now;
  if (ReadRegistryValue(key, scanned.name.c_str(), &type, &now) !=
          ERROR_SUCCESS ||
      type != scanned.type || now != scanned.data) {
    ConsolePrintW(TEXT("[!]Kept %s, it changed while it was scanned\n"),
                  entry.c_str());
    RecordRemovalFailed("autostart", entry, "changed while scanned",
                        ERROR_INVALID_DATA);
    return false;
  }
  WString backup;
  DWORD error = BackupRegistryValue(location, scanned, &backup);
  if (error != ERROR_SUCCESS) {
    ConsolePrintW(TEXT("Delete %s fail\n"), entry.c_str());
    ConsolePrintA(
        "[!]Entry kept: its backup could not be written, ERROR CODE:%d\n",
        static_cast<int>(error));
    RecordRemovalFailed("autostart", entry, "backup failed", error);
    return false;
  }
  ConsolePrintW(TEXT("[*]Backuped autostart entry, location is : %s\n"),
                backup.c_str());
  long removal = RecordValueRemoval(entry, backup, left);
  // Nothing is removed that the record does not hold first.
  LSTATUS status =
      removal == 0 ? static_cast<LSTATUS>(ERROR_CANTWRITE)
      : left.empty()
          ? RegDeleteValueW(key, scanned.name.c_str())
          : RegSetValueExW(key, scanned.name.c_str(), 0, scanned.type,
                           left.data(), static_cast<DWORD>(left.size()));
  if (removal != 0)
    RecordOutcome(removal, status == ERROR_SUCCESS, static_cast<DWORD>(status));
  if (status == ERROR_SUCCESS) {
    ConsolePrintW(TEXT("Delete %s success\n"), entry.c_str());
    return true;
  }
  ConsolePrintW(TEXT("Delete %s fail\n"), entry.c_str());
  DeleteFileW(backup.c_str());
  return false;
}

// Takes back the backups made so far of a task that is kept.
static void DropBackups(const std::vector<WString> &backups) {
  for (const WString &made : backups)
    DeleteFileW(made.c_str());
}

bool RemoveScheduledTask(const WString &entry,
                         const std::vector<WString> &cacheKeys,
                         const ExaminedTaskFile &xml) {
  std::vector<WString> backups;
  for (const WString &key : cacheKeys) {
    WString backup;
    DWORD error = BackupServiceKey(key, &backup);
    if (error != ERROR_SUCCESS) {
      ConsolePrintW(TEXT("Delete %s fail\n"), entry.c_str());
      ConsolePrintA(
          "[!]Task kept: its backup could not be written, ERROR CODE:%d\n",
          static_cast<int>(error));
      RecordRemovalFailed("task", FullKeyPath(key), "backup failed", error);
      DropBackups(backups);
      return false;
    }
    backups.push_back(backup);
  }
  const bool hasXml = !xml.path.empty();
  WString xmlBackup;
  if (hasXml) {
    DWORD error = xml.file == INVALID_HANDLE_VALUE
                      ? (xml.openError != ERROR_SUCCESS ? xml.openError
                                                        : ERROR_ACCESS_DENIED)
                      : CopyToBackup(xml.file, xml.name, &xmlBackup);
    if (error != ERROR_SUCCESS) {
      ConsolePrintW(TEXT("Delete %s fail\n"), entry.c_str());
      ConsolePrintA(
          "[!]Task kept: its backup could not be written, ERROR CODE:%d\n",
          static_cast<int>(error));
      RecordRemovalFailed("task", xml.path, "backup failed", error);
      DropBackups(backups);
      return false;
    }
  }
  bool done = true;
  for (size_t i = 0; i < cacheKeys.size() && done; i++) {
    ConsolePrintW(TEXT("[*]Backuped task key, location is : %s\n"),
                  backups[i].c_str());
    long removal = RecordRemoval("task", FullKeyPath(cacheKeys[i]), backups[i],
                                 FileSha256(backups[i]));
    // Opened in the 64-bit view first: RegDeleteTreeW takes no view of its
    // own, and drel.exe on 64-bit Windows would see Wow6432Node.
    KeyPathParts parts = SplitKeyPath(cacheKeys[i]);
    HeldKey parent;
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    // Nothing is removed that the record does not hold first.
    if (removal != 0 &&
        parent.Open(HKEY_LOCAL_MACHINE, parts.parent, KEY_ALL_ACCESS))
      status = RegDeleteTreeW(parent.key, parts.name.c_str());
    RecordOutcome(removal, status == ERROR_SUCCESS, static_cast<DWORD>(status));
    done = status == ERROR_SUCCESS;
  }
  if (done && hasXml) {
    ConsolePrintW(TEXT("[*]Backuped task file, location is : %s\n"),
                  xmlBackup.c_str());
    long removal =
        RecordRemoval("file", xml.path, xmlBackup, FileSha256(xmlBackup));
    done = removal != 0 && DeleteExaminedEntry(xml.folder, xml.name, xml.file);
    RecordOutcome(removal, done, done ? ERROR_SUCCESS : GetLastError());
  } else if (hasXml) {
    SetFileAttributesW(xmlBackup.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(xmlBackup.c_str());
  }
  ConsolePrintW(done ? TEXT("Delete %s success\n") : TEXT("Delete %s fail\n"),
                entry.c_str());
  return done;
}
