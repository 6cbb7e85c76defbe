// Unit tests for the process calls: the Tool Help snapshot, process handles,
// the memory counters and termination, tried on a marker child of the test's
// own. On Windows they hold the system's calls to the same expectations.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_util.h"

// The layouts that Windows gives these structures for the pointer size at
// hand; the POSIX definitions must match them.
static_assert(sizeof(PROCESSENTRY32W) == (sizeof(void *) == 4 ? 556 : 568),
              "PROCESSENTRY32W");
static_assert(offsetof(PROCESSENTRY32W, th32ProcessID) == 8, "th32ProcessID");
static_assert(offsetof(PROCESSENTRY32W, szExeFile) ==
                  (sizeof(void *) == 4 ? 36 : 44),
              "szExeFile");
static_assert(sizeof(PROCESSENTRY32W::szExeFile) == 260 * sizeof(WCHAR),
              "szExeFile");
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) ==
                  (sizeof(void *) == 4 ? 40 : 72),
              "PROCESS_MEMORY_COUNTERS");
static_assert(offsetof(PROCESS_MEMORY_COUNTERS, WorkingSetSize) ==
                  (sizeof(void *) == 4 ? 12 : 16),
              "WorkingSetSize");

namespace {

// NTSTATUS values, which the Windows headers keep apart from windows.h.
const NTSTATUS AccessDenied = static_cast<NTSTATUS>(0xC0000022L);
const NTSTATUS ProcessIsTerminating = static_cast<NTSTATUS>(0xC000010AL);

// Every entry of a fresh snapshot, by process id.
std::map<DWORD, PROCESSENTRY32W> TakeSnapshot() {
  std::map<DWORD, PROCESSENTRY32W> entries;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
  if (snapshot == INVALID_HANDLE_VALUE)
    return entries;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    EXPECT_EQ(entries.count(entry.th32ProcessID), 0u)
        << "listed twice: " << entry.th32ProcessID;
    entries[entry.th32ProcessID] = entry;
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(CloseHandle(snapshot));
  return entries;
}

// The marker program as a child of the test: it runs until its standard
// input is closed, or until it is killed.
class MarkerChild {
public:
  MarkerChild() { Start(); }
  ~MarkerChild() { Stop(); }
  MarkerChild(const MarkerChild &) = delete;
  MarkerChild &operator=(const MarkerChild &) = delete;

  DWORD pid() const { return pid_; }
  // The executable's file name, as the snapshot should give it.
  const std::string &name() const { return name_; }
  bool started() const { return pid_ != 0; }

  // Closes the child's input and collects it.
  void Stop();
  // Waits for the child to end on its own or by a kill; true if it ended
  // within the time.
  bool Ended(int milliseconds);
  // How it ended: killed by SIGKILL on POSIX; on Windows the exit status.
  bool killedWithStatus(DWORD windowsStatus) const;

private:
  void Start();
  DWORD pid_ = 0;
  std::string name_;
  bool ended_ = false;
#ifdef _WIN32
  HANDLE process_ = nullptr, input_ = nullptr;
  DWORD exitCode_ = 0;
#else
  std::string copy_;
  int input_ = -1;
  int status_ = 0;
#endif
};

#ifdef _WIN32

void MarkerChild::Start() {
  // The marker sits beside drel.exe, one folder above the test program.
  WCHAR own[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring path(own, length);
  path.erase(path.find_last_of(L'\\'));
  path.erase(path.find_last_of(L'\\') + 1);
  path += L"drel_marker.exe";
  name_ = "drel_marker.exe";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE childInput, output, childOutput;
  ASSERT_TRUE(CreatePipe(&childInput, &input_, &inherit, 0));
  ASSERT_TRUE(CreatePipe(&output, &childOutput, &inherit, 0));
  SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput;
  startup.hStdOutput = childOutput;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command = L"\"" + path + L"\" 00";
  PROCESS_INFORMATION info;
  BOOL created = CreateProcessW(path.c_str(), &command[0], nullptr, nullptr,
                                TRUE, 0, nullptr, nullptr, &startup, &info);
  CloseHandle(childInput);
  CloseHandle(childOutput);
  if (!created) {
    CloseHandle(output);
    ADD_FAILURE() << "cannot start the marker, error " << GetLastError();
    return;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  // The marker says its id once it runs.
  char line[32] = {};
  DWORD got = 0;
  ReadFile(output, line, sizeof line - 1, &got, nullptr);
  CloseHandle(output);
  pid_ = info.dwProcessId;
  EXPECT_EQ(std::strtoul(line, nullptr, 10), pid_);
}

void MarkerChild::Stop() {
  if (input_ != nullptr)
    CloseHandle(input_);
  input_ = nullptr;
  if (process_ != nullptr) {
    Ended(10000);
    CloseHandle(process_);
  }
  process_ = nullptr;
}

bool MarkerChild::Ended(int milliseconds) {
  if (ended_)
    return true;
  if (process_ == nullptr ||
      WaitForSingleObject(process_, milliseconds) != WAIT_OBJECT_0)
    return false;
  GetExitCodeProcess(process_, &exitCode_);
  ended_ = true;
  return true;
}

bool MarkerChild::killedWithStatus(DWORD windowsStatus) const {
  return ended_ && exitCode_ == windowsStatus;
}

#else

void MarkerChild::Start() {
  // A copy under a name longer than the kernel's 15-byte short name, so that
  // the snapshot shows whether it gives the executable's name.
  copy_ = TempPath("drel-marker-with-a-long-name");
  {
    std::ifstream in(DREL_MARKER, std::ios::binary);
    std::ofstream out(copy_, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(copy_.c_str(), 0755), 0);
  name_ = copy_.substr(copy_.rfind('/') + 1);
  int input[2], output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(input[0], 0);
    dup2(output[1], 1);
    close(input[1]);
    close(output[0]);
    execl(copy_.c_str(), copy_.c_str(), "00", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  input_ = input[1];
  fcntl(input_, F_SETFD, FD_CLOEXEC);
  char line[32] = {};
  ssize_t got = read(output[0], line, sizeof line - 1);
  close(output[0]);
  ASSERT_GT(got, 0) << "the marker did not start";
  pid_ = static_cast<DWORD>(child);
  EXPECT_EQ(std::strtoul(line, nullptr, 10), pid_);
}

void MarkerChild::Stop() {
  if (input_ >= 0)
    close(input_);
  input_ = -1;
  if (pid_ != 0 && !Ended(10000)) {
    kill(static_cast<pid_t>(pid_), SIGKILL); // our own child only
    Ended(10000);
  }
  if (!copy_.empty())
    unlink(copy_.c_str());
  copy_.clear();
}

bool MarkerChild::Ended(int milliseconds) {
  if (ended_)
    return true;
  if (pid_ == 0)
    return false;
  for (int waited = 0; waited <= milliseconds; waited += 10) {
    if (waitpid(static_cast<pid_t>(pid_), &status_, WNOHANG) ==
        static_cast<pid_t>(pid_)) {
      ended_ = true;
      return true;
    }
    usleep(10000);
  }
  return false;
}

bool MarkerChild::killedWithStatus(DWORD) const {
  return ended_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
}

#endif

bool UnderWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string OwnName() {
#ifdef _WIN32
  return "drel_unit_tests.exe";
#else
  return "drel_unit_tests";
#endif
}

} // namespace

#ifndef _WIN32
// The kernel's short name of every process whose executable cannot be read
// now, by its id.
static std::map<DWORD, std::string> KernelNames() {
  std::map<DWORD, std::string> names;
  DIR *proc = opendir("/proc");
  if (proc == nullptr)
    return names;
  while (dirent *entry = readdir(proc)) {
    char *end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != 0)
      continue;
    char target[16];
    std::string folder = std::string("/proc/") + entry->d_name;
    if (readlink((folder + "/exe").c_str(), target, sizeof target) >= 0)
      continue;
    std::ifstream comm(folder + "/comm");
    std::string name;
    if (std::getline(comm, name))
      names[static_cast<DWORD>(pid)] = name;
  }
  closedir(proc);
  return names;
}
#endif

TEST(ProcessesTest, SnapshotListsThisProcessAndAChildByExecutableName) {
  MarkerChild child;
  ASSERT_TRUE(child.started());
  // A second thread of our own must not show up as a process.
  std::atomic<bool> stop{false};
  std::atomic<long> threadId{0};
  std::thread worker([&] {
#ifndef _WIN32
    threadId = static_cast<long>(syscall(SYS_gettid));
#endif
    while (!stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (threadId == 0 && !UnderWindows())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
#ifndef _WIN32
  // Other processes of the machine exec, rename themselves and end at any
  // time; a name is compared only for a process whose executable could not
  // be read before the snapshot nor after it, under the same name.
  std::map<DWORD, std::string> namesBefore = KernelNames();
#endif
  std::map<DWORD, PROCESSENTRY32W> entries = TakeSnapshot();
  stop = true;
  worker.join();

  ASSERT_EQ(entries.count(GetCurrentProcessId()), 1u);
  const PROCESSENTRY32W &own = entries[GetCurrentProcessId()];
  EXPECT_EQ(Narrow(own.szExeFile), OwnName());
  EXPECT_GE(own.cntThreads, 2u);
  EXPECT_EQ(own.dwSize, sizeof own);

  ASSERT_EQ(entries.count(child.pid()), 1u);
  const PROCESSENTRY32W &marker = entries[child.pid()];
  EXPECT_EQ(Narrow(marker.szExeFile), child.name());
  EXPECT_EQ(marker.th32ParentProcessID, GetCurrentProcessId());
#ifndef _WIN32
  EXPECT_EQ(entries.count(static_cast<DWORD>(threadId.load())), 0u)
      << "a thread listed as a process";
  // Where the executable cannot be read (kernel threads, processes that
  // guard themselves), the name is the kernel's short name.
  for (const auto &item : entries) {
    char target[16];
    std::string pid = std::to_string(item.first);
    if (readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target) >= 0)
      continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    if (!std::getline(comm, name))
      continue; // ended since the snapshot
    auto before = namesBefore.find(item.first);
    if (before == namesBefore.end() || before->second != name)
      continue; // changed (or started) while the snapshot was taken
    // A kernel worker renames itself after the work it takes up
    // ("kworker/u8:1-writeback"); only the worker's own part stays.
    if (name.compare(0, 8, "kworker/") == 0) {
      std::string listed = Narrow(item.second.szExeFile);
      EXPECT_EQ(listed.substr(0, listed.find('-')),
                name.substr(0, name.find('-')))
          << "process " << pid;
      continue;
    }
    EXPECT_EQ(Narrow(item.second.szExeFile), name) << "process " << pid;
  }
#endif
}

TEST(ProcessesTest, SnapshotRefusesAnEntryTooSmall) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry - 1;
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  entry.dwSize = sizeof entry;
  EXPECT_TRUE(Process32FirstW(snapshot, &entry));
  CloseHandle(snapshot);
}

// A process that does not exist, or no longer does, does not open.
TEST(ProcessesTest, OpenProcessFailsForAProcessThatIsNotThere) {
  DWORD gone;
  {
    MarkerChild child;
    ASSERT_TRUE(child.started());
    gone = child.pid();
    child.Stop();
  }
  struct Case {
    const char *name;
    DWORD pid;
  };
  std::vector<Case> cases = {{"id 0", 0}};
  // wine keeps the object of an ended process for a while after its last
  // handle is closed; Windows and POSIX let it go at once.
  if (!UnderWine())
    cases.push_back({"ended child", gone});
  for (const Case &row : cases) {
    for (DWORD access : {DWORD(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ),
                         DWORD(PROCESS_TERMINATE)}) {
      SCOPED_TRACE(testing::Message() << row.name << ", access " << access);
      SetLastError(ERROR_SUCCESS);
      HANDLE process = OpenProcess(access, FALSE, row.pid);
      EXPECT_EQ(process, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      if (process != nullptr)
        CloseHandle(process);
    }
  }
}

TEST(ProcessesTest, WorkingSetIsTheResidentSize) {
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                            GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  PROCESS_MEMORY_COUNTERS before;
  ASSERT_TRUE(K32GetProcessMemoryInfo(self, &before, sizeof before));
  EXPECT_EQ(before.cb, sizeof before);
  EXPECT_GT(before.WorkingSetSize, 0u);
  EXPECT_GE(before.PeakWorkingSetSize, before.WorkingSetSize);

  // 64 MiB touched page by page must show in the working set.
  const size_t size = 64u << 20;
  std::vector<char> block(size);
  for (size_t at = 0; at < size; at += 4096)
    block[at] = static_cast<char>(at);
  PROCESS_MEMORY_COUNTERS after;
  ASSERT_TRUE(K32GetProcessMemoryInfo(self, &after, sizeof after));
  EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + (48u << 20));
  EXPECT_LT(after.WorkingSetSize, before.WorkingSetSize + (256u << 20));

  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(K32GetProcessMemoryInfo(self, &after, sizeof after - 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  CloseHandle(self);

  HANDLE terminateOnly =
      OpenProcess(PROCESS_TERMINATE, FALSE, GetCurrentProcessId());
  ASSERT_NE(terminateOnly, nullptr);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(K32GetProcessMemoryInfo(terminateOnly, &after, sizeof after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(terminateOnly);
}

TEST(ProcessesTest, TerminationNeedsTheRightAndReachesOnlyItsProcess) {
  MarkerChild child;
  ASSERT_TRUE(child.started());

  HANDLE queryOnly = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, child.pid());
  ASSERT_NE(queryOnly, nullptr);
  EXPECT_EQ(ZwTerminateProcess(queryOnly, 1), AccessDenied);
  CloseHandle(queryOnly);
  EXPECT_FALSE(child.Ended(200)) << "terminated without PROCESS_TERMINATE";

  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, child.pid());
  ASSERT_NE(process, nullptr);
  NTSTATUS status = ZwTerminateProcess(process, 1);
  EXPECT_TRUE(NT_SUCCESS(status)) << std::hex << status;
  ASSERT_TRUE(child.Ended(10000));
  // On Windows the status is the one given; POSIX can only kill outright.
  EXPECT_TRUE(child.killedWithStatus(1));

#ifndef _WIN32
  // The child is collected and its id free for another process; the handle
  // still means the child, so a second kill fails rather than reaching a
  // newcomer with the same id.
  EXPECT_EQ(ZwTerminateProcess(process, 1), ProcessIsTerminating);
#endif
  CloseHandle(process);
}

#ifndef _WIN32
// Another user's process opens only for what that user lets us do; a kernel
// thread has no memory to read, even for root.
TEST(ProcessesTest, OpenProcessRefusesWhatTheCallerMayNotDo) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to look at this process as another user";
  DWORD parent = GetCurrentProcessId();
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(10);
    int failures = 0;
    for (DWORD access : {DWORD(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ),
                         DWORD(PROCESS_TERMINATE)}) {
      HANDLE process = OpenProcess(access, FALSE, parent);
      if (process != nullptr || GetLastError() != ERROR_ACCESS_DENIED)
        failures++;
    }
    HANDLE query =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
    if (query == nullptr)
      failures++;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become another user";

  for (const auto &item : TakeSnapshot()) {
    std::ifstream stat("/proc/" + std::to_string(item.first) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    unsigned long flags = 0;
    if (close == std::string::npos ||
        std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %lu",
                    &flags) != 1 ||
        !(flags & 0x00200000))
      continue;
    SCOPED_TRACE(Narrow(item.second.szExeFile));
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                 FALSE, item.first);
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    break; // one kernel thread tells it
  }
}

// A child that waits for its end, for the namespace test below.
static pid_t Sleeper() {
  pid_t child = fork();
  if (child == 0) {
    for (;;)
      pause();
  }
  return child;
}

// Runs as pid 1 of a pid namespace of its own; returns a bit per failure.
static int HeldIdsAndInits() {
  int failures = 0;
  // An id that ends and goes to another process while a handle still holds
  // the old one: an open by that id reaches the old process (which has
  // ended), never the newcomer.
  pid_t old = Sleeper();
  HANDLE scanned = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                               FALSE, static_cast<DWORD>(old));
  if (scanned == nullptr)
    return 64;
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << old - 1;
  }
  pid_t newcomer = Sleeper();
  if (newcomer != old)
    return 128; // the id could not be given again
  HANDLE reopened =
      OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(old));
  if (reopened != nullptr) {
    ZwTerminateProcess(reopened, 1);
    CloseHandle(reopened);
  }
  if (waitpid(newcomer, nullptr, WNOHANG) != 0 || kill(newcomer, 0) != 0)
    failures |= 1; // the newcomer was killed
  CloseHandle(scanned);
  // No handle holds the id now: it names the newcomer, and a kill ends it.
  reopened =
      OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(newcomer));
  if (reopened == nullptr || !NT_SUCCESS(ZwTerminateProcess(reopened, 1)))
    failures |= 2;
  if (reopened != nullptr)
    CloseHandle(reopened);
  waitpid(newcomer, nullptr, 0);

  // A kill sent to the namespace's own init is dropped by the kernel: no
  // success while the init lives on. The init is critical; nothing else is.
  pid_t member = fork();
  if (member == 0) {
    int result = 0;
    HANDLE init =
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, 1);
    HANDLE self =
        OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
    ULONG critical = 0;
    if (init == nullptr || self == nullptr)
      _exit(1);
    if (!NT_SUCCESS(NtQueryInformationProcess(init, ProcessBreakOnTermination,
                                              &critical, sizeof critical,
                                              nullptr)) ||
        critical != 1)
      result |= 1;
    if (!NT_SUCCESS(NtQueryInformationProcess(self, ProcessBreakOnTermination,
                                              &critical, sizeof critical,
                                              nullptr)) ||
        critical != 0)
      result |= 2;
    if (NT_SUCCESS(ZwTerminateProcess(init, 1)))
      result |= 4;
    _exit(result);
  }
  int status = 0;
  waitpid(member, &status, 0);
  if (!WIFEXITED(status))
    failures |= 4;
  else
    failures |= (WEXITSTATUS(status) & 7) << 3;
  return failures;
}

// In a pid namespace of the test's own, whose init (the test's child) can
// hand a freed id to a new process at will.
TEST(ProcessesTest, HeldIdsReachTheirOwnProcessAndInitsAreNotKilled) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, for a pid namespace of the test's own";
  pid_t keeper = fork();
  if (keeper == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
      _exit(200);
    pid_t init = fork();
    if (init == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0)
        _exit(201);
      _exit(HeldIdsAndInits());
    }
    int status = 0;
    waitpid(init, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 202);
  }
  int status = 0;
  ASSERT_EQ(waitpid(keeper, &status, 0), keeper);
  ASSERT_TRUE(WIFEXITED(status));
  int failures = WEXITSTATUS(status);
  ASSERT_LT(failures, 64) << "could not set up: " << failures;
  EXPECT_FALSE(failures & 1) << "a kill by a reused id reached the newcomer";
  EXPECT_FALSE(failures & 2) << "the newcomer could not be killed by its id";
  EXPECT_FALSE(failures & 8) << "the namespace's init is not critical";
  EXPECT_FALSE(failures & 16) << "another process is critical";
  EXPECT_FALSE(failures & 32) << "a kill of the init counted as success";
  EXPECT_FALSE(failures & 4) << "the namespace member did not end";
}

// The init of a pid namespace that is not drel's (here one that any user may
// make, with a user namespace of its own) is no critical process: it is
// ended from outside like any other, where a kill from inside would be
// dropped.
TEST(ProcessesTest, AnotherNamespacesInitIsEndedLikeAnyProcess) {
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);
  pid_t maker = fork();
  if (maker == 0) {
    close(ids[0]);
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
      _exit(1);
    pid_t init = fork(); // pid 1 of the new namespace
    if (init == 0) {
      for (;;)
        pause();
    }
    ssize_t told = write(ids[1], &init, sizeof init);
    (void)told;
    int status = 0;
    waitpid(init, &status, 0);
    _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 2);
  }
  close(ids[1]);
  pid_t init = 0;
  ssize_t got = read(ids[0], &init, sizeof init);
  close(ids[0]);
  if (got != sizeof init) {
    waitpid(maker, nullptr, 0);
    GTEST_SKIP() << "user namespaces are not open to this process";
  }
  HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION,
                               FALSE, static_cast<DWORD>(init));
  ASSERT_NE(process, nullptr) << "last error " << GetLastError();
  ULONG critical = 1;
  EXPECT_TRUE(NT_SUCCESS(
      NtQueryInformationProcess(process, ProcessBreakOnTermination, &critical,
                                sizeof critical, nullptr)));
  EXPECT_EQ(critical, 0u);
  EXPECT_TRUE(NT_SUCCESS(ZwTerminateProcess(process, 1)));
  CloseHandle(process);
  int status = 0;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the namespace's init was not ended";
}

// The scan reads the pages that a process holds, wherever they lie: bytes
// written into a reservation of 8 GiB (MAP_NORESERVE, a few pages touched)
// are found, without the reservation being read page by page.
TEST(ProcessesTest, MemoryScanFindsHeldPagesOfAReservation) {
  // The bytes are made in the child at run time, from a seed the compiler
  // cannot see, so that they lie nowhere else in its memory; the rule names
  // them as hex text.
  volatile unsigned seed = 0x9C;
  auto byteAt = [&seed](unsigned i) {
    return static_cast<unsigned char>((seed + i * 0x35u) & 0xFF);
  };
  std::string hex;
  for (unsigned i = 0; i < 8; i++) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X ", byteAt(i));
    hex += digits;
  }
  ScopedRuleSet rules("rule Held { strings: $a = { " + hex +
                          "} condition: $a }",
                      ConsoleMatchCallback);
  ASSERT_EQ(rules.loadResult(), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    const size_t reserved = size_t(8) << 30;
    auto *area = static_cast<unsigned char *>(
        mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (area == MAP_FAILED)
      _exit(1);
    for (unsigned i = 0; i < 8; i++)
      area[reserved / 2 + 100 + i] = byteAt(i);
    ssize_t told = write(ready[1], "r", 1);
    (void)told;
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  std::string console = CaptureStdout([&] {
    MatchFlag = false;
    EXPECT_EQ(
        ScanProcessMemory(rules.ruleSet().scanner, static_cast<DWORD>(child)),
        ERROR_SUCCESS);
  });
  EXPECT_TRUE(MatchFlag) << console;
  kill(child, SIGKILL); // the test's own child
  waitpid(child, nullptr, 0);
}
#endif

#ifndef _WIN32
#include "platform/posix/internal.h"

// The maps text is read field by field: a file may be named like one of the
// kernel's pseudo-mappings, and only the kernel's own vsyscall page (no
// inode) is left out.
TEST(ProcessesTest, MapsTextGivesEveryReadableMappingByItsFields) {
  struct Case {
    const char *what;
    std::string maps;
    std::vector<std::pair<uint64_t, uint64_t>> readable;
  };
  const std::vector<Case> cases = {
      {"a file named [vsyscall] is read like any other",
       ReadWholeFile(DREL_TEST_FIXTURES "/maps-vsyscall-name.txt"),
       {{0x55d0a0000000, 0x55d0a0001000}}},
      {"a file named exactly [vsyscall] with an inode",
       "1000-2000 r--p 00000000 fe:00 77 [vsyscall]\n",
       {{0x1000, 0x2000}}},
      {"the kernel's vsyscall page",
       "ffffffffff600000-ffffffffff601000 r-xp 00000000 00:00 0"
       "                  [vsyscall]\n",
       {}},
      {"anonymous, heap and stack; not readable is left out",
       "1000-2000 rw-p 00000000 00:00 0 \n"
       "2000-3000 ---p 00000000 00:00 0\n"
       "3000-5000 rw-p 00000000 00:00 0                          [heap]\n"
       "7000-8000 rw-p 00000000 00:00 0    [stack]",
       {{0x1000, 0x2000}, {0x3000, 0x5000}, {0x7000, 0x8000}}},
      {"a path with blanks and a deleted mark",
       "a000-b000 r--s 00001000 08:01 1234   /tmp/a [vsyscall] (deleted)\n",
       {{0xa000, 0xb000}}},
      {"lines not in the kernel's form",
       "1000-2000 r\n-2000 r--p 0 0:0 0\n2000-1000 r--p 0 0:0 0\n"
       "1000-2000 r--p 0 0:0 x\n1000-2000 r--p 0 0:0\n"
       "10000000000000000-10000000000000001 r--p 0 0:0 0\n"
       "3000-4000 r--p 0 0:0 0\n",
       {{0x3000, 0x4000}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<uint64_t, uint64_t>> found;
    for (const MemoryMapping &mapping : ReadableMappings(c.maps))
      found.push_back({mapping.start, mapping.end});
    EXPECT_EQ(found, c.readable);
  }
}
#endif
