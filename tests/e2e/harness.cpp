// The end-to-end harness: a scratch working directory per test and a
// launcher that starts the native or the Windows build in it.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

const char *const Banner = " ____    ____    _____   _                    \n"
                           "|  _ \\  |  _ \\  | ____| | |                   \n"
                           "| | | | | |_) | |  _|   | |                   \n"
                           "| |_| | |  _ <  | |___  | |___                \n"
                           "|____/  |_| \\_\\ |_____| |_____|               \n"
                           "QOV--Kelvo.\n\n";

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

std::string ConfigText(const std::string &specialFiles,
                       const std::string &scanPaths, bool deleteFile,
                       bool terminateProcess) {
  return "SpecialFiles: " + specialFiles + "\nScanPaths: " + scanPaths +
         "\nDeleteFile: " + (deleteFile ? "true" : "false") +
         "\nTerminateProcess: " + (terminateProcess ? "true" : "false") + "\n";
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

// In a child process: becomes the program, started as the launcher says,
// with the extra environment variables of the test.
[[noreturn]] static void ExecProgram(
    const Launcher &launcher,
    const std::vector<std::pair<std::string, std::string>> &environment,
    const std::vector<std::string> &arguments) {
  for (const auto &variable : environment)
    setenv(variable.first.c_str(), variable.second.c_str(), 1);
  std::vector<const char *> argv;
  if (launcher.wine) {
    setenv("WINEDEBUG", "-all", 1);
    argv.push_back("wine");
  }
  argv.push_back(launcher.program.c_str());
  for (const std::string &argument : arguments)
    argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  execvp(argv[0], const_cast<char *const *>(argv.data()));
  _exit(127);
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
  // Standard input kept open and silent, as a remote shell keeps it.
  int heldInput[2] = {-1, -1};
  if (keepInputOpen && pipe(heldInput) != 0)
    heldInput[0] = heldInput[1] = -1;
  pid_t child = fork();
  if (child == 0) {
    int in = heldInput[0] >= 0 ? heldInput[0] : open(inputPath.c_str(), O_RDONLY);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setpgid(0, 0);
    EnterSandbox(); // a new mount namespace starts at its root
    if (chdir(dir.c_str()) != 0)
      _exit(126);
    if (runAsUser >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(runAsUser)) != 0 ||
         setuid(static_cast<uid_t>(runAsUser)) != 0))
      _exit(125);
    if (prepareProgram)
      prepareProgram();
    ExecProgram(launcher, environment, arguments);
  }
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
  bool exists;
  result.console = ReadWhole(outputPath, &exists);
  if (launcher.wine)
    result.console = UndoTextMode(result.console);
  result.report = ReadWhole(dir + "/QOVlog.log", &result.hasReport);
  unlink(inputPath.c_str());
  unlink(outputPath.c_str());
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

bool DrelTest::UseOwnWinePrefix() {
  if (!IsWine())
    return true;
  environment.emplace_back("WINEPREFIX", root + "/wine");
  environment.emplace_back("WINEARCH", "win64");
  environment.emplace_back("WINEDLLOVERRIDES", "mscoree,mshtml=");
  ownWinePrefix_ = true;
  return RunCommand({"wineboot", "-i"}) == 0;
}

static bool WalkError(std::string *error, const std::string &text) {
  if (error != nullptr)
    *error = text;
  return false;
}

// Whether the text after a "Scan process" line is one that the walk prints.
static bool KnownOutcome(const WalkedProcess &process) {
  const std::string &after = process.after;
  if (after.empty() || after == "[*]Skip drel itself..\n" ||
      after == "[!]OpenProcess Failed! Skip this process " + process.name + "\n" ||
      after == "[!]Process Memory too big. Skip this process " + process.name + "\n")
    return true;
  char line[64];
  std::snprintf(line, sizeof line, "Match process 0x%05lX, ", process.pid);
  std::string match = line + process.name + ", ";
  if (after.compare(0, 12, "Match Rule: ") != 0)
    return false;
  for (const char *outcome : {"", "Terminate success\n", "Terminate fail\n"}) {
    std::string ending = match + outcome;
    if (after.size() > ending.size() &&
        after.compare(after.size() - ending.size(), ending.size(), ending) == 0 &&
        after[after.size() - ending.size() - 1] == '\n')
      return true;
  }
  return false;
}

bool TakeProcessWalk(std::string *console, std::vector<WalkedProcess> *walk,
                     std::string *error) {
  walk->clear();
  const std::string header = "[Process Scan]\n", footer = "Scan finished\n";
  const std::string line = "Scan process 0x";
  size_t begin = console->find(header);
  if (begin == std::string::npos)
    return WalkError(error, "no process walk");
  size_t end = console->find(footer, begin);
  if (end == std::string::npos)
    return WalkError(error, "the walk does not end");
  std::string body = console->substr(begin + header.size(),
                                     end - begin - header.size());
  for (size_t at = 0; at < body.size();) {
    if (body.compare(at, line.size(), line) != 0)
      return WalkError(error, "not a process line: " + body.substr(at, 80));
    size_t digits = at + line.size();
    size_t comma = body.find(", ", digits);
    size_t newline = body.find('\n', digits);
    if (comma == std::string::npos || newline == std::string::npos ||
        newline < comma)
      return WalkError(error, "broken process line: " + body.substr(at, 80));
    std::string hex = body.substr(digits, comma - digits);
    WalkedProcess process;
    process.pid = std::strtoul(hex.c_str(), nullptr, 16);
    char formatted[32];
    std::snprintf(formatted, sizeof formatted, "%05lX", process.pid);
    if (hex != formatted)
      return WalkError(error, "process id not as %05X: " + hex);
    process.name = body.substr(comma + 2, newline - comma - 2);
    size_t next = body.find(line, newline + 1);
    if (next == std::string::npos)
      next = body.size();
    process.after = body.substr(newline + 1, next - newline - 1);
    if (!KnownOutcome(process))
      return WalkError(error, "unexpected after " + process.name + ": " +
                                  process.after);
    walk->push_back(process);
    at = next;
  }
  if (walk->empty())
    return WalkError(error, "the walk lists no process");
  console->erase(begin, end + footer.size() - begin);
  return true;
}

std::string LoadedConfigDocument(bool terminateProcess, bool processLoaded,
                                 bool fileLoaded, bool registryLoaded) {
  auto word = [](bool b) { return b ? "true" : "false"; };
  return std::string("LoadedConfig:\n"
                     "  - ScanPath:\n"
                     "      []\n"
                     "  - SpecialFiles:\n"
                     "      []\n"
                     "  - isDeleteFile: false\n"
                     "  - isTerminateProcess: ") +
         word(terminateProcess) +
         "\nYARALoadStatus:\n"
         "  - Process: " + word(processLoaded) +
         "\n  - File: " + word(fileLoaded) +
         "\n  - Reg: " + word(registryLoaded);
}

std::string Announcement(bool processLoaded, bool terminate,
                         bool registryLoaded, bool deleteService,
                         bool fileLoaded, bool deleteFile) {
  std::string text;
  text += !processLoaded ? "[*]Processes: no process scan, none will be terminated\n"
          : terminate    ? "[*]Processes: detected processes will be terminated\n"
                         : "[*]Processes: detected processes will only be reported\n";
  text += !registryLoaded ? "[*]Services: no service scan, no key will be deleted\n"
          : deleteService ? "[*]Services: the keys of detected services will be "
                            "backed up and deleted\n"
                          : "[*]Services: detected services will only be reported\n";
  text += !fileLoaded ? "[*]Files: no file scan, no file will be deleted\n"
          : deleteFile ? "[*]Files: detected files will be backed up and deleted\n"
                       : "[*]Files: detected files will only be reported\n";
  return text;
}
