// The process scan: one walk over a snapshot of the running processes.
#include "scan/process_scan.h"

#include "app/console.h"
#include "config/config.h"
#include "record/record.h"
#include "report/report.h"
#include "rules/rules.h"

// A process whose working set is larger than this is not scanned.
static const SIZE_T ProcessMemoryLimit = 524288000; // 500 MiB

// The exit status a terminated process is given.
static const NTSTATUS TerminateExitStatus = 1;

// Terminates a matching process and completes its match line with the
// outcome, which also goes into the report.
static void TerminateMatchedProcess(DWORD pid) {
  bool terminated = false;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  long removal = RecordTermination(pid);
  if (process != nullptr)
    terminated = NT_SUCCESS(ZwTerminateProcess(process, TerminateExitStatus));
  RecordOutcome(removal, terminated, terminated ? 0 : ERROR_ACCESS_DENIED);
  ReportNarrowEntry("TerminateStatus", terminated ? "Successful" : "Failed");
  ConsolePrintA(terminated ? "Terminate success\n" : "Terminate fail\n");
  if (process != nullptr)
    CloseHandle(process);
}

// Scans one process of the list and, when it matches, records and perhaps
// terminates it.
static void ScanProcess(const PROCESSENTRY32W &entry, DWORD self) {
  DWORD pid = entry.th32ProcessID;
  ConsolePrintW(TEXT("Scan process 0x%05X, %s\n"),
                static_cast<unsigned>(pid), entry.szExeFile);
  if (pid == self) {
    ConsolePrintA("[*]Skip drel itself..\n");
    RunCounts.processesSkipped++;
    return;
  }
  MatchFlag = false;
  HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) {
    ConsolePrintW(TEXT("[!]OpenProcess Failed! Skip this process %s\n"),
                  entry.szExeFile);
    RecordProcessSkip(pid, entry.szExeFile, "cannot be opened");
    return;
  }
  PROCESS_MEMORY_COUNTERS counters;
  if (K32GetProcessMemoryInfo(process, &counters, sizeof counters) &&
      counters.WorkingSetSize > ProcessMemoryLimit) {
    ConsolePrintW(TEXT("[!]Process Memory too big. Skip this process %s\n"),
                  entry.szExeFile);
    RecordProcessSkip(pid, entry.szExeFile, "working set above the limit");
    CloseHandle(process);
    return;
  }
  // libyara opens the process itself, by its id; what it cannot read counts
  // as no match.
  yr_scanner_scan_proc(ProcessRules.scanner, static_cast<int>(pid));
  RunCounts.processes++;
  if (MatchFlag) {
    RecordProcessDetection(pid, entry.szExeFile, process);
    ConsolePrintW(TEXT("Match process 0x%05X, %s, "),
                  static_cast<unsigned>(pid), entry.szExeFile);
    ReportIntegerEntry("ProcessPid", pid);
    ReportTextEntry("ProcessName", entry.szExeFile);
    // The scan handle stays open until the termination is done: while a
    // handle holds the process, Windows gives its id to no other process, so
    // a match that has just exited cannot send the kill to a newcomer.
    if (isTerminateProcess)
      TerminateMatchedProcess(pid);
  }
  CloseHandle(process);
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
  do
    ScanProcess(entry, self);
  while (Process32NextW(snapshot, &entry));
  ReportEndSection();
  ConsolePrintA("Scan finished\n");
  CloseHandle(snapshot);
}
