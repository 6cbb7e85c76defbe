// Processes: the Tool Help process snapshot, process handles, the memory
// counters and termination.
//
// Implementations of what POSIX lacks: the snapshot lists the processes of
// /proc (processes, not threads); a process handle holds the process itself
// (a pidfd), not its id, so a handle never reaches another process that later
// gets the same id, and while a handle is open, OpenProcess by its id reaches
// that same process, as on Windows, where the id is not given to another
// process meanwhile; the working set is the resident size. Termination is
// SIGKILL, whose exit status cannot be chosen.
#pragma once

#include "types.h"

#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_PROCESS_IS_TERMINATING ((NTSTATUS)0xC000010AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)

#define TH32CS_SNAPPROCESS 0x00000002

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define SYNCHRONIZE 0x00100000L

// Laid out as Windows lays it out for the same pointer size.
typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH]; // the executable's file name, no directory
} PROCESSENTRY32W, *LPPROCESSENTRY32W;

typedef struct _PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize; // the resident size
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
} PROCESS_MEMORY_COUNTERS, *PPROCESS_MEMORY_COUNTERS;

// Only TH32CS_SNAPPROCESS is supported; the process id is ignored, as Windows
// ignores it for that flag. Each entry's szExeFile is the file name of the
// executable, or the kernel's short name where the executable cannot be read
// (kernel threads, other users' processes without root).
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must hold at least sizeof(PROCESSENTRY32W)
// (ERROR_INSUFFICIENT_BUFFER); past the last entry: FALSE with
// ERROR_NO_MORE_FILES.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

// Fails with ERROR_INVALID_PARAMETER for a process that does not exist, and
// with ERROR_ACCESS_DENIED when the caller may not do what it asks for: read
// the memory (PROCESS_VM_READ; never for a kernel thread, which has none),
// query it, or signal it (PROCESS_TERMINATE).
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// Needs a handle with query access; the working set is the resident size.
BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters,
                             DWORD cb);
// The path of the process's executable (/proc/PID/exe), for a handle with
// query access. *size holds the buffer's size in units in, the path's length
// out; ERROR_INSUFFICIENT_BUFFER when it does not fit.
typedef FILETIME *LPFILETIME;

// When the process started (from /proc/PID/stat and the boot time, to the
// kernel's clock tick), as a FILETIME; the exit, kernel and user times are
// given as zero. Needs query access, like Windows.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creationTime,
                     LPFILETIME exitTime, LPFILETIME kernelTime,
                     LPFILETIME userTime);

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name,
                                PDWORD size);
// The strongest kill there is (SIGKILL): the exit status cannot be chosen.
// STATUS_SUCCESS once the process has ended (waited for up to five seconds;
// STATUS_UNSUCCESSFUL when it lives on, as the init of the caller's own pid
// namespace does), STATUS_ACCESS_DENIED without PROCESS_TERMINATE or the
// right to signal, STATUS_PROCESS_IS_TERMINATING for a process already gone,
// STATUS_INVALID_HANDLE for anything that is not a process handle.
NTSTATUS ZwTerminateProcess(HANDLE process, NTSTATUS exitStatus);

// Only ProcessBreakOnTermination: a ULONG, nonzero for a process whose end
// takes the system down. Here that is the init (pid 1) of any pid namespace:
// the machine's, or a container's. Needs PROCESS_QUERY_INFORMATION.
typedef enum _PROCESSINFOCLASS {
  ProcessBreakOnTermination = 29
} PROCESSINFOCLASS;
typedef ULONG *PULONG;
typedef void *PVOID;
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS type,
                                   PVOID information, ULONG length,
                                   PULONG returnLength);
