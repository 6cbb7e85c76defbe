// The process scan: one walk over a snapshot of the running processes.
#include "scan/process_scan.h"

#include "app/console.h"
#include "config/config.h"
#include "report/report.h"
#include "rules/rules.h"
#include "scan/scan_pool.h"

#include <memory>

// A process whose working set is larger than this is not scanned.
static const SIZE_T ProcessMemoryLimit = 524288000; // 500 MiB

// The exit status a terminated process is given.
static const NTSTATUS TerminateExitStatus = 1;

// Terminates a matching process and completes its match line with the
// outcome, which also goes into the report.
static void TerminateMatchedProcess(DWORD pid) {
  bool terminated = false;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process != nullptr)
    terminated = NT_SUCCESS(ZwTerminateProcess(process, TerminateExitStatus));
  ReportNarrowEntry("TerminateStatus", terminated ? "Successful" : "Failed");
  ConsolePrintA(terminated ? "Terminate success\n" : "Terminate fail\n");
  if (process != nullptr)
    CloseHandle(process);
}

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
  CollectedMatches matches;
};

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
  // libyara opens the process itself, by its id; what it cannot read counts
  // as no match.
  PrepareProcessScanner(scanner, job);
  yr_scanner_scan_proc(scanner, static_cast<int>(pid));
}

// On the run's thread, in list order.
static void ReportProcess(ProcessJob &job) {
  const PROCESSENTRY32W &entry = job.entry;
  DWORD pid = entry.th32ProcessID;
  ConsolePrintW(TEXT("Scan process 0x%05X, %s\n"),
                static_cast<unsigned>(pid), entry.szExeFile);
  if (job.self) {
    ConsolePrintA("[*]Skip drel itself..\n");
    return;
  }
  MatchFlag = false;
  if (job.process == nullptr) {
    ConsolePrintW(TEXT("[!]OpenProcess Failed! Skip this process %s\n"),
                  entry.szExeFile);
    return;
  }
  if (job.tooBig) {
    ConsolePrintW(TEXT("[!]Process Memory too big. Skip this process %s\n"),
                  entry.szExeFile);
    CloseHandle(job.process);
    return;
  }
  ReplayRuleMatches(job.matches);
  if (MatchFlag) {
    ConsolePrintW(TEXT("Match process 0x%05X, %s, "),
                  static_cast<unsigned>(pid), entry.szExeFile);
    ReportIntegerEntry("ProcessPid", pid);
    ReportTextEntry("ProcessName", entry.szExeFile);
    if (isTerminateProcess)
      TerminateMatchedProcess(pid);
  }
  CloseHandle(job.process);
}

void ScanProcesses() {
  ReportBeginSection("ScanedProcess");
  DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ReportEndSection();
    return;
  }
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot, &entry)) {
    CloseHandle(snapshot);
    ReportEndSection();
    return;
  }
  ConsolePrintA("[Process Scan]\n");
  ScanPool *pool = StartScanPool(ProcessRules.rules, ScanThreads);
  do {
    auto job = std::make_shared<ProcessJob>();
    job->entry = entry;
    job->self = entry.th32ProcessID == self;
    SubmitScanJob(
        pool, [job](YR_SCANNER *scanner) { ExamineProcess(*job, scanner); },
        [job] { ReportProcess(*job); });
  } while (Process32NextW(snapshot, &entry));
  FinishScanPool(pool);
  ReportEndSection();
  ConsolePrintA("Scan finished\n");
  CloseHandle(snapshot);
}
