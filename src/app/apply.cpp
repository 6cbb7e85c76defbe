// Applying a plan: the reviewed detections of a detect-only run, removed
// one by one, each only while it is still exactly what was detected.
#include "app/apply.h"

#include "action/actions.h"
#include "app/arguments.h"
#include "console/console.h"
#include "app/output.h"
#include "record/json.h"
#include "action/key_backup.h"
#include "record/record.h"
#include "scan/file_scan.h"
#include "scan/process_scan.h"
#include "action/quarantine.h"
#include "scan/service_key.h"
#include "scan/service_scan.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

// One detection of the plan, as its line tells it.
struct PlanItem {
  size_t line = 0; // in the plan file, from 1
  std::string run;
  std::string kind; // "file", "service" or "process"
  WString host;
  WString target;     // a file's absolute path, a service's key
  WString shown;      // the path as the scan printed it
  std::string sha256; // a file's content, a service's tree
  long long size = -1, volume = -1;
  std::string fileId;
  WString registryStore;
  long long pid = -1, startTime = -1; // a process
};

static std::string Narrow(const WString &text) {
  return std::string(text.begin(), text.end());
}

static WString TextField(const JsonObject &object, const char *key) {
  auto found = object.find(key);
  return found != object.end() && found->second.kind == JsonValue::String
             ? found->second.text
             : WString();
}

static long long NumberField(const JsonObject &object, const char *key) {
  auto found = object.find(key);
  return found != object.end() && found->second.kind == JsonValue::Number
             ? found->second.number
             : -1;
}

static bool HasField(const JsonObject &object, const char *key) {
  return object.find(key) != object.end();
}

// Splits a whole file into its lines, without their line ends.
static std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

static void Refuse(const char *what) {
  ConsolePrintA("[!]The plan is refused, nothing is removed: %s\n", what);
}

static void RefuseAt(size_t line, const char *what) {
  char text[512];
  std::snprintf(text, sizeof text, "line %lu %s",
                static_cast<unsigned long>(line), what);
  Refuse(text);
}

// Reads the plan's detections. False, with the reason said, when the plan
// must be refused as a whole.
static bool ReadPlan(const WString &file, std::vector<PlanItem> *items) {
  std::string text;
  if (!ReadWholeFile(file, &text)) {
    PrintErrorCode(GetLastError());
    ConsolePrintW(TEXT("[!]The plan cannot be read:%s\n"), file.c_str());
    return false;
  }
  std::vector<std::string> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &line = lines[i];
    if (line.find_first_not_of(" \t") == std::string::npos)
      continue;
    JsonObject object;
    // A line that is not a whole entry may be one cut in two by an edit:
    // what it was meant to say cannot be told.
    if (!ParseJsonObject(line, &object)) {
      RefuseAt(i + 1, "is not an entry of a run's record (not JSON, or cut "
                      "short)");
      return false;
    }
    if (Narrow(TextField(object, "event")) != "detection")
      continue;
    PlanItem item;
    item.line = i + 1;
    item.run = Narrow(TextField(object, "run"));
    item.kind = Narrow(TextField(object, "kind"));
    // What a plan cannot name exactly (an autostart entry) is left out, said,
    // and never removed.
    if (item.kind != "file" && item.kind != "service" &&
        item.kind != "process") {
      ConsolePrintA("[!]Plan line %lu is a detection a plan does not remove "
                    "(%s): left out\n",
                    static_cast<unsigned long>(i + 1), item.kind.c_str());
      continue;
    }
    item.host = TextField(object, "host");
    if (item.kind == "file") {
      item.target = TextField(object, "absolutePath");
      item.shown = TextField(object, "path");
      item.sha256 = Narrow(TextField(object, "sha256"));
      item.size = NumberField(object, "size");
      item.volume = NumberField(object, "volume");
      item.fileId = Narrow(TextField(object, "fileId"));
    } else if (item.kind == "service") {
      item.target = TextField(object, "key");
      item.shown = item.target;
      item.sha256 = Narrow(TextField(object, "treeSha256"));
      item.registryStore = TextField(object, "registryStore");
      if (!HasField(object, "registryStore"))
        item.sha256.clear();
    } else if (item.kind == "process") {
      item.target = TextField(object, "executable");
      item.shown = TextField(object, "name");
      item.sha256 = Narrow(TextField(object, "executableSha256"));
      item.pid = NumberField(object, "pid");
      item.startTime = NumberField(object, "startTime");
      if (item.startTime < 0)
        item.sha256.clear();
    }
    items->push_back(item);
  }
  if (items->empty()) {
    Refuse("it lists no detection");
    return false;
  }
  return true;
}

// The run ids that the record of the output folder holds.
static bool RecordedRuns(std::set<std::string> *runs) {
  std::vector<std::string> lines;
  if (!ReadRecordLines(BackupDirectory, &lines))
    return false;
  for (const std::string &line : lines) {
    JsonObject object;
    if (ParseJsonObject(line, &object) &&
        Narrow(TextField(object, "event")) == "start")
      runs->insert(Narrow(TextField(object, "run")));
  }
  return true;
}

static WString ThisHost() {
  WCHAR host[256];
  DWORD size = 256;
  return GetComputerNameW(host, &size) ? WString(host, size) : WString();
}

// Whether the plan as a whole may be applied: made on this machine (or taken
// from another on purpose), every run in the record, no item twice.
static bool CheckPlan(const std::vector<PlanItem> &items) {
  std::set<std::string> runs;
  if (!RecordedRuns(&runs)) {
    ConsolePrintW(TEXT("[!]No run record to check the plan against:%s\\%s\n"),
                  BackupDirectory.c_str(), RecordFileName);
    Refuse("its runs cannot be checked");
    return false;
  }
  WString host = ThisHost();
  std::set<std::string> seen;
  for (const PlanItem &item : items) {
    if (runs.count(item.run) == 0) {
      ConsolePrintW(TEXT("[!]Run not in the record:%s\n"),
                    AsciiToWide(item.run).c_str());
      RefuseAt(item.line, "names a run that the record does not hold");
      return false;
    }
    if (!Options.anyHost && item.host != host) {
      ConsolePrintW(TEXT("[!]The plan comes from another machine:%s (this is "
                         "%s); --any-host takes it\n"),
                    item.host.empty() ? TEXT("(not named)") : item.host.c_str(),
                    host.c_str());
      RefuseAt(item.line, "was detected on another machine");
      return false;
    }
    if (item.target.empty() || item.sha256.empty()) {
      RefuseAt(item.line, "gives no identity for its item (a record of an "
                          "older drel?)");
      return false;
    }
    // The same item twice is a plan that was edited wrongly: with the same
    // identity a duplicate, with another a conflict; which one was meant
    // cannot be told.
    std::string key = item.kind + "\n" + Narrow(item.target);
    if (item.kind == "process")
      key += "\n" + std::to_string(item.pid);
    if (!seen.insert(key).second) {
      RefuseAt(item.line, "lists an item that an earlier line lists too "
                          "(a duplicate or a conflicting entry)");
      return false;
    }
  }
  return true;
}

static std::string Hex64(unsigned long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", value);
  return text;
}

static void SayNotRemoved(const char *why, const PlanItem &item,
                          const char *reason) {
  std::string narrow = why;
  ConsolePrintW(TEXT("[!]Not removed, %s:%s\n"), AsciiToWide(narrow).c_str(),
                item.shown.empty() ? item.target.c_str() : item.shown.c_str());
  RecordSkip(item.kind.c_str(), item.target, reason);
}

// Opens the file the plan names beneath its folder, held, and tells whether
// it is still the one that was detected. Returns the handle (to copy and
// delete it through), or INVALID_HANDLE_VALUE after saying why not.
static HANDLE OpenSameFile(const PlanItem &item, HANDLE folder,
                           const WString &name) {
  HANDLE file = folder == INVALID_HANDLE_VALUE
                    ? INVALID_HANDLE_VALUE
                    : CreateFileInFolder(folder, name.c_str(), GENERIC_READ, 0);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_STOPPED_ON_SYMLINK)
      SayNotRemoved("its path leads elsewhere now (a link on its way)", item,
                    "changed since the plan");
    else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      SayNotRemoved("it is gone", item, "gone");
    else {
      PrintErrorCode(error);
      SayNotRemoved("it cannot be opened as a file now", item,
                    "cannot be opened");
    }
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const char *changed = nullptr;
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file, &info))
    changed = "it is not a file now";
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    changed = "it is a folder now";
  else if (AbsolutePathOf(file) != item.target)
    changed = "its path leads elsewhere now (a link on its way)";
  else if (static_cast<long long>(info.dwVolumeSerialNumber) != item.volume ||
           Hex64((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                 info.nFileIndexLow) != item.fileId)
    changed = "another file is there now";
  else if (((static_cast<long long>(info.nFileSizeHigh) << 32) |
            info.nFileSizeLow) != item.size ||
           HandleSha256(file) != item.sha256)
    changed = "its content changed since the plan was made";
  if (changed == nullptr)
    return file;
  CloseHandle(file);
  SayNotRemoved(changed, item, "changed since the plan");
  return INVALID_HANDLE_VALUE;
}

static bool ApplyFile(const PlanItem &item) {
  size_t cut = item.target.find_last_of(TEXT("\\/"));
  WString name =
      cut == WString::npos ? item.target : item.target.substr(cut + 1);
  WString directory = cut == WString::npos ? WString(TEXT("."))
                      : cut == 0           ? item.target.substr(0, 1)
                                           : item.target.substr(0, cut);
  // The file is opened, copied and deleted beneath this one folder, so that
  // a folder swapped on its way meanwhile leads nowhere else.
  HANDLE folder = OpenFolderToWalk(directory.c_str());
  HANDLE file = OpenSameFile(item, folder, name);
  if (file == INVALID_HANDLE_VALUE) {
    if (folder != INVALID_HANDLE_VALUE)
      CloseHandle(folder);
    return false;
  }
  ConsolePrintW(TEXT("[+]Planned %s\n"), item.target.c_str());
  unsigned long before = RunCounts.removals;
  QuarantineFile(item.target, folder, name, file, ERROR_SUCCESS);
  CloseHandle(file);
  CloseHandle(folder);
  return RunCounts.removals > before;
}

static bool ApplyService(const PlanItem &item) {
  if (item.registryStore != RegistryStoreName()) {
    SayNotRemoved("the plan was made on another registry store", item,
                  "another registry store");
    return false;
  }
  std::string digest = ServiceKeyDigest(item.target);
  if (digest.empty()) {
    SayNotRemoved("it is gone", item, "gone");
    return false;
  }
  if (digest != item.sha256) {
    SayNotRemoved("its key changed since the plan was made", item,
                  "changed since the plan");
    return false;
  }
  HeldKey services;
  DWORD error = ERROR_SUCCESS;
  if (!services.Open(HKEY_LOCAL_MACHINE, ServicesKeyPath, KEY_ALL_ACCESS,
                     &error)) {
    PrintErrorCode(error);
    SayNotRemoved("the services branch cannot be opened", item,
                  "the services branch cannot be opened");
    return false;
  }
  ConsolePrintW(TEXT("[+]Planned %s\n"), item.target.c_str());
  return QuarantineServiceKey(services.key, item.target);
}

// Terminates the process the plan names, only while its id still belongs to
// the very process that was detected: the same start time, executable and
// executable content.
static bool ApplyProcess(const PlanItem &item) {
  DWORD pid = static_cast<DWORD>(item.pid);
  HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) {
    SayNotRemoved("it has ended (or cannot be opened)", item, "gone");
    return false;
  }
  FILETIME created, exited, kernel, user;
  long long start = -1;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user))
    start = static_cast<long long>(
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
        created.dwLowDateTime);
  std::vector<WCHAR> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  WString executable =
      QueryFullProcessImageNameW(process, 0, path.data(), &size)
          ? WString(path.data(), size)
          : WString();
  const char *changed = nullptr;
  if (start != item.startTime)
    changed = "its id belongs to another process now";
  else if (executable != item.target)
    changed = "it runs another executable now";
  else if (FileSha256(executable) != item.sha256)
    changed = "its executable changed since the plan was made";
  if (changed != nullptr) {
    CloseHandle(process);
    SayNotRemoved(changed, item, "changed since the plan");
    return false;
  }
  std::vector<DWORD> ancestors;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    ancestors = AncestorsOf(GetCurrentProcessId(), snapshot);
    CloseHandle(snapshot);
  }
  ConsolePrintW(TEXT("[+]Planned process %d, %s, "), static_cast<int>(pid),
                item.shown.c_str());
  bool terminated = TerminateDetectedProcess(process, pid, ancestors);
  CloseHandle(process);
  return terminated;
}

// A pause as the scan run makes it: the last chance to stop.
static void PauseBeforeRemoving() {
  if (Options.batch)
    return;
  ConsolePrintA("Press Enter to continue...\n");
  fflush(stdout);
  getchar();
}

int RunApply() {
  BeginRecord("apply");
  ConsolePrintA("[Apply]\n");
  std::vector<PlanItem> items;
  if (!ReadPlan(Options.applyFile, &items) || !CheckPlan(items))
    return 1;
  DWORD error = ERROR_SUCCESS;
  switch (PrepareBackupFolder(!Options.output.empty(), &error)) {
  case BackupFolderState::Ready:
    break;
  case BackupFolderState::Refused:
    // A backup folder that others may reach into would take the copies and
    // a record that a restore believes: nothing is applied then.
    Refuse("nothing may be removed without a backup folder of drel's own");
    return ExitRemovalFailed;
  case BackupFolderState::NoRecord:
    Refuse("nothing may be removed that the record cannot hold");
    return ExitRemovalFailed;
  }
  RecordEntry plan = NewEntry("plan");
  AddText(plan, "file", Options.applyFile);
  AddNumber(plan, "items", static_cast<long long>(items.size()));
  WriteEntry(plan);
  for (const PlanItem &item : items)
    ConsolePrintW(
        TEXT("[*]In the plan: %s %s\n"), AsciiToWide(item.kind).c_str(),
        item.shown.empty() ? item.target.c_str() : item.shown.c_str());
  PauseBeforeRemoving();

  unsigned long removed = 0, kept = 0;
  for (const PlanItem &item : items) {
    bool done = false;
    if (!MayRemove())
      SayNotRemoved("no more removals in this run", item, "record not written");
    else if (item.kind == "file")
      done = ApplyFile(item);
    else if (item.kind == "service")
      done = ApplyService(item);
    else if (item.kind == "process")
      done = ApplyProcess(item);
    else
      SayNotRemoved("drel does not know its kind", item, "unknown kind");
    if (done)
      removed++;
    else
      kept++;
  }
  ConsolePrintA("[*]Apply finished: %lu removed, %lu not\n", removed, kept);
  int exitCode = kept > 0 || RecordWasLost() ? ExitRemovalFailed : 0;
  RecordEnd(exitCode);
  CloseRecord();
  return exitCode;
}
