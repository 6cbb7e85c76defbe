// End-to-end harness: runs the built drel in a fresh working directory of
// its own and captures its console text, exit code and report file.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
  std::string console; // standard output, line ends as the POSIX build writes them
  int exitCode = -1;
  bool timedOut = false;
  bool hasReport = false;
  std::string report; // QOVlog.log, byte for byte
};

// How the program is started: the native binary, or a Windows build under
// wine. Chosen by DREL_LAUNCH ("native:PATH" or "wine:PATH"), defaulting to
// the native binary of this build.
struct Launcher {
  bool wine = false;
  std::string program;
};
const Launcher &CurrentLauncher();

class DrelTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file below the working directory, creating its folders.
  void WriteFile(const std::string &relative, const std::string &content);
  void WriteConfig(const std::string &content) { WriteFile("config.yml", content); }
  // Writes the three rule files; an empty text leaves that file out.
  void WriteRules(const std::string &file, const std::string &registry,
                  const std::string &process);
  bool Exists(const std::string &relative) const;

  // Runs drel in the working directory with the given standard input.
  RunResult Run(const std::string &input = "");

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

  // When set (>= 0), Run starts the program under this user and group id,
  // for cases that need what root may not be refused.
  int runAsUser = -1;

  std::string root; // scratch folder of the test, holding dir
  // Variables set in the program's environment for its runs, on top of the
  // test's own (for instance DREL_REGISTRY, or WINEPREFIX for a prefix of the
  // test's own).
  std::vector<std::pair<std::string, std::string>> environment;
  // Called in the program's process right before it starts, for a limit of
  // the test's own (a file size limit, for instance).
  std::function<void()> prepareProgram;
  std::string dir;  // the working directory on this machine
  bool IsWine() const { return CurrentLauncher().wine; }

private:
  bool ownWinePrefix_ = false;
};

// The banner and title line that every run starts with.
extern const char *const Banner;

// A config.yml with the given lists (YAML flow text) and flags.
std::string ConfigText(const std::string &specialFiles,
                       const std::string &scanPaths, bool deleteFile,
                       bool terminateProcess);
