// The restore: reads the record, finds the last scan run, and puts back each
// of its removals from its backup.
#include "app/restore.h"

#include "app/arguments.h"
#include "console/console.h"
#include "app/output.h"
#include "record/json.h"
#include "action/key_backup.h"
#include "record/record.h"
#include "action/quarantine.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// One removal of the run being undone, as its record lines tell it.
struct JournalledRemoval {
  long number = 0;
  std::string run;
  std::string kind;
  WString target;
  WString backup;
  long long pid = 0;
  WString name;
  std::string outcome; // "done", "failed", "not tried", or empty: not known
  // What an exact undo needs, where the record has it.
  WString absoluteTarget;
  std::string sha256;
  std::string security;
  long long attributes = -1;
  long long creationTime = -1, lastAccessTime = -1, lastWriteTime = -1;
  bool hasOfflineRoot = false, hasRegistryStore = false;
  WString offlineRoot, registryStore;
  std::vector<BYTE> left; // an autostart value: what its removal left in it
  // A file's named streams: how many the removal kept, and each as recorded.
  long long streamCount = -1;
  struct Stream {
    WString name, backup;
    std::string sha256;
  };
  std::vector<Stream> streams;
};

// One run of the record, in the order the record holds them.
struct JournalledRun {
  std::string id;
  std::string mode;
  WString started;
  WString workingDirectory;
  std::vector<JournalledRemoval> removals;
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

static long long NumberField(const JsonObject &object, const char *key) {
  const JsonValue *value = Field(object, key);
  return value != nullptr && value->kind == JsonValue::Number ? value->number
                                                              : -1;
}

// Every run of the record with its removals, in the order made. damaged
// receives the numbers of the lines that are not whole entries (a run that
// was stopped while it wrote one, or an edit): they are passed over.
static std::vector<JournalledRun>
ReadRuns(const std::vector<std::string> &lines, std::vector<size_t> *damaged) {
  std::vector<JournalledRun> runs;
  std::map<std::string, size_t> runIndex;
  std::map<std::pair<std::string, long>, std::pair<size_t, size_t>> byNumber;
  for (size_t i = 0; i < lines.size(); i++) {
    JsonObject object;
    if (!ParseJsonObject(lines[i], &object)) {
      if (lines[i].find_first_not_of(" \t\r") != std::string::npos)
        damaged->push_back(i + 1);
      continue;
    }
    std::string run = Narrow(TextField(object, "run"));
    std::string event = Narrow(TextField(object, "event"));
    if (event == "start") {
      runIndex[run] = runs.size();
      JournalledRun entry;
      entry.id = run;
      entry.mode = Narrow(TextField(object, "mode"));
      entry.started = TextField(object, "time");
      runs.push_back(entry);
      continue;
    }
    auto found = runIndex.find(run);
    if (found == runIndex.end())
      continue;
    JournalledRun &owner = runs[found->second];
    if (event == "config") {
      owner.workingDirectory = TextField(object, "workingDirectory");
      continue;
    }
    const JsonValue *number = Field(object, "removal");
    if (number == nullptr || number->kind != JsonValue::Number)
      continue;
    auto key = std::make_pair(run, static_cast<long>(number->number));
    if (event == "removal") {
      JournalledRemoval removal;
      removal.number = static_cast<long>(number->number);
      removal.run = run;
      removal.kind = Narrow(TextField(object, "kind"));
      removal.target = TextField(object, "target");
      removal.backup = TextField(object, "backup");
      removal.name = TextField(object, "name");
      removal.outcome = Narrow(TextField(object, "outcome"));
      removal.left = FromHex(Narrow(TextField(object, "left")));
      removal.pid = NumberField(object, "pid");
      if (removal.kind == "process")
        removal.target = TextField(object, "executable");
      removal.absoluteTarget = TextField(object, "absoluteTarget");
      removal.sha256 = Narrow(TextField(object, "sha256"));
      removal.security = Narrow(TextField(object, "security"));
      removal.attributes = NumberField(object, "attributes");
      removal.creationTime = NumberField(object, "creationTime");
      removal.lastAccessTime = NumberField(object, "lastAccessTime");
      removal.lastWriteTime = NumberField(object, "lastWriteTime");
      removal.hasOfflineRoot = Field(object, "offlineRoot") != nullptr;
      removal.offlineRoot = TextField(object, "offlineRoot");
      removal.hasRegistryStore = Field(object, "registryStore") != nullptr;
      removal.registryStore = TextField(object, "registryStore");
      removal.streamCount = NumberField(object, "streams");
      byNumber[key] = std::make_pair(found->second, owner.removals.size());
      owner.removals.push_back(removal);
    } else if (event == "stream") {
      auto at = byNumber.find(key);
      if (at != byNumber.end()) {
        JournalledRemoval::Stream stream;
        stream.name = TextField(object, "name");
        stream.backup = TextField(object, "backup");
        stream.sha256 = Narrow(TextField(object, "sha256"));
        runs[at->second.first].removals[at->second.second].streams.push_back(
            stream);
      }
    } else if (event == "outcome") {
      auto at = byNumber.find(key);
      if (at != byNumber.end())
        runs[at->second.first].removals[at->second.second].outcome =
            Narrow(TextField(object, "outcome"));
    }
  }
  return runs;
}

// Whether a removal took something away that a restore can put back (or
// may have: an outcome the record never got).
static bool Removed(const JournalledRemoval &removal) {
  return removal.outcome != "failed" && removal.outcome != "not tried";
}

static bool RemovedSomething(const JournalledRun &run) {
  if (run.mode != "scan" && run.mode != "apply")
    return false;
  for (const JournalledRemoval &removal : run.removals) {
    if (Removed(removal) && removal.kind != "process")
      return true;
  }
  return false;
}

static bool Exists(const WString &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

static bool IsAbsolute(const WString &path) {
  if (path.size() >= 1 && (path[0] == '\\' || path[0] == '/'))
    return true;
  return path.size() >= 3 && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

static FILETIME FileTimeFrom(long long value) {
  FILETIME time;
  time.dwLowDateTime =
      static_cast<DWORD>(static_cast<unsigned long long>(value));
  time.dwHighDateTime =
      static_cast<DWORD>(static_cast<unsigned long long>(value) >> 32);
  return time;
}

// The attributes a file keeps that a copy can be given again.
static const DWORD KeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE;

// Gives the copy what the removed file had: its attributes, its owner and
// access, and last its times (every change before would touch them). A part
// that cannot be set is said; the content is back either way.
static void PutBackMetadata(HANDLE copy, const WString &path,
                            const JournalledRemoval &removal) {
  if (removal.attributes > 0 && (removal.attributes & KeptAttributes) != 0)
    SetFileAttributesW(path.c_str(),
                       static_cast<DWORD>(removal.attributes) & KeptAttributes);
  if (!removal.security.empty() && !ApplyFileSecurity(copy, removal.security)) {
    PrintErrorCode(GetLastError());
    ConsolePrintW(TEXT("[!]Restored without its owner and access:%s\n"),
                  path.c_str());
  }
  if (removal.lastWriteTime >= 0) {
    FILETIME creation = FileTimeFrom(removal.creationTime);
    FILETIME access = FileTimeFrom(removal.lastAccessTime);
    FILETIME write = FileTimeFrom(removal.lastWriteTime);
    SetFileTime(copy, removal.creationTime >= 0 ? &creation : nullptr,
                removal.lastAccessTime >= 0 ? &access : nullptr, &write);
  }
}

// Writes the whole of a backup into an open file. Returns 0 or the error
// code of the failing read or write.
static DWORD WriteBackupInto(const WString &backup, HANDLE into) {
  DWORD error = ERROR_SUCCESS;
  bool read = ReadFileChunks(
      backup, FILE_SHARE_READ, [&](const char *bytes, DWORD count) {
        DWORD written = 0;
        if (error == ERROR_SUCCESS &&
            (!WriteFile(into, bytes, count, &written, nullptr) ||
             written != count))
          error = GetLastError() != ERROR_SUCCESS ? GetLastError()
                                                  : ERROR_DISK_FULL;
      });
  if (!read && error == ERROR_SUCCESS)
    error = GetLastError();
  return error;
}

// Writes one kept stream back into the copy, as a new stream of that file.
static DWORD CopyStreamBack(const WString &backup, HANDLE copy,
                            const WString &name) {
  HANDLE stream = OpenFileStream(copy, name, true);
  if (stream == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD error = WriteBackupInto(backup, stream);
  if (error == ERROR_SUCCESS && !FlushFileBuffers(stream))
    error = GetLastError();
  CloseHandle(stream);
  return error;
}

// Copies the backup to the original path, never over anything and never
// through a folder that has become a link since the run, and puts the copy
// on stable storage with the file's own attributes, owner, access and times.
// Returns 0 or the error code; a copy that could not be completed is not
// left behind.
static DWORD CopyBack(const WString &backup, const WString &target,
                      const JournalledRemoval &removal) {
  HANDLE copy = CreateFileOnRealFolders(target.c_str());
  if (copy == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD error = WriteBackupInto(backup, copy);
  for (size_t i = 0; error == ERROR_SUCCESS && i < removal.streams.size(); i++)
    error = CopyStreamBack(removal.streams[i].backup, copy,
                           removal.streams[i].name);
  if (error == ERROR_SUCCESS && !FlushFileBuffers(copy))
    error = GetLastError();
  if (error != ERROR_SUCCESS)
    DeleteExaminedFile(target, copy);
  else
    PutBackMetadata(copy, target, removal);
  CloseHandle(copy);
  return error;
}

static void RecordRestore(const JournalledRemoval &removal, const char *outcome,
                          DWORD error) {
  RecordEntry entry = NewEntry("restore");
  AddNumber(entry, "removal", removal.number);
  if (!removal.run.empty())
    AddNarrow(entry, "ofRun", removal.run);
  AddNarrow(entry, "kind", removal.kind);
  AddText(entry, "target", removal.target);
  AddText(entry, "backup", removal.backup);
  AddNarrow(entry, "outcome", outcome);
  if (error != ERROR_SUCCESS)
    AddNumber(entry, "error", error);
  WriteEntry(entry);
}

// A key path as the record names it, relative to HKEY_LOCAL_MACHINE.
static WString RelativeKeyPath(const WString &target) {
  const WString root = TEXT("HKEY_LOCAL_MACHINE\\");
  return target.compare(0, root.size(), root) == 0 ? target.substr(root.size())
                                                   : target;
}

// Whether the backup is one that this folder's run made: a file right inside
// the backup folder whose SHA-256 is the one recorded when it was made. A
// record that names anything else (a file elsewhere, one changed since) is
// not what drel removed, and nothing is put back from it.
static bool BackupAsRecorded(const WString &backup, const std::string &sha256) {
  const WString folder = BackupDirectory + TEXT("\\");
  if (folder.size() <= 1 || backup.size() <= folder.size() ||
      backup.compare(0, folder.size(), folder) != 0)
    return false;
  WString name = backup.substr(folder.size());
  if (name.find_first_of(TEXT("\\/")) != WString::npos || name == TEXT(".") ||
      name == TEXT(".."))
    return false;
  return !sha256.empty() && FileSha256(backup) == sha256;
}

static bool RefuseUnrecordedBackup(const JournalledRemoval &removal) {
  if (BackupAsRecorded(removal.backup, removal.sha256))
    return false;
  ConsolePrintW(
      TEXT("[!]Not restored, its backup is not the one recorded:%s -> %s\n"),
      removal.backup.c_str(), removal.target.c_str());
  RecordRestore(removal, "backup not as recorded", ERROR_INVALID_DATA);
  return true;
}

// The kept streams of a file are checked before anything is written: each
// as recorded, and as many as its removal kept. A stream's backup that does
// not match is refused as the file's own would be.
static bool RefuseUnrecordedStreams(const JournalledRemoval &removal) {
  size_t expected =
      removal.streamCount > 0 ? static_cast<size_t>(removal.streamCount) : 0;
  const WString *wrong = nullptr;
  for (const JournalledRemoval::Stream &stream : removal.streams) {
    if (stream.name.empty() ||
        !BackupAsRecorded(stream.backup, stream.sha256)) {
      wrong = &stream.backup;
      break;
    }
  }
  if (wrong == nullptr && removal.streams.size() == expected)
    return false;
  ConsolePrintW(TEXT("[!]Not restored, a backup of its streams is not the one "
                     "recorded:%s -> %s\n"),
                wrong != nullptr ? wrong->c_str() : removal.backup.c_str(),
                removal.target.c_str());
  RecordRestore(removal, "stream backup not as recorded", ERROR_INVALID_DATA);
  return true;
}

// Puts one removed service key back from its .reg backup.
static bool RestoreServiceKey(const JournalledRemoval &removal) {
  // Another store is another machine's registry, or none: the key would go
  // where it never was.
  if (removal.hasRegistryStore &&
      removal.registryStore != RegistryStoreName()) {
    ConsolePrintW(TEXT("[!]Not restored, it was removed from another registry "
                       "store (%s):%s\n"),
                  removal.registryStore.empty() ? TEXT("the machine's own")
                                                : removal.registryStore.c_str(),
                  removal.target.c_str());
    RecordRestore(removal, "another registry store", ERROR_INVALID_PARAMETER);
    return false;
  }
  if (Exists(removal.backup) && RefuseUnrecordedBackup(removal))
    return false;
  if (!Exists(removal.backup)) {
    ConsolePrintW(TEXT("[!]Not restored, its backup is missing:%s -> %s\n"),
                  removal.backup.c_str(), removal.target.c_str());
    RecordRestore(removal, "backup missing", ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Back already, exactly as the backup holds it: an earlier restore.
  std::string now = ServiceKeyDigest(RelativeKeyPath(removal.target));
  if (!now.empty() && now == FileSha256(removal.backup)) {
    ConsolePrintW(TEXT("[*]Already restored:%s\n"), removal.target.c_str());
    RecordRestore(removal, "already restored", ERROR_SUCCESS);
    return true;
  }
  DWORD error = ImportKeyBackup(removal.backup);
  RecordRestore(removal,
                error == ERROR_SUCCESS          ? "restored"
                : error == ERROR_ALREADY_EXISTS ? "target exists"
                                                : "failed",
                error);
  return error == ERROR_SUCCESS;
}

// Where a removed file goes back: the absolute path the run recorded, or,
// for a record without one, the path as the walk built it, which is only
// good from the run's own working directory. Empty, after saying why, when
// this restore runs in another setting than the run did.
static WString Destination(const JournalledRemoval &removal,
                           const JournalledRun &run) {
  if (removal.hasOfflineRoot && removal.offlineRoot != OfflineVolume()) {
    ConsolePrintW(TEXT("[!]Not restored, it was removed from another volume "
                       "(offline root %s, now %s):%s\n"),
                  removal.offlineRoot.empty() ? TEXT("none")
                                              : removal.offlineRoot.c_str(),
                  OfflineVolume().empty() ? TEXT("none")
                                          : OfflineVolume().c_str(),
                  removal.target.c_str());
    RecordRestore(removal, "another volume", ERROR_INVALID_PARAMETER);
    return WString();
  }
  if (!removal.absoluteTarget.empty())
    return removal.absoluteTarget;
  if (!IsAbsolute(removal.target) && !run.workingDirectory.empty() &&
      run.workingDirectory != CurrentDirectory()) {
    ConsolePrintW(TEXT("[!]Not restored, its path is relative to another "
                       "working directory (%s):%s\n"),
                  run.workingDirectory.c_str(), removal.target.c_str());
    RecordRestore(removal, "another working directory",
                  ERROR_INVALID_PARAMETER);
    return WString();
  }
  return removal.target;
}

// Puts one removed or changed autostart value back from its backup.
static bool RestoreAutostartValue(const JournalledRemoval &removal) {
  if (!Exists(removal.backup)) {
    ConsolePrintW(TEXT("[!]Not restored, its backup is missing:%s -> %s\n"),
                  removal.backup.c_str(), removal.target.c_str());
    RecordRestore(removal, "backup missing", ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (RefuseUnrecordedBackup(removal))
    return false;
  std::string outcome;
  DWORD error = ImportValueBackup(removal.backup, removal.left, &outcome);
  if (error == ERROR_SUCCESS && outcome == "still in place")
    ConsolePrintW(TEXT("[*]Still in place, nothing to restore:%s\n"),
                  removal.target.c_str());
  else if (error == ERROR_SUCCESS)
    ConsolePrintW(TEXT("[+]Restored %s\n"), removal.target.c_str());
  else if (error == ERROR_ALREADY_EXISTS)
    ConsolePrintW(
        TEXT("[!]Not restored, the value holds something else now:%s\n"),
        removal.target.c_str());
  else {
    PrintErrorCode(error);
    ConsolePrintW(TEXT("[!]Not restored:%s\n"), removal.target.c_str());
  }
  RecordRestore(removal, outcome.c_str(), error);
  return error == ERROR_SUCCESS;
}

// Puts one removed file back. False when it could not be.
static bool RestoreFile(const JournalledRemoval &removal,
                        const JournalledRun &run) {
  WString target = Destination(removal, run);
  if (target.empty())
    return false;
  // Said as the run said it; put back at the absolute path it recorded.
  const WString &shown = removal.target;
  bool known = removal.outcome == "done";
  if (Exists(target)) {
    // Back already with the very content removed: an earlier restore, or
    // the responder's own copy.
    if (!removal.sha256.empty() && FileSha256(target) == removal.sha256) {
      ConsolePrintW(TEXT("[*]Already restored:%s\n"), shown.c_str());
      RecordRestore(removal, "already restored", ERROR_SUCCESS);
      return true;
    }
    // A removal whose outcome the record never got may not have happened.
    if (!known) {
      ConsolePrintW(TEXT("[*]Still in place, nothing to restore:%s\n"),
                    shown.c_str());
      RecordRestore(removal, "still in place", ERROR_SUCCESS);
      return true;
    }
    ConsolePrintW(TEXT("[!]Not restored, a file is there now:%s\n"),
                  shown.c_str());
    RecordRestore(removal, "target exists", ERROR_FILE_EXISTS);
    return false;
  }
  if (!Exists(removal.backup)) {
    ConsolePrintW(TEXT("[!]Not restored, its backup is missing:%s -> %s\n"),
                  removal.backup.c_str(), shown.c_str());
    RecordRestore(removal, "backup missing", ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (RefuseUnrecordedBackup(removal) || RefuseUnrecordedStreams(removal))
    return false;
  DWORD error = CopyBack(removal.backup, target, removal);
  if (error == ERROR_STOPPED_ON_SYMLINK) {
    ConsolePrintW(
        TEXT("[!]Not restored, a folder on its way is a link now:%s\n"),
        shown.c_str());
    RecordRestore(removal, "link on the way", error);
    return false;
  }
  if (error == ERROR_FILE_EXISTS) {
    ConsolePrintW(TEXT("[!]Not restored, a file is there now:%s\n"),
                  shown.c_str());
    RecordRestore(removal, "target exists", error);
    return false;
  }
  if (error != ERROR_SUCCESS) {
    PrintErrorCode(error);
    ConsolePrintW(TEXT("[!]Not restored:%s\n"), shown.c_str());
    RecordRestore(removal, "failed", error);
    return false;
  }
  ConsolePrintW(TEXT("[+]Restored %s\n"), shown.c_str());
  RecordRestore(removal, "restored", ERROR_SUCCESS);
  return true;
}

// drel --restore FILE.reg: the one key backup, imported.
static int RestoreOneKeyBackup(const WString &file) {
  WString folder = BackupDirectory;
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

// drel --restore --list: every run of the record, with its removals.
static int ListRuns(const std::vector<JournalledRun> &runs) {
  for (const JournalledRun &run : runs) {
    ConsolePrintW(TEXT("[*]Run %s, %s, started %s: %lu removals\n"),
                  AsciiToWide(run.id).c_str(), AsciiToWide(run.mode).c_str(),
                  run.started.c_str(),
                  static_cast<unsigned long>(run.removals.size()));
    for (const JournalledRemoval &removal : run.removals)
      ConsolePrintW(
          TEXT("    %ld %s %s (%s)\n"), removal.number,
          AsciiToWide(removal.kind).c_str(),
          removal.absoluteTarget.empty() ? removal.target.c_str()
                                         : removal.absoluteTarget.c_str(),
          removal.outcome.empty() ? TEXT("outcome not recorded")
                                  : AsciiToWide(removal.outcome).c_str());
  }
  return 0;
}

static bool AllDigits(const WString &text) {
  if (text.empty())
    return false;
  for (WCHAR unit : text) {
    if (unit < '0' || unit > '9')
      return false;
  }
  return true;
}

// What --restore is aimed at: a whole run, or one removal of it.
struct RestoreAim {
  const JournalledRun *run = nullptr;
  long removal = 0; // 0: every removal of the run
};

// Finds what the argument names: a run id; a removal's number (of the last
// run that removed something), or RUN:NUMBER; or a removal's target (its
// latest removal). False, after saying so, when it names nothing.
static bool Aim(const std::vector<JournalledRun> &runs, const WString &what,
                RestoreAim *aim) {
  const JournalledRun *lastRemoving = nullptr;
  for (const JournalledRun &run : runs) {
    if (RemovedSomething(run))
      lastRemoving = &run;
  }
  if (what.empty()) {
    if (lastRemoving == nullptr) {
      ConsolePrintA("[!]No run of the record removed anything to restore\n");
      return false;
    }
    aim->run = lastRemoving;
    return true;
  }
  std::string narrow = Narrow(what);
  for (const JournalledRun &run : runs) {
    if (run.id == narrow) {
      aim->run = &run;
      return true;
    }
  }
  size_t colon = what.rfind(':');
  WString runPart = colon == WString::npos ? WString() : what.substr(0, colon);
  WString numberPart = colon == WString::npos ? what : what.substr(colon + 1);
  if (AllDigits(numberPart) && numberPart.size() < 10) {
    long number = std::stol(Narrow(numberPart));
    const JournalledRun *in = lastRemoving;
    if (!runPart.empty()) {
      in = nullptr;
      for (const JournalledRun &run : runs) {
        if (run.id == Narrow(runPart))
          in = &run;
      }
    }
    if (in != nullptr) {
      for (const JournalledRemoval &removal : in->removals) {
        if (removal.number == number) {
          aim->run = in;
          aim->removal = number;
          return true;
        }
      }
    }
  }
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    for (const JournalledRemoval &removal : run->removals) {
      if (removal.kind != "process" &&
          (removal.target == what || removal.absoluteTarget == what)) {
        aim->run = &*run;
        aim->removal = removal.number;
        return true;
      }
    }
  }
  ConsolePrintW(TEXT("[!]No run or removal of the record is named so:%s\n"),
                what.c_str());
  return false;
}

int RunRestore() {
  WString folder = BackupDirectory;
  BeginRecord("restore");
  if (!Options.restoreFile.empty())
    return RestoreOneKeyBackup(Options.restoreFile);
  // A record is believed only in a folder that is drel's own: one that
  // others can write could hold a forged record naming any target.
  DWORD refused = MakeOwnFolder(folder.c_str(), FALSE);
  if (refused == ERROR_STOPPED_ON_SYMLINK || refused == ERROR_INVALID_OWNER ||
      refused == ERROR_DIRECTORY) {
    PrintErrorCode(refused);
    ConsolePrintW(
        TEXT("[!]Run record refused, the backup folder is not drel's own:%s\n"),
        folder.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  if (!ReadRecordLines(folder, &lines)) {
    PrintErrorCode(GetLastError());
    ConsolePrintW(TEXT("[!]No run record to restore from:%s\\%s\n"),
                  folder.c_str(), RecordFileName);
    return 1;
  }
  std::vector<size_t> damaged;
  std::vector<JournalledRun> runs = ReadRuns(lines, &damaged);
  for (size_t line : damaged)
    ConsolePrintA("[!]Record line %lu is not a whole entry (cut short?), "
                  "passed over\n",
                  static_cast<unsigned long>(line));
  if (Options.restoreList)
    return ListRuns(runs);
  RestoreAim aim;
  if (!Aim(runs, Options.restoreWhat, &aim))
    return 1;
  DWORD error = OpenRecord(folder);
  if (error != ERROR_SUCCESS) {
    PrintErrorCode(error);
    ConsolePrintW(TEXT("[!]Run record could not be written:%s\\%s\n"),
                  folder.c_str(), RecordFileName);
  }
  ConsolePrintA("[Restore]\n");
  ConsolePrintW(TEXT("[*]Restoring run %s (%s, started %s)\n"),
                AsciiToWide(aim.run->id).c_str(),
                AsciiToWide(aim.run->mode).c_str(), aim.run->started.c_str());
  unsigned long restored = 0, failed = 0;
  for (const JournalledRemoval &removal : aim.run->removals) {
    if (aim.removal != 0 && removal.number != aim.removal)
      continue;
    // What was not removed is still where it was.
    if (!Removed(removal))
      continue;
    if (removal.kind == "process") {
      ConsolePrintW(
          TEXT("[*]Terminated, not restartable by drel: pid %d, %s, %s\n"),
          static_cast<int>(removal.pid), removal.name.c_str(),
          removal.target.c_str());
      continue;
    }
    bool done = false;
    if (removal.kind == "file")
      done = RestoreFile(removal, *aim.run);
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
  int exitCode = failed > 0 || !damaged.empty() ? ExitRemovalFailed : 0;
  RecordEnd(exitCode);
  CloseRecord();
  return exitCode;
}
