// The run sequence: privilege, banner, configuration, rules, the first report
// document, the scans, the report file and the teardown, in that order.
#include "app/run.h"

#include "app/arguments.h"
#include "app/load_status.h"
#include "app/output.h"
#include "console/console.h"
#include "config/config.h"
#include "record/json.h"
#include "record/record.h"
#include "app/apply.h"
#include "app/restore.h"
#include "report/report.h"
#include "rules/rules.h"
#include "scan/autostart_scan.h"
#include "scan/file_scan.h"
#include "scan/process_scan.h"
#include "scan/progress.h"
#include "scan/run_time.h"
#include "scan/service_scan.h"

#include <cstdio>
#include <vector>

static void EnableDebugPrivilege() {
  HANDLE token = nullptr;
  LUID luid;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) {
    ConsolePrintA("SetPrivilege Error\n");
    return;
  }
  if (!LookupPrivilegeValueW(nullptr, TEXT("SeDebugPrivilege"), &luid)) {
    ConsolePrintA("SetPrivilege Error\n");
    CloseHandle(token);
    return;
  }
  TOKEN_PRIVILEGES privileges;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges,
                             nullptr, nullptr))
    ConsolePrintA("AdjustTokenPrivilege Error\n");
  CloseHandle(token);
}

static void PrintBanner() {
  ConsolePrintA(" ____    ____    _____   _                   \n");
  ConsolePrintA("|  _ \\  |  _ \\  | ____| | |                  \n");
  ConsolePrintA("| | | | | |_) | |  _|   | |                  \n");
  ConsolePrintA("| |_| | |  _ <  | |___  | |___               \n");
  ConsolePrintA("|____/  |_| \\_\\ |_____| |_____|              \n");
  ConsolePrintW(TEXT("QOV--Kelvo.\n\n"));
}

static void SetUpConsole() {
  SetConsoleTitleW(TEXT("Kelvo"));
  COORD size;
  size.X = 200;
  size.Y = 2000;
  SetConsoleScreenBufferSize(GetStdHandle(STD_OUTPUT_HANDLE), size);
}

// A batch run never waits: a remote shell keeps standard input open, and
// the pause would wait for ever. The prompt is flushed
// before the read: on a pipe (drel | tee run.log) it would otherwise wait
// in the buffer until after the operator answered it.
static void Pause(const char *prompt) {
  if (Options.batch)
    return;
  ConsolePrintA("%s", prompt);
  fflush(stdout);
  getchar();
}

// The compiler's own words on a rule file that did not load.
static void PrintLoadMessages(const RuleSet &ruleSet) {
  for (const std::string &message : ruleSet.messages)
    ConsolePrintA("[!]%s\n", message.c_str());
}

// ScanTimeout on the scanners that scan one object at a time (the service
// image check's); the scans' own workers take it when they are made.
static void SetScanTimeouts() {
  if (ScanTimeout == 0)
    return;
  for (RuleSet *set : {&FileRules, &ProcessRules}) {
    if (set->scanner != nullptr)
      yr_scanner_set_timeout(set->scanner, static_cast<int>(ScanTimeout));
  }
}

// A name in ExcludeRules that no rule has is most often a typing error; it
// is said, and the run goes on.
static void WarnAboutUnknownExcludedRules() {
  for (const std::string &name : UnknownExcludedRules())
    ConsolePrintA(
        "[!]ExcludeRules names a rule that no loaded rule file has:%s\n",
        ConsoleVisible(name).c_str());
}

// A rule file that did not load leaves its scan undone: the run is
// incomplete, and the record says which.
static void RecordRulesNotLoaded(const WCHAR *path) {
  RecordNotScanned("rules", path, "the rule file did not load");
}

static void LoadRuleSets() {
  if (LoadRuleSet("./rules/file.yar", FileRules, ReportingMatchCallback) == 0)
    YARALoadStatus.File = true;
  else {
    ConsolePrintA("[!]File rules load failed, Skip File scan. \n");
    PrintLoadMessages(FileRules);
    RecordRulesNotLoaded(TEXT("./rules/file.yar"));
  }
  if (LoadRuleSet("./rules/registry.yar", RegistryRules,
                  ConsoleMatchCallback) == 0)
    YARALoadStatus.Reg = true;
  else {
    ConsolePrintA("[!]Registry rules load failed, Skip Registry scan\n");
    PrintLoadMessages(RegistryRules);
    RecordRulesNotLoaded(TEXT("./rules/registry.yar"));
  }
  if (LoadRuleSet("./rules/process.yar", ProcessRules,
                  ReportingMatchCallback) == 0)
    YARALoadStatus.Process = true;
  else {
    ConsolePrintA("[!]Process rules load failed, Skip Process scan\n");
    PrintLoadMessages(ProcessRules);
    RecordRulesNotLoaded(TEXT("./rules/process.yar"));
  }
}

// The control set that CurrentControlSet stands for, from Select\Current;
// empty when it cannot be read.
static WString CurrentControlSetName() {
  HKEY select = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("System\\Select"), 0, KEY_READ,
                    &select) != ERROR_SUCCESS)
    return WString();
  DWORD type = REG_NONE, current = 0, size = sizeof current;
  LSTATUS status = RegQueryValueExW(select, TEXT("Current"), nullptr, &type,
                                    reinterpret_cast<LPBYTE>(&current), &size);
  RegCloseKey(select);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof current)
    return WString();
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03u",
                static_cast<unsigned>(current));
  std::string narrow = name;
  return WString(narrow.begin(), narrow.end());
}

// Whether the process scan may run: a hive of a Windows disk with no volume
// found is an offline run that lost its volume, and the processes running
// here (the rescue system's) are not that machine's.
static bool ProcessScanAllowed = true;

// What the run could not reach, said at its start: no administrator rights,
// or a Windows disk's hive without its volume. An offline run says what it
// cleans.
static void DescribeSetting() {
  if (!RunsElevated()) {
    ConsolePrintA("[!]Not run as administrator (root on POSIX): what only an "
                  "administrator may read is not scanned\n");
    RecordNotScanned("rights", WString(), "not run as administrator");
  }
  WString volume = OfflineVolume();
  WString store = RegistryStoreName();
  if (!volume.empty()) {
    WString controlSet = CurrentControlSetName();
    ConsolePrintW(TEXT("[*]Offline run: volume %s, hive %s, control set %s\n"),
                  volume.c_str(), store.c_str(),
                  controlSet.empty() ? TEXT("(not known)")
                                     : controlSet.c_str());
    RecordEntry entry = NewEntry("offline");
    AddText(entry, "volume", volume);
    AddText(entry, "hive", store);
    AddText(entry, "controlSet", controlSet);
    WriteEntry(entry);
    return;
  }
  if (RegistryStoreIsHive()) {
    ConsolePrintW(TEXT("[!]The registry store is the hive of a Windows disk, "
                       "but no Windows volume was found (set "
                       "DREL_WINDOWS_ROOT): no process scan in this run:%s\n"),
                  store.c_str());
    RecordNotScanned("processes", store,
                     "a hive of a Windows disk without its volume");
    ProcessScanAllowed = false;
  }
}

// One line per kind of removal, before the pause that is the operator's
// last chance to stop: what this run will change.
static void AnnounceRemovals() {
  if (!YARALoadStatus.Process)
    ConsolePrintA("[*]Processes: no process scan, none will be terminated\n");
  else if (isTerminateProcess)
    ConsolePrintA("[*]Processes: detected processes will be terminated\n");
  else
    ConsolePrintA("[*]Processes: detected processes will only be reported\n");
  if (!YARALoadStatus.Reg)
    ConsolePrintA("[*]Services: no service scan, no key will be deleted\n");
  else if (isDeleteService)
    ConsolePrintA("[*]Services: the keys of detected services will be backed "
                  "up and deleted\n");
  else
    ConsolePrintA("[*]Services: detected services will only be reported\n");
  // A run without the autostart scan says nothing of it.
  if (isScanAutostarts && !YARALoadStatus.Reg && !YARALoadStatus.File)
    ConsolePrintA("[*]Autostarts: no rules for the autostart scan, no entry "
                  "will be removed\n");
  else if (isScanAutostarts && isDeleteAutostart)
    ConsolePrintA("[*]Autostarts: detected entries will be backed up and "
                  "removed\n");
  else if (isScanAutostarts)
    ConsolePrintA("[*]Autostarts: detected entries will only be reported\n");
  if (!YARALoadStatus.File)
    ConsolePrintA("[*]Files: no file scan, no file will be deleted\n");
  else if (isDeleteFile)
    ConsolePrintA("[*]Files: detected files will be backed up and deleted\n");
  else
    ConsolePrintA("[*]Files: detected files will only be reported\n");
}

static std::vector<WString> ListOf(const ConfigList &list) {
  return std::vector<WString>(list.begin(), list.end());
}

// The configuration in effect, for the record.
static void RecordConfiguration() {
  RecordEntry entry = NewEntry("config");
  AddJson(entry, "scanPaths", JsonTextList(ListOf(ScanPaths)));
  AddJson(entry, "specialFiles", JsonTextList(ListOf(SpecialFiles)));
  AddBool(entry, "deleteFile", isDeleteFile);
  AddBool(entry, "terminateProcess", isTerminateProcess);
  AddBool(entry, "deleteService", isDeleteService);
  if (isScanAutostarts) {
    AddBool(entry, "scanAutostarts", true);
    AddBool(entry, "deleteAutostart", isDeleteAutostart);
  }
  AddBool(entry, "detectOnly", Options.detectOnly);
  AddBool(entry, "batch", Options.batch);
  AddText(entry, "output", OutputDirectory);
  AddText(entry, "workingDirectory", CurrentDirectory());
  AddText(entry, "registryStore", RegistryStoreName());
  AddText(entry, "offlineRoot", OfflineVolume());
  AddNumber(entry, "maxRemovals", MaxRemovals);
  AddBool(entry, "fileRules", YARALoadStatus.File);
  AddBool(entry, "registryRules", YARALoadStatus.Reg);
  AddBool(entry, "processRules", YARALoadStatus.Process);
  // The bounds and exclusions only when config.yml sets them.
  if (ScanTimeout > 0)
    AddNumber(entry, "scanTimeout", ScanTimeout);
  if (isMaxFileSizeSet)
    AddNumber(entry, "maxFileSize", static_cast<long long>(MaxFileSize));
  if (!ExcludePaths.empty())
    AddJson(entry, "excludePaths", JsonTextList(ListOf(ExcludePaths)));
  if (!ExcludeRules.empty()) {
    std::string names = "[";
    for (size_t i = 0; i < ExcludeRules.size(); i++)
      names += (i > 0 ? "," : "") + JsonNarrowString(ExcludeRules[i]);
    AddJson(entry, "excludeRules", names + "]");
  }
  WriteEntry(entry);
}

// Makes the output folder (when one was given) and the backup folder in it,
// and opens the run's record there. A record that cannot be opened is said
// on the console; the run goes on. Returns whether it is open.
static bool StartRecordFile() {
  DWORD error = ERROR_SUCCESS;
  switch (PrepareBackupFolder(!Options.output.empty(), &error)) {
  case BackupFolderState::Ready:
    return true;
  case BackupFolderState::Refused:
    TurnRemovalsOff();
    PrintRecordNotOpened(error);
    return false;
  case BackupFolderState::NoRecord:
    break;
  }
  return false;
}

// The end record's counts in plain words, before "Finished", with where the
// report and the record are: what a responder reads at a glance after a
// long run. Only the console has it.
static void PrintSummary(const WString &reportPath, DWORD reportError) {
  unsigned long long bytes = RunCounts.bytes;
  ConsolePrintA("[Summary]\n");
  ConsolePrintA("[*]Files scanned: %llu in %llu folders, %llu bytes (%s)\n",
                static_cast<unsigned long long>(RunCounts.files),
                static_cast<unsigned long long>(RunCounts.folders), bytes,
                ReadableBytes(static_cast<double>(bytes)).c_str());
  ConsolePrintA("[*]Processes scanned: %lu, skipped: %lu\n",
                static_cast<unsigned long>(RunCounts.processes),
                static_cast<unsigned long>(RunCounts.processesSkipped));
  ConsolePrintA("[*]Services checked: %lu\n",
                static_cast<unsigned long>(RunCounts.services));
  ConsolePrintA("[*]Detections: %lu, removals done: %lu, removals failed: %lu, "
                "skips: %lu\n",
                static_cast<unsigned long>(RunCounts.detections),
                static_cast<unsigned long>(RunCounts.removals),
                static_cast<unsigned long>(RunCounts.removalFailures),
                static_cast<unsigned long>(RunCounts.skips));
  if (RunCounts.excludedMatches > 0)
    ConsolePrintA("[*]Matches of excluded rules, not acted on: %lu\n",
                  static_cast<unsigned long>(RunCounts.excludedMatches));
  long long seconds = RecordedRunSeconds();
  ConsolePrintA(
      "[*]Elapsed: %s (%lld s)\n",
      ReadableDuration(static_cast<unsigned long long>(seconds)).c_str(),
      seconds);
  if (reportError == ERROR_SUCCESS)
    ConsolePrintW(TEXT("[*]Report: %s\n"), reportPath.c_str());
  else
    ConsolePrintA("[*]Report: not written\n");
  WString record = RecordPath();
  if (!record.empty())
    ConsolePrintW(TEXT("[*]Record: %s\n"), record.c_str());
  else
    ConsolePrintA("[*]Record: not written, the run's record is lost\n");
}

// The exit code of a batch run: what a script needs to act on.
// A report that is missing outranks everything; a removal that failed (or
// a record that stopped the removals) outranks a scan left incomplete, which
// outranks detections: a script acts on the worst.
static int BatchExitCode(DWORD reportError) {
  if (reportError != ERROR_SUCCESS)
    return ExitReportNotWritten;
  if (RunCounts.removalFailures > 0 || RecordWasLost())
    return ExitRemovalFailed;
  if (RunCounts.notScanned > 0)
    return ExitIncomplete;
  if (RunCounts.detections > 0)
    return ExitDetections;
  return 0;
}

// The output folder, before anything is scanned: one that --output names is
// made when missing (its owner's alone), and a name that cannot be made or
// that is not a folder ends the run, which would otherwise scan everything
// and keep nothing. Then the folder is held for this run alone: two runs
// writing one record and one backup folder would mix their backups and
// their restores. Returns 0 or the exit code of the refusal; *lock is the
// held folder, or INVALID_HANDLE_VALUE when it could not be held for another
// reason than a run that holds it (the run goes on as it always has).
static int PrepareOutputFolder(HANDLE *lock) {
  *lock = INVALID_HANDLE_VALUE;
  if (!Options.output.empty()) {
    DWORD made = MakeOutputFolder(OutputDirectory.c_str());
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
      PrintErrorCode(made);
      ConsolePrintW(TEXT("[!]Output folder could not be made, nothing was "
                         "scanned:%s\n"),
                    OutputDirectory.c_str());
      return 1;
    }
  }
  if (OutputDirectory.empty())
    return 0;
  *lock = LockOutputFolder(OutputDirectory.c_str());
  if (*lock == INVALID_HANDLE_VALUE && GetLastError() == ERROR_LOCK_VIOLATION) {
    ConsolePrintW(
        TEXT("[!]Another drel run is using the output folder, nothing "
             "was scanned:%s\n"),
        OutputDirectory.c_str());
    return 1;
  }
  return 0;
}

// Longest path that Windows opens without the "\\?\" form.
static const size_t ShortPathLimit = 260;

// The output folder (the working directory unless --output names another)
// followed by "\QOVlog.log". The directory is asked for at its full length,
// so a deep working directory still gets its report; a path past the short
// limit takes the "\\?\" form that lifts it on Windows.
static WString ReportFilePath() {
  if (OutputDirectory.empty())
    return WString();
  WString path = OutputDirectory;
  path += TEXT("\\QOVlog.log");
  if (path.size() >= ShortPathLimit && path.compare(0, 2, TEXT("\\\\")) != 0)
    path = TEXT("\\\\?\\") + path;
  return path;
}

// Writes the emitter's whole text to the report file in one piece. Returns 0,
// or the error code of the call that failed.
static DWORD WriteReportFile(const WString &path) {
  if (path.empty())
    return GetLastError() != ERROR_SUCCESS ? GetLastError()
                                           : ERROR_PATH_NOT_FOUND;
  // No link planted at the name is followed, and no other name of the file
  // is written through.
  HANDLE file = CreateOutputFile(path.c_str(), CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD error = ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(ReportEmitter.size());
  DWORD written = 0;
  if (!WriteFile(file, ReportEmitter.c_str(), size, &written, nullptr))
    error = GetLastError();
  else if (written != size)
    error = ERROR_DISK_FULL;
  else if (!FlushFileBuffers(file))
    error = GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS)
    error = GetLastError();
  return error;
}

// The record's notices, on the console.
static void PrintRecordNotice(const std::string &line, DWORD error) {
  if (error != ERROR_SUCCESS)
    PrintErrorCode(error);
  ConsolePrintA("%s", line.c_str());
}

int RunDrel(const std::vector<std::string> &arguments) {
  SetRecordNoticeSink(PrintRecordNotice);
  std::string argumentError;
  if (!ParseArguments(arguments, &Options, &argumentError)) {
    ConsolePrintA("[!]%s\n", argumentError.c_str());
    PrintUsage();
    return 1;
  }
  if (Options.help) {
    PrintUsage();
    return 0;
  }
  if (Options.version) {
    ConsolePrintA("drel %s\n", DREL_VERSION);
    return 0;
  }
  SetOutputDirectory(Options.output.empty() ? CurrentDirectory()
                                            : Options.output);
  HANDLE folderLock = INVALID_HANDLE_VALUE;
  if (int refused = PrepareOutputFolder(&folderLock))
    return refused;
  LPVOID redirection = nullptr;
  // A 32-bit build on 64-bit Windows would otherwise see SysWOW64 wherever a
  // path names System32: the wrong driver images and the wrong folders, and
  // a restore would put a file of System32 back into SysWOW64.
  Wow64DisableWow64FsRedirection(&redirection);
  if (Options.restore || !Options.applyFile.empty()) {
    int code = Options.restore ? RunRestore() : RunApply();
    if (folderLock != INVALID_HANDLE_VALUE)
      CloseHandle(folderLock);
    return code;
  }

  BeginRecord("scan");
  EnableDebugPrivilege();
  PrintBanner();
  SetUpConsole();
  LoadConfig(!Options.batch);
  if (Options.detectOnly)
    TurnRemovalsOff();

  bool initialized = yr_initialize() == ERROR_SUCCESS;
  if (initialized) {
    LoadRuleSets();
    SetScanTimeouts();
    WarnAboutUnknownExcludedRules();
  }
  ReportLoadedConfig();
  RecordConfiguration();
  LimitRemovals(MaxRemovals);
  DescribeSetting();
  // Nothing is removed that the record cannot hold: the record (and the
  // backup folder it lies in) is opened before the last chance to stop.
  if (!StartRecordFile() &&
      (isDeleteFile || isTerminateProcess || isDeleteService)) {
    ConsolePrintA("[!]Nothing will be removed in this run: its record cannot "
                  "be written\n");
    TurnRemovalsOff();
  }
  AnnounceRemovals();
  Pause("Press Enter to continue...\n");
  // The budget is the scans' time, not the operator's at the pause.
  StartRunTime(MaxRunTime);

  if (YARALoadStatus.Process && ProcessScanAllowed)
    ScanProcesses();
  if (YARALoadStatus.Reg) {
    ScanServices(KeyNames);
    ScanServices(DriverImage);
    ScanServices(ServiceImage);
  }
  if (isScanAutostarts)
    ScanAutostarts();
  if (YARALoadStatus.File)
    ScanFiles();

  CloseReport();

  WString reportPath = ReportFilePath();
  DWORD reportError = WriteReportFile(reportPath);
  if (reportError != ERROR_SUCCESS) {
    PrintErrorCode(reportError);
    ConsolePrintW(TEXT("[!]Report file could not be written:%s\n"),
                  reportPath.c_str());
  }

  DestroyRuleSets(YARALoadStatus.File, YARALoadStatus.Reg,
                  YARALoadStatus.Process);
  yr_finalize();

  int exitCode = Options.batch                  ? BatchExitCode(reportError)
                 : reportError != ERROR_SUCCESS ? ExitReportNotWritten
                 : RunTimeWasUp()               ? ExitIncomplete
                                                : 0;
  RecordEnd(exitCode);
  CloseRecord();
  PrintSummary(reportPath, reportError);
  if (folderLock != INVALID_HANDLE_VALUE)
    CloseHandle(folderLock);
  ConsolePrintA("Finished\n");
  Pause("Press Enter to continue...\n");
  return exitCode;
}
