// The restore: reads the record, finds the last scan run, and puts back each
// of its removals from its backup.
#include "record/restore.h"

#include "app/arguments.h"
#include "app/console.h"
#include "app/run.h"
#include "record/json.h"
#include "record/key_backup.h"
#include "record/record.h"
#include "scan/quarantine.h"

#include <map>
#include <vector>

// One removal of the run being undone, as its record lines tell it.
struct JournalledRemoval {
  long number = 0;
  std::string kind;
  WString target;
  WString backup;
  long long pid = 0;
  WString name;
  std::string outcome; // "done", "failed", "not tried", or empty: not known
  std::vector<BYTE> left; // an autostart value: what its removal left in it
};

static std::vector<BYTE> FromHex(const std::string &hex) {
  std::vector<BYTE> bytes;
  auto digit = [](char c) {
    return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<BYTE>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  return bytes;
}

static std::string Narrow(const WString &text) {
  return std::string(text.begin(), text.end());
}

static const JsonValue *Field(const JsonObject &object, const char *key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

static WString TextField(const JsonObject &object, const char *key) {
  const JsonValue *value = Field(object, key);
  return value != nullptr && value->kind == JsonValue::String ? value->text
                                                              : WString();
}

// The removals of the last scan run in the record, in the order made.
static std::vector<JournalledRemoval>
LastRunRemovals(const std::vector<std::string> &lines) {
  std::vector<JsonObject> entries;
  std::string lastRun;
  for (const std::string &line : lines) {
    JsonObject object;
    // A line cut short by a run that was stopped is passed over.
    if (!ParseJsonObject(line, &object))
      continue;
    if (Narrow(TextField(object, "event")) == "start" &&
        Narrow(TextField(object, "mode")) == "scan")
      lastRun = Narrow(TextField(object, "run"));
    entries.push_back(object);
  }
  std::vector<JournalledRemoval> removals;
  std::map<long, size_t> byNumber;
  for (const JsonObject &object : entries) {
    if (Narrow(TextField(object, "run")) != lastRun)
      continue;
    std::string event = Narrow(TextField(object, "event"));
    const JsonValue *number = Field(object, "removal");
    if (number == nullptr || number->kind != JsonValue::Number)
      continue;
    if (event == "removal") {
      JournalledRemoval removal;
      removal.number = static_cast<long>(number->number);
      removal.kind = Narrow(TextField(object, "kind"));
      removal.target = TextField(object, "target");
      removal.backup = TextField(object, "backup");
      removal.name = TextField(object, "name");
      removal.outcome = Narrow(TextField(object, "outcome"));
      removal.left = FromHex(Narrow(TextField(object, "left")));
      const JsonValue *pid = Field(object, "pid");
      if (pid != nullptr && pid->kind == JsonValue::Number)
        removal.pid = pid->number;
      if (removal.kind == "process")
        removal.target = TextField(object, "executable");
      byNumber[removal.number] = removals.size();
      removals.push_back(removal);
    } else if (event == "outcome") {
      auto found = byNumber.find(static_cast<long>(number->number));
      if (found != byNumber.end())
        removals[found->second].outcome = Narrow(TextField(object, "outcome"));
    }
  }
  return removals;
}

static bool Exists(const WString &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Copies the backup to the original path, never over anything and never
// through a folder that has become a link since the run, and puts the copy
// on stable storage. Returns 0 or the error code; a copy that could not be
// completed is not left behind.
static DWORD CopyBack(const WString &backup, const WString &target) {
  HANDLE copy = CreateFileOnRealFolders(target.c_str());
  if (copy == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD error = ERROR_SUCCESS;
  bool read = ReadFileChunks(backup, FILE_SHARE_READ,
                             [&](const char *bytes, DWORD count) {
                               DWORD written = 0;
                               if (error == ERROR_SUCCESS &&
                                   (!WriteFile(copy, bytes, count, &written,
                                               nullptr) ||
                                    written != count))
                                 error = GetLastError() != ERROR_SUCCESS
                                             ? GetLastError()
                                             : ERROR_DISK_FULL;
                             });
  if (!read && error == ERROR_SUCCESS)
    error = GetLastError();
  if (error == ERROR_SUCCESS && !FlushFileBuffers(copy))
    error = GetLastError();
  if (error != ERROR_SUCCESS)
    DeleteExaminedFile(target, copy);
  CloseHandle(copy);
  return error;
}

static void RecordRestore(const JournalledRemoval &removal, const char *outcome,
                          DWORD error) {
  RecordEntry entry = NewEntry("restore");
  AddNumber(entry, "removal", removal.number);
  AddNarrow(entry, "kind", removal.kind);
  AddText(entry, "target", removal.target);
  AddText(entry, "backup", removal.backup);
  AddNarrow(entry, "outcome", outcome);
  if (error != ERROR_SUCCESS)
    AddNumber(entry, "error", error);
  WriteEntry(entry);
}

// Puts one removed service key back from its .reg backup.
static bool RestoreServiceKey(const JournalledRemoval &removal) {
  if (!Exists(removal.backup)) {
    ConsolePrintW(TEXT("[!]Not restored, its backup is missing:%s -> %s\n"),
                  removal.backup.c_str(), removal.target.c_str());
    RecordRestore(removal, "backup missing", ERROR_FILE_NOT_FOUND);
    return false;
  }
  DWORD error = ImportKeyBackup(removal.backup);
  RecordRestore(removal,
                error == ERROR_SUCCESS          ? "restored"
                : error == ERROR_ALREADY_EXISTS ? "target exists"
                                                : "failed",
                error);
  return error == ERROR_SUCCESS;
}

// Puts one removed or changed autostart value back from its backup.
static bool RestoreAutostartValue(const JournalledRemoval &removal) {
  if (!Exists(removal.backup)) {
    ConsolePrintW(TEXT("[!]Not restored, its backup is missing:%s -> %s\n"),
                  removal.backup.c_str(), removal.target.c_str());
    RecordRestore(removal, "backup missing", ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::string outcome;
  DWORD error = ImportValueBackup(removal.backup, removal.left, &outcome);
  if (error == ERROR_SUCCESS && outcome == "still in place")
    ConsolePrintW(TEXT("[*]Still in place, nothing to restore:%s\n"),
                  removal.target.c_str());
  else if (error == ERROR_SUCCESS)
    ConsolePrintW(TEXT("[+]Restored %s\n"), removal.target.c_str());
  else if (error == ERROR_ALREADY_EXISTS)
    ConsolePrintW(TEXT("[!]Not restored, the value holds something else now:%s\n"),
                  removal.target.c_str());
  else {
    PrintErrorCode(error);
    ConsolePrintW(TEXT("[!]Not restored:%s\n"), removal.target.c_str());
  }
  RecordRestore(removal, outcome.c_str(), error);
  return error == ERROR_SUCCESS;
}

// Puts one removed file back. False when it could not be.
static bool RestoreFile(const JournalledRemoval &removal) {
  bool known = removal.outcome == "done";
  if (Exists(removal.target)) {
    // A removal whose outcome the record never got may not have happened.
    if (!known) {
      ConsolePrintW(TEXT("[*]Still in place, nothing to restore:%s\n"),
                    removal.target.c_str());
      RecordRestore(removal, "still in place", ERROR_SUCCESS);
      return true;
    }
    ConsolePrintW(TEXT("[!]Not restored, a file is there now:%s\n"),
                  removal.target.c_str());
    RecordRestore(removal, "target exists", ERROR_FILE_EXISTS);
    return false;
  }
  if (!Exists(removal.backup)) {
    ConsolePrintW(TEXT("[!]Not restored, its backup is missing:%s -> %s\n"),
                  removal.backup.c_str(), removal.target.c_str());
    RecordRestore(removal, "backup missing", ERROR_FILE_NOT_FOUND);
    return false;
  }
  DWORD error = CopyBack(removal.backup, removal.target);
  if (error == ERROR_STOPPED_ON_SYMLINK) {
    ConsolePrintW(TEXT("[!]Not restored, a folder on its way is a link now:%s\n"),
                  removal.target.c_str());
    RecordRestore(removal, "link on the way", error);
    return false;
  }
  if (error == ERROR_FILE_EXISTS) {
    ConsolePrintW(TEXT("[!]Not restored, a file is there now:%s\n"),
                  removal.target.c_str());
    RecordRestore(removal, "target exists", error);
    return false;
  }
  if (error != ERROR_SUCCESS) {
    PrintErrorCode(error);
    ConsolePrintW(TEXT("[!]Not restored:%s\n"), removal.target.c_str());
    RecordRestore(removal, "failed", error);
    return false;
  }
  ConsolePrintW(TEXT("[+]Restored %s\n"), removal.target.c_str());
  RecordRestore(removal, "restored", ERROR_SUCCESS);
  return true;
}

// drel --restore FILE.reg: the one key backup, imported.
static int RestoreOneKeyBackup(const WString &file) {
  WString folder = BackupFolder();
  if (OpenRecord(folder) != ERROR_SUCCESS)
    ConsolePrintW(TEXT("[!]Run record could not be written:%s\\%s\n"),
                  folder.c_str(), RecordFileName);
  JournalledRemoval removal;
  removal.kind = "service";
  removal.backup = file;
  DWORD error = ImportKeyBackup(file);
  RecordRestore(removal, error == ERROR_SUCCESS ? "restored" : "failed", error);
  int exitCode = error == ERROR_SUCCESS ? 0 : ExitRemovalFailed;
  RecordEnd(exitCode);
  CloseRecord();
  return exitCode;
}

int RunRestore() {
  WString folder = BackupFolder();
  BeginRecord("restore");
  if (!Options.restoreFile.empty())
    return RestoreOneKeyBackup(Options.restoreFile);
  std::vector<std::string> lines;
  if (!ReadRecordLines(folder, &lines)) {
    PrintErrorCode(GetLastError());
    ConsolePrintW(TEXT("[!]No run record to restore from:%s\\%s\n"),
                  folder.c_str(), RecordFileName);
    return 1;
  }
  std::vector<JournalledRemoval> removals = LastRunRemovals(lines);
  DWORD error = OpenRecord(folder);
  if (error != ERROR_SUCCESS) {
    PrintErrorCode(error);
    ConsolePrintW(TEXT("[!]Run record could not be written:%s\\%s\n"),
                  folder.c_str(), RecordFileName);
  }
  ConsolePrintA("[Restore]\n");
  unsigned long restored = 0, failed = 0;
  for (const JournalledRemoval &removal : removals) {
    // What was not removed is still where it was.
    if (removal.outcome == "failed" || removal.outcome == "not tried")
      continue;
    if (removal.kind == "process") {
      ConsolePrintW(TEXT("[*]Terminated, not restartable by drel: pid %d, %s, %s\n"),
                    static_cast<int>(removal.pid), removal.name.c_str(),
                    removal.target.c_str());
      continue;
    }
    bool done = false;
    if (removal.kind == "file")
      done = RestoreFile(removal);
    else if (removal.kind == "autostart")
      done = RestoreAutostartValue(removal);
    else
      done = RestoreServiceKey(removal);
    if (done)
      restored++;
    else
      failed++;
  }
  ConsolePrintA("[*]Restore finished: %lu put back, %lu not\n", restored,
                failed);
  int exitCode = failed > 0 ? ExitRemovalFailed : 0;
  RecordEnd(exitCode);
  CloseRecord();
  return exitCode;
}
