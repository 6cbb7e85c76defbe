// The process scan: one walk over a snapshot of the running processes.
#include "scan/process_scan.h"
#include "scan/run_time.h"

#include "action/actions.h"
#include "console/console.h"
#include "config/config.h"
#include "record/record.h"
#include "report/report.h"
#include "rules/rules.h"
#include "scan/progress.h"
#include "scan/scan_pool.h"

#include <memory>

#include <algorithm>
#include <utility>
#include <vector>

// A process whose working set is larger than this is not scanned.
static const SIZE_T ProcessMemoryLimit = 524288000; // 500 MiB

// One process of the list: opened and scanned ahead on a worker, then shown,
// recorded and perhaps terminated in list order on the run's thread. The
// scan handle stays open until the termination is done: while a handle
// holds the process, Windows gives its id to no other process, so a match
// that has just exited cannot send the kill to a newcomer.
struct ProcessJob {
  PROCESSENTRY32W entry;
  bool self = false;
  HANDLE process = nullptr;
  bool tooBig = false;
  bool timedOut = false; // the scan gave up after ScanTimeout
  CollectedMatches matches;
};

static WString DecimalText(DWORD number) {
  std::string digits = std::to_string(number);
  return WString(digits.begin(), digits.end());
}

// Everything that is set on a scanner for one process, right before its
// scan.
static void PrepareProcessScanner(YR_SCANNER *scanner, ProcessJob &job) {
  yr_scanner_set_callback(scanner, CollectingMatchCallback, &job.matches);
}

// On a worker: opens the process, checks its size and scans its memory.
static void ExamineProcess(ProcessJob &job, YR_SCANNER *scanner) {
  if (job.self)
    return;
  DWORD pid = job.entry.th32ProcessID;
  job.process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (job.process == nullptr)
    return;
  PROCESS_MEMORY_COUNTERS counters;
  if (K32GetProcessMemoryInfo(job.process, &counters, sizeof counters) &&
      counters.WorkingSetSize > ProcessMemoryLimit) {
    job.tooBig = true;
    return;
  }
  if (scanner == nullptr)
    return;
  // What cannot be read counts as no match; a scan that gave up has judged
  // nothing, and what it matched so far makes no detection.
  PrepareProcessScanner(scanner, job);
  unsigned long mark = BeginProgressItem(
      WString(job.entry.szExeFile) + TEXT(" (") + DecimalText(pid) + TEXT(")"));
  if (ScanProcessMemory(scanner, pid) == ERROR_SCAN_TIMEOUT) {
    job.timedOut = true;
    job.matches.clear();
  }
  EndProgressItem(mark);
}

// On the run's thread, in list order.
static void ReportProcess(ProcessJob &job,
                          const std::vector<DWORD> &ancestors) {
  const PROCESSENTRY32W &entry = job.entry;
  DWORD pid = entry.th32ProcessID;
  ConsolePrintW(TEXT("Scan process 0x%05X, %s\n"), static_cast<unsigned>(pid),
                entry.szExeFile);
  if (job.self) {
    ConsolePrintA("[*]Skip drel itself..\n");
    RunCounts.processesSkipped++;
    return;
  }
  MatchFlag = false;
  if (job.process == nullptr) {
    ConsolePrintW(TEXT("[!]OpenProcess Failed! Skip this process %s\n"),
                  entry.szExeFile);
    RecordProcessSkip(pid, entry.szExeFile, "cannot be opened");
    return;
  }
  if (job.tooBig) {
    ConsolePrintW(TEXT("[!]Process Memory too big. Skip this process %s\n"),
                  entry.szExeFile);
    RecordProcessSkip(pid, entry.szExeFile, "working set above the limit");
    CloseHandle(job.process);
    return;
  }
  if (job.timedOut) {
    ConsolePrintW(TEXT("[!]Process scan took longer than ScanTimeout (%u s). "
                       "Skip this process %s\n"),
                  ScanTimeout, entry.szExeFile);
    RecordProcessSkip(pid, entry.szExeFile, "timeout");
    CloseHandle(job.process);
    return;
  }
  ReplayRuleMatches(job.matches);
  RecordExcludedMatches("process", entry.szExeFile, pid);
  RunCounts.processes++;
  if (MatchFlag) {
    RecordProcessDetection(pid, entry.szExeFile, job.process);
    ConsolePrintW(TEXT("Match process 0x%05X, %s, "),
                  static_cast<unsigned>(pid), entry.szExeFile);
    ReportIntegerEntry("ProcessPid", pid);
    ReportTextEntry("ProcessName", entry.szExeFile);
    if (ActionWanted(ActionKind::Process) && MayRemove())
      TerminateDetectedProcess(job.process, pid, ancestors);
  }
  CloseHandle(job.process);
}

// The parent, grandparent and so on of a process, as the snapshot lists
// them. An id is followed at most once, so stale parent ids that form a
// cycle end the chain.
std::vector<DWORD> AncestorsOf(DWORD pid, HANDLE snapshot) {
  std::vector<std::pair<DWORD, DWORD>> parents; // process, parent
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  if (Process32FirstW(snapshot, &entry)) {
    do
      parents.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    while (Process32NextW(snapshot, &entry));
  }
  std::vector<DWORD> ancestors;
  for (DWORD current = pid;;) {
    auto found = std::find_if(parents.begin(), parents.end(),
                              [current](const std::pair<DWORD, DWORD> &p) {
                                return p.first == current;
                              });
    if (found == parents.end() || found->second == 0 || found->second == pid ||
        std::find(ancestors.begin(), ancestors.end(), found->second) !=
            ancestors.end())
      break;
    ancestors.push_back(found->second);
    current = found->second;
  }
  return ancestors;
}

void ScanProcesses() {
  ReportBeginSection("ScanedProcess");
  DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ReportEndSection();
    return;
  }
  std::vector<DWORD> ancestors = AncestorsOf(self, snapshot);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot, &entry)) {
    CloseHandle(snapshot);
    ReportEndSection();
    return;
  }
  ConsolePrintA("[Process Scan]\n");
  ScanPool *pool = StartScanPool(ProcessRules.rules, ScanThreads);
  StartProgress(ProgressPhase::Processes);
  do {
    if (RunTimeIsUp(entry.szExeFile))
      break;
    auto job = std::make_shared<ProcessJob>();
    job->entry = entry;
    job->self = entry.th32ProcessID == self;
    SubmitScanJob(
        pool,
        [job](YR_SCANNER *scanner) {
          // The scan handle pins the process until its turn.
          ExamineProcess(*job, scanner);
          return true;
        },
        [job, &ancestors] { ReportProcess(*job, ancestors); });
  } while (Process32NextW(snapshot, &entry));
  FinishScanPool(pool);
  StopProgress();
  ReportEndSection();
  ConsolePrintA("Scan finished\n");
  CloseHandle(snapshot);
}
