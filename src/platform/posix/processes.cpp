// Processes: the Tool Help process snapshot over /proc, process handles over
// pidfds, the memory counters and termination.
//
// Divisions: what /proc tells about a process; the snapshot; process handles;
// the memory counters; termination.
#include "internal.h"
#include "offline.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// The layouts the program was written against: Windows' own for the same
// pointer size.
static_assert(sizeof(PROCESSENTRY32W) == (sizeof(void *) == 4 ? 556 : 568),
              "PROCESSENTRY32W differs from Windows'");
static_assert(offsetof(PROCESSENTRY32W, szExeFile) ==
                  (sizeof(void *) == 4 ? 36 : 44),
              "PROCESSENTRY32W differs from Windows'");
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) ==
                  (sizeof(void *) == 4 ? 40 : 72),
              "PROCESS_MEMORY_COUNTERS differs from Windows'");
static_assert(offsetof(PROCESS_MEMORY_COUNTERS, WorkingSetSize) ==
                  (sizeof(void *) == 4 ? 12 : 16),
              "PROCESS_MEMORY_COUNTERS differs from Windows'");

namespace {

struct SnapshotObject : HandleObject {
  std::vector<PROCESSENTRY32W> entries;
  size_t next = 0;
};

// fd is the process's pidfd, or -1 on a kernel without them, where the
// handle falls back to the id.
struct ProcessObject : HandleObject {
  DWORD pid = 0;
  DWORD access = 0;
};

// What /proc/PID/stat tells about a process.
struct ProcessStat {
  std::string name; // the kernel's short name (at most 15 bytes)
  long parent = 0;
  unsigned long flags = 0;
  unsigned long minorFaults = 0;
  unsigned long majorFaults = 0;
  long nice = 0;
  long threads = 0;
};

const unsigned long KernelThreadFlag = 0x00200000; // PF_KTHREAD

std::string ProcPath(DWORD pid, const char *leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads a small /proc file whole. errno tells why it could not.
bool ReadProcFile(const std::string &path, std::string *text) {
  int fd = OpenRegularFile(path, O_RDONLY, 0);
  if (fd < 0)
    return false;
  bool read = ReadAll(fd, text);
  int error = errno;
  close(fd);
  errno = error;
  return read;
}

bool ReadProcessStat(DWORD pid, ProcessStat *stat) {
  std::string text;
  if (!ReadProcFile(ProcPath(pid, "stat"), &text))
    return false;
  // The name sits in parentheses and may itself hold spaces and ')'.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 > text.size()) {
    errno = EINVAL;
    return false;
  }
  char state;
  int fields = std::sscanf(
      text.c_str() + close + 2,
      "%c %ld %*d %*d %*d %*d %lu %lu %*u %lu %*u %*u %*u %*d %*d %*d %ld %ld",
      &state, &stat->parent, &stat->flags, &stat->minorFaults,
      &stat->majorFaults, &stat->nice, &stat->threads);
  if (fields != 7) {
    errno = EINVAL;
    return false;
  }
  stat->name = text.substr(open + 1, close - open - 1);
  return true;
}

// The file name of the process's executable; the kernel's short name where
// the executable cannot be read.
std::string ExecutableName(DWORD pid, const ProcessStat &stat) {
  char target[PATH_MAX + 1];
  ssize_t n = readlink(ProcPath(pid, "exe").c_str(), target, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX)
    return stat.name;
  std::string path(target, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SetExeFile(PROCESSENTRY32W *entry, const std::string &name) {
  std::u16string wide = Utf8ToUtf16(name.data(), name.size());
  size_t length = std::min(wide.size(), static_cast<size_t>(MAX_PATH - 1));
  // A cut between the halves of a surrogate pair would leave half a character.
  if (length < wide.size() && length > 0 && wide[length - 1] >= 0xD800 &&
      wide[length - 1] <= 0xDBFF)
    length--;
  std::memcpy(entry->szExeFile, wide.data(), length * sizeof(WCHAR));
  entry->szExeFile[length] = 0;
}

// The Windows base priority of the priority class nearest to a nice value.
LONG PriorityBase(long nice) {
  if (nice <= -15)
    return 13; // high
  if (nice < 0)
    return 10; // above normal
  if (nice == 0)
    return 8; // normal
  if (nice < 15)
    return 6; // below normal
  return 4;   // idle
}

int PidfdOpen(DWORD pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int SignalProcess(int pidfd, DWORD pid, int signal) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0)
    return static_cast<int>(
        syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#endif
  return kill(static_cast<pid_t>(pid), signal);
}

// Whether the process behind a handle has not been reaped yet. A check made
// through its id before this returns true was made on that very process.
bool StillThere(int pidfd, DWORD pid) {
  return SignalProcess(pidfd, pid, 0) == 0 || errno == EPERM;
}

// The Win32 code for a /proc read or a signal that failed: the process
// is gone, or not ours to touch.
DWORD ProcessError(int error) {
  if (error == ENOENT || error == ESRCH || error == EINVAL)
    return ERROR_INVALID_PARAMETER;
  if (error == EACCES || error == EPERM)
    return ERROR_ACCESS_DENIED;
  return ErrorFromErrno(error);
}

// May the caller do what the access mask asks of the process?
DWORD CheckAccess(DWORD access, DWORD pid, int pidfd) {
  ProcessStat stat;
  if (!ReadProcessStat(pid, &stat))
    return ProcessError(errno);
  if (access & (PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION)) {
    // A kernel thread has no memory of its own to read.
    if (stat.flags & KernelThreadFlag)
      return ERROR_ACCESS_DENIED;
    int mode = access & PROCESS_VM_WRITE ? O_RDWR : O_RDONLY;
    int memory = OpenRegularFile(ProcPath(pid, "mem"), mode, 0);
    if (memory < 0)
      return ProcessError(errno);
    close(memory);
  }
  if ((access & PROCESS_TERMINATE) && SignalProcess(pidfd, pid, 0) != 0)
    return ProcessError(errno);
  return ERROR_SUCCESS;
}

// The process handles that are open now. While one is open, its process
// keeps its id for this program, as on Windows, where no other process gets
// the id of a process that a handle still holds: OpenProcess by that id gives
// a handle to the same process, even when it has ended meanwhile and the id
// has gone to another one. The scan's handle thus makes sure that a later
// open by id (for the termination) reaches the process that was scanned.
std::mutex OpenHandlesLock;
std::vector<ProcessObject *> OpenHandles;

// A new pidfd on the process of an open handle with that id; -1 when no
// handle holds one, or it has no pidfd.
int HeldPidfd(DWORD pid) {
  std::lock_guard<std::mutex> hold(OpenHandlesLock);
  for (ProcessObject *process : OpenHandles) {
    if (process->pid == pid && process->fd >= 0)
      return fcntl(process->fd, F_DUPFD_CLOEXEC, 0);
  }
  return -1;
}

// Whether some handle to the id is open (then its process is the one the id
// names for this program).
bool IdHeld(DWORD pid) {
  std::lock_guard<std::mutex> hold(OpenHandlesLock);
  for (ProcessObject *process : OpenHandles) {
    if (process->pid == pid)
      return true;
  }
  return false;
}

ProcessObject *AsProcess(HANDLE handle) {
  return static_cast<ProcessObject *>(AsHandle(handle, HandleKind::Process));
}

// The value of a "Name:   1234 kB" line of /proc/PID/status, in bytes.
SIZE_T StatusBytes(const std::string &status, const char *name) {
  std::string key = std::string("\n") + name + ":";
  size_t at = status.find(key);
  if (at == std::string::npos)
    return 0;
  unsigned long long kib =
      std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
  return static_cast<SIZE_T>(kib * 1024);
}

} // namespace

// ---- The Tool Help process snapshot: every process of /proc, in id order ----

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (flags != TH32CS_SNAPPROCESS)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // Offline, the machine's processes are not running, and the rescue
  // system's are none of its own: the list is empty.
  DIR *proc = OfflineWindowsRoot().empty() ? opendir("/proc") : nullptr;
  if (proc == nullptr && OfflineWindowsRoot().empty())
    return FailWithErrno(INVALID_HANDLE_VALUE);
  // Only processes are listed in /proc itself; their threads are below
  // /proc/PID/task.
  std::vector<DWORD> pids;
  while (dirent *item = proc != nullptr ? readdir(proc) : nullptr) {
    const char *name = item->d_name;
    if (*name == 0 || std::strspn(name, "0123456789") != std::strlen(name))
      continue;
    unsigned long pid = std::strtoul(name, nullptr, 10);
    if (pid > 0 && pid <= UINT32_MAX)
      pids.push_back(static_cast<DWORD>(pid));
  }
  if (proc != nullptr)
    closedir(proc);
  std::sort(pids.begin(), pids.end());

  auto *snapshot = new SnapshotObject();
  snapshot->kind = HandleKind::Snapshot;
  snapshot->entries.reserve(pids.size());
  for (DWORD pid : pids) {
    ProcessStat stat;
    if (!ReadProcessStat(pid, &stat))
      continue; // ended since the listing
    PROCESSENTRY32W entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    entry.th32ProcessID = pid;
    entry.cntThreads = static_cast<DWORD>(stat.threads);
    entry.th32ParentProcessID = static_cast<DWORD>(stat.parent);
    entry.pcPriClassBase = PriorityBase(stat.nice);
    SetExeFile(&entry, ExecutableName(pid, stat));
    snapshot->entries.push_back(entry);
  }
  SetLastError(ERROR_SUCCESS);
  return snapshot;
}

static BOOL CopyEntry(HANDLE handle, LPPROCESSENTRY32W entry, bool first) {
  auto *snapshot =
      static_cast<SnapshotObject *>(AsHandle(handle, HandleKind::Snapshot));
  if (snapshot == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (entry == nullptr || entry->dwSize < sizeof *entry)
    return FailWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
  if (first)
    snapshot->next = 0;
  if (snapshot->next >= snapshot->entries.size())
    return FailWith(ERROR_NO_MORE_FILES, FALSE);
  DWORD size = entry->dwSize;
  *entry = snapshot->entries[snapshot->next++];
  entry->dwSize = size;
  return TRUE;
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return CopyEntry(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return CopyEntry(snapshot, entry, false);
}

// ---- Process handles: a pidfd, so that the handle stays with its process ----

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  if (processId == 0 || processId > INT_MAX)
    return FailWith(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  bool held = IdHeld(processId);
  int pidfd = held ? HeldPidfd(processId) : PidfdOpen(processId);
  if (pidfd < 0 && (held || errno != ENOSYS))
    return FailWith(held ? ERROR_INVALID_PARAMETER : ProcessError(errno),
                    static_cast<HANDLE>(nullptr));
  DWORD error = CheckAccess(desiredAccess, processId, pidfd);
  // The checks went by id: they were about this process only if it is still
  // there now.
  if (error == ERROR_SUCCESS && !StillThere(pidfd, processId))
    error = ERROR_INVALID_PARAMETER;
  if (error != ERROR_SUCCESS) {
    if (pidfd >= 0)
      close(pidfd);
    return FailWith(error, static_cast<HANDLE>(nullptr));
  }
  auto *process = new ProcessObject();
  process->kind = HandleKind::Process;
  process->fd = pidfd;
  process->pid = processId;
  process->access = desiredAccess;
  std::lock_guard<std::mutex> hold(OpenHandlesLock);
  OpenHandles.push_back(process);
  return process;
}

BOOL CloseProcessHandle(HandleObject *object) {
  if (object->kind == HandleKind::Snapshot) {
    delete static_cast<SnapshotObject *>(object);
    return TRUE;
  }
  auto *process = static_cast<ProcessObject *>(object);
  {
    std::lock_guard<std::mutex> hold(OpenHandlesLock);
    OpenHandles.erase(
        std::remove(OpenHandles.begin(), OpenHandles.end(), process),
        OpenHandles.end());
  }
  if (process->fd >= 0)
    close(process->fd);
  delete process;
  return TRUE;
}

BOOL K32GetProcessMemoryInfo(HANDLE handle, PPROCESS_MEMORY_COUNTERS counters,
                             DWORD cb) {
  ProcessObject *process = AsProcess(handle);
  if (process == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (!(process->access &
        (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
    return FailWith(ERROR_ACCESS_DENIED, FALSE);
  if (counters == nullptr || cb < sizeof *counters)
    return FailWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
  PROCESS_MEMORY_COUNTERS values;
  std::memset(&values, 0, sizeof values);
  values.cb = sizeof values;
  std::string status;
  ProcessStat stat;
  bool read = ReadProcFile(ProcPath(process->pid, "status"), &status) &&
              ReadProcessStat(process->pid, &stat);
  // A process that has ended has no memory left; its counters read zero.
  if (read && StillThere(process->fd, process->pid)) {
    values.PageFaultCount =
        static_cast<DWORD>(stat.minorFaults + stat.majorFaults);
    values.WorkingSetSize = StatusBytes(status, "VmRSS");
    values.PeakWorkingSetSize =
        std::max(StatusBytes(status, "VmHWM"), values.WorkingSetSize);
    // Private memory, in memory or swapped out: what Windows charges to the
    // page file.
    values.PagefileUsage =
        StatusBytes(status, "RssAnon") + StatusBytes(status, "VmSwap");
    values.PeakPagefileUsage = values.PagefileUsage;
  } else if (StillThere(process->fd, process->pid)) {
    return FailWith(ProcessError(errno), FALSE);
  }
  *counters = values;
  return TRUE;
}

// ---- Criticality ----

// Whether two descriptions of a namespace link are the same namespace.
static bool SameNamespace(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process is the init of drel's own pid namespace: its id there
// (the last of its NSpid line, which gives its id in each namespace it is
// in, outermost first) is 1, and its pid namespace is drel's. Killing that
// init takes down the machine (or the container drel runs in). The init of
// any other namespace (a container's, or one that a user made with a user
// namespace of their own) is ended from outside like any process: the
// kernel drops only the SIGKILL sent from inside. When the namespaces cannot
// be compared, every init counts as the machine's.
static bool IsOwnNamespaceInit(DWORD pid, const std::string &status) {
  size_t at = status.find("\nNSpid:");
  if (at == std::string::npos)
    return false;
  size_t end = status.find('\n', at + 1);
  std::string line = status.substr(at + 8, end - at - 8);
  const char *p = line.c_str();
  char *next = nullptr;
  unsigned long innermost = 0;
  bool anyInit = false;
  for (;;) {
    unsigned long id = std::strtoul(p, &next, 10);
    if (next == p)
      break;
    innermost = id;
    anyInit = anyInit || id == 1;
    p = next;
  }
  struct stat own, theirs;
  if (stat("/proc/self/ns/pid", &own) != 0 ||
      stat(ProcPath(pid, "ns/pid").c_str(), &theirs) != 0)
    return anyInit;
  return innermost == 1 && SameNamespace(own, theirs);
}

NTSTATUS NtQueryInformationProcess(HANDLE handle, PROCESSINFOCLASS type,
                                   PVOID information, ULONG length,
                                   PULONG returnLength) {
  ProcessObject *process = AsProcess(handle);
  if (process == nullptr)
    return STATUS_INVALID_HANDLE;
  if (type != ProcessBreakOnTermination)
    return STATUS_INVALID_INFO_CLASS;
  if (!(process->access & PROCESS_QUERY_INFORMATION))
    return STATUS_ACCESS_DENIED;
  if (information == nullptr || length != sizeof(ULONG))
    return STATUS_INFO_LENGTH_MISMATCH;
  std::string status;
  if (!ReadProcFile(ProcPath(process->pid, "status"), &status) ||
      !StillThere(process->fd, process->pid))
    return STATUS_PROCESS_IS_TERMINATING;
  ULONG critical = IsOwnNamespaceInit(process->pid, status) ? 1 : 0;
  std::memcpy(information, &critical, sizeof critical);
  if (returnLength != nullptr)
    *returnLength = sizeof critical;
  return STATUS_SUCCESS;
}

BOOL QueryFullProcessImageNameW(HANDLE handle, DWORD, LPWSTR name,
                                PDWORD size) {
  ProcessObject *process = AsProcess(handle);
  if (process == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (!(process->access &
        (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
    return FailWith(ERROR_ACCESS_DENIED, FALSE);
  if (name == nullptr || size == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  char target[4096];
  ssize_t length =
      readlink(ProcPath(process->pid, "exe").c_str(), target, sizeof target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof target)
    return FailWith(length < 0 ? ProcessError(errno) : ERROR_INVALID_DATA,
                    FALSE);
  // Read by id: it named this process only if the process is still there.
  if (!StillThere(process->fd, process->pid))
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  std::u16string wide = Utf8ToUtf16(target, static_cast<size_t>(length));
  if (*size < wide.size() + 1)
    return FailWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::copy(wide.begin(), wide.end(), name);
  name[wide.size()] = 0;
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

// ---- Termination ----

// How long a termination waits for its process to end.
static const int TerminateWaitMilliseconds = 5000;

// Whether the process has ended within the wait: its pidfd becomes readable
// when it exits. Without a pidfd, an id that no longer names a running
// process (gone, or a zombie) has ended.
static bool WaitForEnd(const ProcessObject *process) {
  if (process->fd >= 0) {
    pollfd ended = {process->fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&ended, 1, TerminateWaitMilliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  }
  for (int waited = 0; waited <= TerminateWaitMilliseconds; waited += 10) {
    std::string text;
    if (!ReadProcFile(ProcPath(process->pid, "stat"), &text))
      return true;
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() &&
        (text[paren + 2] == 'Z' || text[paren + 2] == 'X'))
      return true;
    Sleep(10);
  }
  return false;
}

NTSTATUS ZwTerminateProcess(HANDLE handle, NTSTATUS) {
  ProcessObject *process = AsProcess(handle);
  if (process == nullptr)
    return STATUS_INVALID_HANDLE;
  if (!(process->access & PROCESS_TERMINATE))
    return STATUS_ACCESS_DENIED;
  if (SignalProcess(process->fd, process->pid, SIGKILL) != 0)
    return errno == ESRCH ? STATUS_PROCESS_IS_TERMINATING
                          : STATUS_ACCESS_DENIED;
  // The signal being queued is not the end: the kernel drops it for the init
  // of the sender's own namespace, which then runs on.
  return WaitForEnd(process) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Process times: only the start, which tells a process from a later one
// that got its id ----

// The clock ticks after boot at which the process started (field 22 of
// /proc/PID/stat).
static bool StartTicks(DWORD pid, unsigned long long *ticks) {
  std::string text;
  if (!ReadProcFile(ProcPath(pid, "stat"), &text))
    return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size())
    return false;
  // After the name: field 3 (the state) onwards; the start is field 22.
  const char *at = text.c_str() + close + 2;
  for (int field = 3; field < 22; field++) {
    at = std::strchr(at, ' ');
    if (at == nullptr)
      return false;
    at++;
  }
  return std::sscanf(at, "%llu", ticks) == 1;
}

static bool BootTime(unsigned long long *seconds) {
  std::string text;
  if (!ReadProcFile("/proc/stat", &text))
    return false;
  size_t at = text.find("\nbtime ");
  return at != std::string::npos &&
         std::sscanf(text.c_str() + at + 7, "%llu", seconds) == 1;
}

BOOL GetProcessTimes(HANDLE handle, LPFILETIME creationTime,
                     LPFILETIME exitTime, LPFILETIME kernelTime,
                     LPFILETIME userTime) {
  ProcessObject *process = AsProcess(handle);
  if (process == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (!(process->access &
        (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)))
    return FailWith(ERROR_ACCESS_DENIED, FALSE);
  unsigned long long ticks = 0, boot = 0;
  long perSecond = sysconf(_SC_CLK_TCK);
  if (!StartTicks(process->pid, &ticks) || !BootTime(&boot) || perSecond <= 0 ||
      !StillThere(process->fd, process->pid))
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  struct timespec start;
  start.tv_sec = static_cast<time_t>(
      boot + ticks / static_cast<unsigned long long>(perSecond));
  start.tv_nsec = static_cast<long>(
      (ticks % static_cast<unsigned long long>(perSecond)) *
      (1000000000ull / static_cast<unsigned long long>(perSecond)));
  FILETIME zero = {0, 0};
  if (creationTime != nullptr)
    *creationTime = FileTimeOf(start);
  if (exitTime != nullptr)
    *exitTime = zero;
  if (kernelTime != nullptr)
    *kernelTime = zero;
  if (userTime != nullptr)
    *userTime = zero;
  return TRUE;
}
