// End-to-end harness: runs the built drel in a fresh working directory of
// its own and captures its console text, exit code and report file.
#pragma once

#include "expected.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

struct RunResult {
  // Standard output, line ends as the POSIX build writes them, without the
  // progress lines and the summary block (WithoutStatusLines), so that what
  // every run printed before compares byte for byte.
  std::string console;
  std::string fullConsole; // the same with every line the program printed
  int exitCode = -1;
  bool timedOut = false;
  bool hasReport = false;
  std::string report; // QOVlog.log, byte for byte
  std::string errors; // standard error
};

// A console text without the lines that depend on time: each progress line
// ("[*]Progress: ...", with the "\r\n" that ends a rewritten line before it)
// and the summary block from "[Summary]" to its "[*]Record: " line.
std::string WithoutStatusLines(const std::string &console);

// How the program is started: the native binary, or a Windows build under
// wine. Chosen by DREL_LAUNCH ("native:PATH" or "wine:PATH"), defaulting to
// the native binary of this build.
struct Launcher {
  bool wine = false;
  std::string program;
};
const Launcher &CurrentLauncher();

// The line that a run without root's rights prints before it says what it
// will remove: natively, a run as another user than root (as runAsUser when
// that is set, else as the tests' own user). Empty under wine, whose user is
// an administrator.
std::string NotAdministratorLine(long runAsUser = -1);
// The exit code of a batch run as the tests' own user, given the code of a
// run as root: without root's rights a run is incomplete (5), unless a worse
// outcome (a failed removal, a lost report, a refused start) ends it.
int BatchExitCode(int asRoot);

class DrelTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file below the working directory, creating its folders.
  void WriteFile(const std::string &relative, const std::string &content);
  void WriteConfig(const std::string &content) {
    WriteFile("config.yml", content);
  }
  // Writes the three rule files; an empty text leaves that file out.
  void WriteRules(const std::string &file, const std::string &registry,
                  const std::string &process);
  bool Exists(const std::string &relative) const;

  // Runs drel in the working directory with the given standard input.
  RunResult Run(const std::string &input = "");

  // Runs drel with pipes for its standard input and output, as in
  // "drel | tee run.log", and holds the input back until the output so far
  // holds the prompt; then it sends the answer and ends the input. When the
  // prompt has not arrived within a minute, the input is ended unanswered.
  // *prompted tells whether the prompt came before any input.
  RunResult RunAnswering(const std::string &prompt, const std::string &answer,
                         bool *prompted);

  // Runs drel on a terminal of its own (a pseudo-terminal), typing the input
  // again and again until it ends, and returns everything the terminal
  // received, control sequences and all.
  std::string RunOnTerminal(const std::string &input);

  // The working directory as the program sees it ("Z:\..." under wine).
  std::string ProgramDirectory() const;

  // Runs a command (a wine tool, for instance) with the test's environment
  // variables and no input; returns its exit status, and its standard output
  // in *output when given (carriage returns removed).
  int RunCommand(const std::vector<std::string> &command,
                 std::string *output = nullptr);

  // Under wine: has the runs of this test use a fresh wine prefix of the
  // test's own below root, for a test whose runs may change the registry
  // beyond what it can put back (deleting wine's own services). Its
  // wineserver is stopped when the test ends.
  bool UseOwnWinePrefix();

  // When set (>= 0; the tests must run as root for it), Run starts the
  // program under this user and group id, for cases that need what root may
  // not be refused. It runs a copy of the program that the user may run,
  // opened before the change of user, so that no folder on the way to the
  // build (a clone in a home of mode 0700) keeps it from starting; a start
  // that fails all the same fails the test with "cannot run drel as uid N:"
  // and the reason, never as an exit code of the program.
  long runAsUser = -1;

  // The program's command-line arguments for Run.
  std::vector<std::string> arguments;
  // When set, Run gives the program a standard input that stays open and
  // silent until it ends (a pipe), as a remote shell does.
  bool keepInputOpen = false;
  // A run that takes longer than this is stopped and counts as timed out.
  int deadlineSeconds = 600;

  std::string root; // scratch folder of the test, holding dir
  // Variables set in the program's environment for its runs, on top of the
  // test's own (for instance DREL_REGISTRY, or WINEPREFIX for a prefix of the
  // test's own).
  std::vector<std::pair<std::string, std::string>> environment;
  // Called in the program's process right before it starts, for a limit of
  // the test's own (a file size limit, for instance).
  std::function<void()> prepareProgram;
  std::string dir; // the working directory on this machine
  bool IsWine() const { return CurrentLauncher().wine; }
  // Whether the wine on PATH runs under a user-mode emulator (qemu-user, for
  // 32-bit programs on a kernel without 32-bit support): it takes signals
  // such as the file size limit's over, so a limit kills the program there.
  bool WineIsEmulated() const;

  // Natively the program runs in a process namespace of the test's own, with
  // a /proc of its own, so that a process walk sees only what the test starts
  // there and never the rest of the machine. It takes root; without it (and
  // under wine) the runs share the machine's processes.
  bool HasSandbox() const { return sandboxInit_ > 0; }
  // In a child just forked, before it execs: moves what it runs into the
  // sandbox. The child itself stays outside, waits for the process inside
  // and ends as it ended; nothing changes when there is no sandbox.
  void EnterSandbox() const;

private:
  RunResult RunOnce(const std::string &input);
  // The copy of the program for runAsUser, made on the first such run.
  bool CopyProgramForUser(std::string *error);
  std::string userProgram_;
  bool ownWinePrefix_ = false;
  void MakeSandbox();
  pid_t sandboxKeeper_ = -1; // outside: waits for the namespace's init
  pid_t sandboxInit_ = -1;   // the init, as this namespace sees it
  int sandboxAlive_ = -1;    // the init runs while this stays open
  int sandboxPid_ = -1, sandboxMount_ = -1; // its namespaces
};
