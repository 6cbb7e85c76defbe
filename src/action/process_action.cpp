// The action on a detected process: its termination, journalled first.
#include "action/actions.h"

#include "console/console.h"
#include "record/record.h"
#include "report/report.h"

#include <algorithm>
#include <vector>

// The exit status a terminated process is given.
static const NTSTATUS TerminateExitStatus = 1;

// Why a matching process is not terminated, or null when it may be.
// A critical process (csrss, wininit, smss, services; on POSIX the init of a
// pid namespace) takes the machine down with it, and an ancestor of drel (the
// console or shell that started it) would end the run before its report is
// written.
static const char *RefusalReason(HANDLE scanned, DWORD pid,
                                 const std::vector<DWORD> &ancestors) {
  ULONG critical = 0;
  if (NT_SUCCESS(NtQueryInformationProcess(scanned, ProcessBreakOnTermination,
                                           &critical, sizeof critical,
                                           nullptr)) &&
      critical != 0)
    return "[!]Not terminated: a critical process, its end stops the system\n";
  if (std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end())
    return "[!]Not terminated: drel itself runs below this process\n";
  return nullptr;
}

// Terminates a matching process and completes its match line with the
// outcome, which also goes into the report. scanned is the scan's handle on
// the process, still open: the termination opens the process by its id, and
// the open handle keeps that id on the process that was scanned.
bool TerminateDetectedProcess(HANDLE scanned, DWORD pid,
                              const std::vector<DWORD> &ancestors) {
  const char *refusal = RefusalReason(scanned, pid, ancestors);
  bool terminated = false;
  HANDLE process =
      refusal == nullptr ? OpenProcess(PROCESS_TERMINATE, FALSE, pid) : nullptr;
  long removal = RecordTermination(pid);
  // Nothing is terminated that the record does not hold first.
  if (process != nullptr && removal != 0)
    terminated = NT_SUCCESS(ZwTerminateProcess(process, TerminateExitStatus));
  RecordOutcome(removal, terminated, terminated ? 0 : ERROR_ACCESS_DENIED);
  ReportNarrowEntry("TerminateStatus", terminated ? "Successful" : "Failed");
  ConsolePrintA(terminated ? "Terminate success\n" : "Terminate fail\n");
  if (refusal != nullptr)
    ConsolePrintA("%s", refusal);
  if (process != nullptr)
    CloseHandle(process);
  return terminated;
}
