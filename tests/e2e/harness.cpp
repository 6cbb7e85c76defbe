// The end-to-end harness: a scratch working directory per test and a
// launcher that starts the native or the Windows build in it.
//
// Divisions: the launcher; the fixture and its files; the sandbox (a process
// namespace of the test's own); running the program, on a pipe or on a
// terminal; wine prefixes.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

const Launcher &CurrentLauncher() {
  static const Launcher launcher = [] {
    Launcher result;
    result.program = DREL_PROGRAM;
    const char *setting = std::getenv("DREL_LAUNCH");
    if (setting == nullptr)
      return result;
    std::string text(setting);
    if (text.compare(0, 5, "wine:") == 0) {
      result.wine = true;
      result.program = text.substr(5);
    } else if (text.compare(0, 7, "native:") == 0) {
      result.program = text.substr(7);
    }
    return result;
  }();
  return launcher;
}

static void MakeDirectories(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

static void RemoveTree(const std::string &path) {
  pid_t child = fork();
  if (child == 0) {
    execlp("rm", "rm", "-rf", "--", path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status;
  waitpid(child, &status, 0);
}

void DrelTest::SetUp() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/drel-e2e-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  ASSERT_NE(mkdtemp(buffer.data()), nullptr) << std::strerror(errno);
  root = buffer.data();
  dir = root + "/wd";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
  if (!IsWine())
    MakeSandbox();
}

// The init of the namespace mounts the namespace's own /proc and then
// becomes "cat" reading a pipe: a small process that ends when the test
// closes the pipe.
void DrelTest::MakeSandbox() {
  int alive[2], ready[2];
  if (pipe(alive) != 0 || pipe(ready) != 0)
    return;
  pid_t keeper = fork();
  if (keeper == 0) {
    close(alive[1]);
    close(ready[0]);
    pid_t init = -1;
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) {
      int mounted[2];
      if (pipe(mounted) == 0 && (init = fork()) == 0) {
        close(mounted[0]);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  nullptr) != 0)
          _exit(1);
        int null = open("/dev/null", O_RDWR);
        dup2(alive[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        ssize_t told = write(mounted[1], "m", 1);
        (void)told;
        close(mounted[1]);
        execlp("cat", "cat", static_cast<char *>(nullptr));
        _exit(127);
      }
      close(mounted[1]);
      char byte;
      if (init > 0 && read(mounted[0], &byte, 1) != 1)
        init = -1;
    }
    std::string told = std::to_string(init > 0 ? init : 0) + "\n";
    ssize_t written = write(ready[1], told.data(), told.size());
    (void)written;
    close(ready[1]);
    close(alive[0]);
    int status = 0;
    if (init > 0)
      waitpid(init, &status, 0);
    _exit(0);
  }
  close(alive[0]);
  close(ready[1]);
  sandboxKeeper_ = keeper;
  sandboxAlive_ = alive[1];
  fcntl(sandboxAlive_, F_SETFD, FD_CLOEXEC);
  char text[32] = {};
  ssize_t n = read(ready[0], text, sizeof text - 1);
  close(ready[0]);
  pid_t init = n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
  if (init <= 0)
    return;
  std::string ns = "/proc/" + std::to_string(init) + "/ns/";
  sandboxPid_ = open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
  sandboxMount_ = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (sandboxPid_ >= 0 && sandboxMount_ >= 0)
    sandboxInit_ = init;
}

void DrelTest::EnterSandbox() const {
  if (!HasSandbox())
    return;
  if (setns(sandboxMount_, CLONE_NEWNS) != 0 ||
      setns(sandboxPid_, CLONE_NEWPID) != 0)
    _exit(124);
  pid_t inside = fork();
  if (inside == 0)
    return;
  int status = 0;
  while (waitpid(inside, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void DrelTest::TearDown() {
  // The namespace's init ends with its input, and every process still in
  // the namespace ends with it.
  if (sandboxAlive_ >= 0)
    close(sandboxAlive_);
  if (sandboxKeeper_ > 0)
    waitpid(sandboxKeeper_, nullptr, 0);
  if (sandboxPid_ >= 0)
    close(sandboxPid_);
  if (sandboxMount_ >= 0)
    close(sandboxMount_);
  if (ownWinePrefix_)
    RunCommand({"wineserver", "-k"});
  if (!root.empty() && std::getenv("DREL_KEEP_TEST_DIRS") == nullptr)
    RemoveTree(root);
}

void DrelTest::WriteFile(const std::string &relative,
                         const std::string &content) {
  std::string path = dir + "/" + relative;
  size_t slash = path.rfind('/');
  MakeDirectories(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void DrelTest::WriteRules(const std::string &file, const std::string &registry,
                          const std::string &process) {
  if (!file.empty())
    WriteFile("rules/file.yar", file);
  if (!registry.empty())
    WriteFile("rules/registry.yar", registry);
  if (!process.empty())
    WriteFile("rules/process.yar", process);
}

bool DrelTest::Exists(const std::string &relative) const {
  struct stat info;
  return lstat((dir + "/" + relative).c_str(), &info) == 0;
}

std::string DrelTest::ProgramDirectory() const {
  if (!IsWine())
    return dir;
  std::string windows = "Z:" + dir;
  for (char &c : windows)
    if (c == '/')
      c = '\\';
  return windows;
}

static std::string ReadWhole(const std::string &path, bool *exists) {
  std::ifstream in(path, std::ios::binary);
  *exists = in.good();
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The Windows runtime writes stdout in text mode: every "\n" leaves as
// "\r\n". Undo that one translation so both builds compare alike.
static std::string UndoTextMode(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string WithoutStatusLines(const std::string &console) {
  std::string out;
  out.reserve(console.size());
  size_t at = 0;
  while (at < console.size()) {
    size_t end = console.find('\n', at);
    size_t next = end == std::string::npos ? console.size() : end + 1;
    bool lineStart = at == 0 || console[at - 1] == '\n';
    if (lineStart && end != std::string::npos &&
        console.compare(at, 13, "[*]Progress: ") == 0) {
      // A progress line after a rewritten line ends that line with "\r\n";
      // the "\r\n" is the progress line's own.
      if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)
        out.resize(out.size() - 2);
      at = next;
      continue;
    }
    if (lineStart && console.compare(at, 10, "[Summary]\n") == 0) {
      size_t record = console.find("\n[*]Record: ", at);
      if (record != std::string::npos) {
        size_t recordEnd = console.find('\n', record + 1);
        at = recordEnd == std::string::npos ? console.size() : recordEnd + 1;
        continue;
      }
    }
    out.append(console, at, next - at);
    at = next;
  }
  return out;
}

// How a child on its way to the program failed, told to the test through a
// pipe that closes on exec: the step and its errno.
enum StartStep {
  StartDirectory = 1,
  StartOpen,
  StartUser,
  StartReach,
  StartExec
};
struct StartFailure {
  int step;
  int error;
};

[[noreturn]] static void FailStart(int report, int step) {
  StartFailure failure = {step, errno};
  if (report >= 0) {
    ssize_t told = write(report, &failure, sizeof failure);
    (void)told;
  }
  _exit(127);
}

// In a child process: becomes the program, started as the launcher says,
// with the extra environment variables of the test. With an open program
// file it runs that file, as it was opened; a failure is told on report.
[[noreturn]] static void
ExecProgram(const Launcher &launcher,
            const std::vector<std::pair<std::string, std::string>> &environment,
            const std::vector<std::string> &arguments, int report = -1,
            int programFile = -1, const std::string &programPath = "") {
  for (const auto &variable : environment)
    setenv(variable.first.c_str(), variable.second.c_str(), 1);
  std::vector<const char *> argv;
  if (launcher.wine) {
    setenv("WINEDEBUG", "-all", 1);
    argv.push_back("wine");
  }
  argv.push_back(programFile >= 0 ? programPath.c_str()
                                  : launcher.program.c_str());
  for (const std::string &argument : arguments)
    argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  if (programFile >= 0)
    fexecve(programFile, const_cast<char *const *>(argv.data()), environ);
  else
    execvp(argv[0], const_cast<char *const *>(argv.data()));
  FailStart(report, StartExec);
}

std::string NotAdministratorLine(long runAsUser) {
  if (CurrentLauncher().wine ||
      (runAsUser >= 0 ? runAsUser == 0 : geteuid() == 0))
    return std::string();
  return "[!]Not run as administrator (root on POSIX): what only an "
         "administrator may read is not scanned\n";
}

int BatchExitCode(int asRoot) {
  if (NotAdministratorLine().empty() || (asRoot != 0 && asRoot != 3))
    return asRoot;
  return 5;
}

// The program is copied into a folder of the test's own, readable and
// runnable by anyone (the build's may be of mode 0700 under a umask of 077),
// under its own name, which the process walk shows.
bool DrelTest::CopyProgramForUser(std::string *error) {
  if (!userProgram_.empty())
    return true;
  const std::string &program = CurrentLauncher().program;
  std::string folder = root + "/program";
  std::string copy = folder + "/" + program.substr(program.rfind('/') + 1);
  if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0) {
    *error = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  int in = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  bool copied = in >= 0 && out >= 0;
  char buffer[1 << 16];
  ssize_t n = 0;
  while (copied && (n = read(in, buffer, sizeof buffer)) > 0)
    copied = write(out, buffer, static_cast<size_t>(n)) == n;
  copied = copied && n == 0 && fchmod(out, 0755) == 0;
  int failed = errno;
  if (out >= 0 && close(out) != 0)
    copied = false;
  if (in >= 0)
    close(in);
  if (!copied) {
    *error =
        "cannot copy " + program + " to " + copy + ": " + std::strerror(failed);
    return false;
  }
  userProgram_ = copy;
  return true;
}

RunResult DrelTest::Run(const std::string &input) {
  // Now and then wine fails to start a program at all ("Application could
  // not be started ..."), before any of it runs; that says nothing about the
  // program, so such a start is made again.
  for (int attempt = 1;; attempt++) {
    RunResult result = RunOnce(input);
    if (!IsWine() || attempt == 3 ||
        result.console.compare(0, 31, "Application could not be starte") != 0)
      return result;
    std::fprintf(stderr, "wine did not start the program (attempt %d): %s",
                 attempt, result.console.c_str());
  }
}

RunResult DrelTest::RunOnce(const std::string &input) {
  RunResult result;
  std::string inputPath = root + "/stdin";
  std::string outputPath = root + "/stdout";
  {
    std::ofstream in(inputPath, std::ios::binary);
    in << input;
  }
  const Launcher &launcher = CurrentLauncher();
  const std::string asUser =
      runAsUser >= 0 ? " as uid " + std::to_string(runAsUser) : std::string();
  std::string copyError;
  bool copied =
      runAsUser < 0 || launcher.wine || CopyProgramForUser(&copyError);
  int report[2] = {-1, -1};
  if (!copied || pipe2(report, O_CLOEXEC) != 0) {
    result.errors = "cannot run drel" + asUser + ": " +
                    (copied ? std::string(std::strerror(errno)) : copyError);
    ADD_FAILURE() << result.errors;
    return result;
  }
  // Standard input kept open and silent, as a remote shell keeps it.
  int heldInput[2] = {-1, -1};
  if (keepInputOpen && pipe(heldInput) != 0)
    heldInput[0] = heldInput[1] = -1;
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    int in =
        heldInput[0] >= 0 ? heldInput[0] : open(inputPath.c_str(), O_RDONLY);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err =
        open((root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setpgid(0, 0);
    EnterSandbox(); // a new mount namespace starts at its root
    if (chdir(dir.c_str()) != 0)
      FailStart(report[1], StartDirectory);
    // Opened while still root: the user need not reach the copy's folder.
    int programFile = -1;
    if (!userProgram_.empty() &&
        (programFile = open(userProgram_.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
      FailStart(report[1], StartOpen);
    if (runAsUser >= 0 && (setgroups(0, nullptr) != 0 ||
                           setgid(static_cast<gid_t>(runAsUser)) != 0 ||
                           setuid(static_cast<uid_t>(runAsUser)) != 0))
      FailStart(report[1], StartUser);
    // The working directory is held already; but the program names it by
    // its path too, which the user must be able to follow.
    if (runAsUser >= 0 && access(dir.c_str(), X_OK) != 0)
      FailStart(report[1], StartReach);
    if (prepareProgram)
      prepareProgram();
    ExecProgram(launcher, environment, arguments, report[1], programFile,
                userProgram_);
  }
  close(report[1]);
  fcntl(report[0], F_SETFL, O_NONBLOCK);
  // A run that hangs is a failure of its own, not a stuck test suite. A run
  // with process rules walks every process of the machine, which takes a
  // while where many processes are big.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (heldInput[0] >= 0) {
    close(heldInput[0]);
    close(heldInput[1]);
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  // Every end of the pipe but this one has closed by now: at the program's
  // exec, or with the child.
  StartFailure failure = {0, 0};
  bool failed = read(report[0], &failure, sizeof failure) == sizeof failure;
  close(report[0]);
  bool exists;
  result.fullConsole = ReadWhole(outputPath, &exists);
  if (launcher.wine)
    result.fullConsole = UndoTextMode(result.fullConsole);
  result.console = WithoutStatusLines(result.fullConsole);
  result.report = ReadWhole(dir + "/QOVlog.log", &result.hasReport);
  result.errors = ReadWhole(root + "/stderr", &exists);
  unlink(inputPath.c_str());
  unlink(outputPath.c_str());
  if (failed) {
    // Nothing of the program ran: no exit code of its own to compare.
    std::string reason = std::strerror(failure.error);
    if (failure.step == StartDirectory)
      result.errors = "cannot enter " + dir + ": " + reason;
    else if (failure.step == StartUser)
      result.errors =
          "cannot become uid " + std::to_string(runAsUser) + ": " + reason;
    else if (failure.step == StartReach)
      result.errors = "cannot run drel" + asUser + " in " + dir + ": " + reason;
    else
      result.errors = "cannot run drel" + asUser + ": " + reason;
    result.exitCode = -1;
    ADD_FAILURE() << result.errors;
  }
  return result;
}

RunResult DrelTest::RunAnswering(const std::string &prompt,
                                 const std::string &answer, bool *prompted) {
  *prompted = false;
  RunResult result;
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
    return result;
  const Launcher &launcher = CurrentLauncher();
  pid_t child = fork();
  if (child == 0) {
    dup2(input[0], 0);
    dup2(output[1], 1);
    // The process that waits outside the sandbox never execs: the other
    // ends must not stay open in it, or the input would never end.
    for (int end : {input[0], input[1], output[0], output[1]})
      close(end);
    int err = open("/dev/null", O_WRONLY);
    dup2(err, 2);
    setpgid(0, 0);
    EnterSandbox();
    if (chdir(dir.c_str()) != 0)
      _exit(126);
    ExecProgram(launcher, environment, {});
  }
  close(input[0]);
  close(output[1]);
  int toProgram = input[1];
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(600);
  std::string console;
  for (;;) {
    pollfd ready = {output[0], POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      char chunk[4096];
      ssize_t n = read(output[0], chunk, sizeof chunk);
      if (n <= 0)
        break; // every writer has gone
      console.append(chunk, static_cast<size_t>(n));
    }
    bool waited =
        std::chrono::steady_clock::now() - start > std::chrono::seconds(60);
    // Under wine the runtime's text mode ends lines with "\r\n".
    std::string seen = launcher.wine ? UndoTextMode(console) : console;
    if (toProgram >= 0 && (seen.find(prompt) != std::string::npos || waited)) {
      *prompted = !waited;
      ssize_t sent = write(toProgram, answer.data(), answer.size());
      (void)sent;
      close(toProgram);
      toProgram = -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-child, SIGKILL);
      result.timedOut = true;
      break;
    }
  }
  if (toProgram >= 0)
    close(toProgram);
  close(output[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  result.fullConsole = launcher.wine ? UndoTextMode(console) : console;
  result.console = WithoutStatusLines(result.fullConsole);
  bool exists;
  result.report = ReadWhole(dir + "/QOVlog.log", &result.hasReport);
  (void)exists;
  return result;
}

std::string DrelTest::RunOnTerminal(const std::string &input) {
  const Launcher &launcher = CurrentLauncher();
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0)
    return std::string();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(126);
    if (prepareProgram)
      prepareProgram();
    ExecProgram(launcher, environment, arguments);
  }
  ssize_t typed = write(master, input.data(), input.size());
  (void)typed;
  std::string screen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status;
  bool ended = false;
  // Read until the program has ended and the terminal has nothing more; a
  // helper process of wine's may keep the terminal open after that.
  for (;;) {
    pollfd ready = {master, POLLIN, 0};
    int events = poll(&ready, 1, 100);
    if (events > 0) {
      char chunk[4096];
      ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0)
        break;
      screen.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (ended)
      break;
    // A console may drop what was typed before the program asked for it, so
    // the input goes on being typed while the program runs.
    typed = write(master, input.data(), input.size());
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      break;
    }
  }
  if (!ended)
    waitpid(child, &status, 0);
  close(master);
  return screen;
}

int DrelTest::RunCommand(const std::vector<std::string> &command,
                         std::string *output) {
  std::string outputPath = root + "/command-output";
  pid_t child = fork();
  if (child == 0) {
    setenv("WINEDEBUG", "-all", 1);
    for (const auto &variable : environment)
      setenv(variable.first.c_str(), variable.second.c_str(), 1);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out, 1);
    dup2(null, 2);
    std::vector<char *> arguments;
    for (const std::string &word : command)
      arguments.push_back(const_cast<char *>(word.c_str()));
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (output != nullptr) {
    bool exists;
    *output = ReadWhole(outputPath, &exists);
    output->erase(std::remove(output->begin(), output->end(), '\r'),
                  output->end());
  }
  unlink(outputPath.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the program is a 32-bit Windows one (PE machine 014c), which the
// emulated wine runs under qemu; a 64-bit one it runs natively.
static bool Is32BitProgram(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char dos[64];
  if (!in.read(reinterpret_cast<char *>(dos), sizeof dos))
    return false;
  uint32_t offset = dos[60] | dos[61] << 8 | dos[62] << 16 |
                    static_cast<uint32_t>(dos[63]) << 24;
  unsigned char header[6];
  in.seekg(offset);
  if (!in.read(reinterpret_cast<char *>(header), sizeof header))
    return false;
  return std::memcmp(header, "PE\0\0\x4c\x01", 6) == 0;
}

bool DrelTest::WineIsEmulated() const {
  if (!IsWine() || !Is32BitProgram(CurrentLauncher().program))
    return false;
  const char *path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (access((folder + "/wine").c_str(), X_OK) != 0)
      continue;
    // The first wine on PATH is the one the runs use.
    return access((folder + "/qemu-i386").c_str(), X_OK) == 0;
  }
  return false;
}

bool DrelTest::UseOwnWinePrefix() {
  if (!IsWine())
    return true;
  environment.emplace_back("WINEPREFIX", root + "/wine");
  environment.emplace_back("WINEARCH", "win64");
  environment.emplace_back("WINEDLLOVERRIDES", "mscoree,mshtml=");
  ownWinePrefix_ = true;
  // On a busy machine wineboot now and then gives up part-way through making
  // a prefix (seen with the 32-bit half under an emulator); made again, the
  // prefix is whole, and that says nothing about the program.
  for (int attempt = 1;; attempt++) {
    int status = RunCommand({"wineboot", "-i"});
    if (status == 0)
      return true;
    if (attempt == 3)
      return false;
    std::fprintf(stderr, "wineboot failed (attempt %d, exit code %d)\n",
                 attempt, status);
  }
}
