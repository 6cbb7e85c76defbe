// The process scan end to end, against a marker process of the test's own
// (marker_process.h): no other process can match, and only the marker can be
// terminated.
#include "marker_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const FileFailed = "[!]File rules load failed, Skip File scan. \n";
const char *const RegistryFailed =
    "[!]Registry rules load failed, Skip Registry scan\n";

std::string ProgramName() {
  const std::string &program = CurrentLauncher().program;
  return program.substr(program.rfind('/') + 1);
}

std::string ReportHead(bool terminate) {
  RunShape shape;
  shape.processLoaded = true;
  shape.terminate = terminate;
  return LoadedConfigDocument(shape) + "\n---\nScanedProcess:\n";
}

class ProcessScanTest : public DrelTest {
protected:
  // For RunWalk: several markers may match.
  static const unsigned long AnyMarker = ~0ul;

  // Runs drel with only the process rules and checks what every walk must
  // show: the walk's form, the rest of the console, the tool's own entry,
  // and no match but the marker's. Returns the walk.
  std::vector<WalkedProcess> RunWalk(const std::string &rules, bool terminate,
                                     RunResult *result,
                                     unsigned long marker = 0,
                                     const std::string &threads = "") {
    WriteConfig(ConfigText("[]", "[]", false, terminate) +
                (threads.empty() ? "" : "ScanThreads: " + threads + "\n") +
                moreConfig);
    WriteRules("", "", rules);
    *result = Run();
    std::string console = result->console;
    std::vector<WalkedProcess> walk;
    std::string error;
    EXPECT_TRUE(TakeProcessWalk(&console, &walk, &error)) << error;
    // A run as another user than root says what it cannot reach.
    const std::string rights = NotAdministratorLine(runAsUser);
    RunShape shape;
    shape.processLoaded = true;
    shape.terminate = terminate;
    EXPECT_EQ(console, std::string(Banner) + moreEcho +
                           "[*]Read config success!\n" + FileFailed +
                           RegistryFailed + rights + Announcement(shape) +
                           "Press Enter to continue...\n"
                           "Finished\n"
                           "Press Enter to continue...\n");
    EXPECT_EQ(result->exitCode, 0);
    int own = 0;
    for (const WalkedProcess &process : walk) {
      if (process.after == "[*]Skip drel itself..\n") {
        own++;
        EXPECT_EQ(process.name, ProgramName());
      }
      if (process.pid != marker && marker != AnyMarker) {
        EXPECT_EQ(process.after.find("Match Rule"), std::string::npos)
            << "matched another process: " << process.name;
      }
    }
    EXPECT_EQ(own, 1) << "the tool's own entry, once";
    return walk;
  }

  // Keys that RunWalk adds to config.yml, and the lines that echo them.
  std::string moreConfig, moreEcho;

  static const WalkedProcess *Find(const std::vector<WalkedProcess> &walk,
                                   unsigned long pid) {
    for (const WalkedProcess &process : walk)
      if (process.pid == pid)
        return &process;
    return nullptr;
  }
};

} // namespace

TEST_F(ProcessScanTest, MarkerMatchedByThreeRulesIsRecordedAndTerminated) {
  std::string hex = RandomHex(20);
  MarkerProcess marker;
  std::string error;
  ASSERT_TRUE(marker.Start(hex, &error, [this] { EnterSandbox(); })) << error;
  // Three rules, in an order that is not the alphabet's: the head of the
  // marker, the whole with metadata, the tail.
  std::string rules =
      Rule("Marker_Head", hex.substr(0, 20)) +
      Rule("Marker_Whole", hex, "purpose = \"drel test marker\"") +
      Rule("Marker_Tail", hex.substr(20));
  RunResult result;
  std::vector<WalkedProcess> walk = RunWalk(rules, true, &result, marker.pid);

  const WalkedProcess *found = Find(walk, marker.pid);
  ASSERT_NE(found, nullptr) << "the marker is not in the walk";
  EXPECT_EQ(found->name, MarkerName());
  EXPECT_EQ(found->after, "Match Rule: Marker_Head\n"
                          "Match Rule: Marker_Whole\n"
                          "  purpose: drel test marker\n"
                          "Match Rule: Marker_Tail\n"
                          "Match process " +
                              Hex5(marker.pid) + ", " + MarkerName() +
                              ", Terminate success\n");
  EXPECT_EQ(result.report, ReportHead(true) +
                               "  - Rule: Marker_Head\n"
                               "  - Rule: Marker_Whole\n"
                               "  - Rule: Marker_Tail\n"
                               "  - ProcessPid: " +
                               std::to_string(marker.pid) +
                               "\n"
                               "  - ProcessName: " +
                               MarkerName() +
                               "\n"
                               "  - TerminateStatus: Successful");
  EXPECT_TRUE(marker.Ended(30000)) << "the marker still runs";
  EXPECT_TRUE(marker.Terminated()) << marker.How();
}

TEST_F(ProcessScanTest, WithoutTerminationTheMarkerRunsOnAndItsLineStaysOpen) {
  std::string hex = RandomHex(20);
  MarkerProcess marker;
  std::string error;
  ASSERT_TRUE(marker.Start(hex, &error, [this] { EnterSandbox(); })) << error;
  RunResult result;
  std::vector<WalkedProcess> walk =
      RunWalk(Rule("Marker", hex), false, &result, marker.pid);

  const WalkedProcess *found = Find(walk, marker.pid);
  ASSERT_NE(found, nullptr) << "the marker is not in the walk";
  std::string match =
      "Match process " + Hex5(marker.pid) + ", " + MarkerName() + ", ";
  EXPECT_EQ(found->after, "Match Rule: Marker\n" + match);
  // The match line has no end of its own: the next line of the walk goes on
  // where it stops.
  size_t at = result.console.find(match);
  ASSERT_NE(at, std::string::npos);
  std::string next = result.console.substr(at + match.size(), 15);
  EXPECT_TRUE(next == "Scan process 0x" || next == "Scan finished\nF") << next;
  EXPECT_EQ(result.report, ReportHead(false) +
                               "  - Rule: Marker\n"
                               "  - ProcessPid: " +
                               std::to_string(marker.pid) +
                               "\n"
                               "  - ProcessName: " +
                               MarkerName());
  EXPECT_FALSE(marker.Ended(500)) << "the marker was terminated";
}

// A process that drel may not read is named and skipped, and nothing of it
// reaches the report. As root, drel runs as another user than the marker's,
// and the marker, which would match, is the process refused. As any other
// user, the process refused is init, another user's, and the rule's token is
// one that no process holds: every process of the user's own is open to
// drel, and none of them may match.
TEST_F(ProcessScanTest, AProcessThatCannotBeOpenedIsSkipped) {
  if (IsWine())
    GTEST_SKIP() << "wine lets every process of its prefix be opened by "
                    "anyone; no process there refuses";
  std::string hex = RandomHex(20);
  MarkerProcess marker;
  unsigned long refused = 1;
  std::string refusedName;
  if (geteuid() == 0) {
    std::string error;
    ASSERT_TRUE(marker.Start(hex, &error, [this] { EnterSandbox(); })) << error;
    refused = marker.pid;
    refusedName = MarkerName();
    runAsUser = 65534; // nobody
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  } else {
    struct stat init;
    if (stat("/proc/1", &init) != 0)
      GTEST_SKIP() << "needs root, or a process of another user: /proc/1 is "
                      "not visible here";
    if (init.st_uid == geteuid())
      GTEST_SKIP() << "needs root, or a process of another user: init runs "
                      "as this user here";
    std::FILE *comm = std::fopen("/proc/1/comm", "r");
    char name[64] = {};
    if (comm != nullptr && std::fgets(name, sizeof name, comm) != nullptr)
      refusedName = std::string(name, std::strcspn(name, "\n"));
    if (comm != nullptr)
      std::fclose(comm);
    ASSERT_FALSE(refusedName.empty()) << "cannot read /proc/1/comm";
  }
  RunResult result;
  std::vector<WalkedProcess> walk = RunWalk(Rule("Marker", hex), true, &result);
  const WalkedProcess *found = Find(walk, refused);
  ASSERT_NE(found, nullptr) << "process " << refused << " is not in the walk";
  EXPECT_EQ(found->name, refusedName);
  EXPECT_EQ(found->after,
            "[!]OpenProcess Failed! Skip this process " + refusedName + "\n");
  EXPECT_EQ(result.report, ReportHead(true) + "  []");
  if (marker.pid != 0) {
    EXPECT_FALSE(marker.Ended(500)) << "the marker was terminated";
  }
}

TEST_F(ProcessScanTest, NothingMatchedLeavesAnEmptySection) {
  // A token that no process holds.
  RunResult result;
  std::vector<WalkedProcess> walk =
      RunWalk(Rule("Nothing", RandomHex(20)), true, &result);
  EXPECT_GT(walk.size(), 1u);
  EXPECT_EQ(result.report, ReportHead(true) + "  []");
  // In the sandbox the walk meets only its init and drel.
  if (HasSandbox()) {
    ASSERT_EQ(walk.size(), 2u);
    EXPECT_EQ(walk[0].pid, 1u);
    EXPECT_EQ(walk[0].name, "cat");
    EXPECT_EQ(walk[0].after, "");
  }
}

// Four threads show, record and terminate what one thread does, in the
// order of the process list, each termination right after its match.
TEST_F(ProcessScanTest, FourThreadsGiveTheWalkOfOne) {
  const int Count = 6;
  std::string hex = RandomHex(20);
  std::string rules =
      Rule("Marker_Whole", hex, "purpose = \"drel test marker\"");
  auto startMarkers = [&](std::vector<MarkerProcess> *markers) {
    for (MarkerProcess &marker : *markers) {
      std::string error;
      ASSERT_TRUE(marker.Start(hex, &error, [this] { EnterSandbox(); }))
          << error;
    }
  };
  // Without termination the same markers serve both runs.
  std::vector<MarkerProcess> markers(Count);
  startMarkers(&markers);
  std::vector<std::vector<WalkedProcess>> walks;
  std::vector<std::string> reports;
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    RunResult result;
    std::vector<WalkedProcess> walk =
        RunWalk(rules, false, &result, AnyMarker, threads);
    int matched = 0;
    std::vector<WalkedProcess> others;
    for (const WalkedProcess &process : walk) {
      if (process.after.find("Match process") != std::string::npos)
        matched++;
      if (process.after == "[*]Skip drel itself..\n") // its id differs
        continue;
      // Outside a sandbox the machine's processes come and go between the
      // runs; the markers stay.
      bool ours = false;
      for (const MarkerProcess &marker : markers)
        ours = ours || marker.pid == process.pid;
      if (ours || HasSandbox() || IsWine())
        others.push_back(process);
    }
    EXPECT_EQ(matched, Count);
    walks.push_back(others);
    reports.push_back(result.report);
  }
  ASSERT_EQ(walks[0].size(), walks[1].size());
  for (size_t i = 0; i < walks[0].size(); i++) {
    EXPECT_EQ(walks[0][i].pid, walks[1][i].pid);
    EXPECT_EQ(walks[0][i].name, walks[1][i].name);
    EXPECT_EQ(walks[0][i].after, walks[1][i].after);
  }
  EXPECT_EQ(reports[0], reports[1]);
  for (MarkerProcess &marker : markers)
    EXPECT_FALSE(marker.Ended(0)) << "not to be terminated";

  // With termination, every marker is ended, each right after its match.
  std::vector<MarkerProcess> doomed(Count);
  startMarkers(&doomed);
  RunResult result;
  std::vector<WalkedProcess> walk =
      RunWalk(rules, true, &result, AnyMarker, "4");
  for (MarkerProcess &marker : doomed) {
    const WalkedProcess *process = Find(walk, marker.pid);
    ASSERT_NE(process, nullptr) << marker.pid;
    EXPECT_NE(process->after.find("Match process " + Hex5(marker.pid) + ", " +
                                  MarkerName() + ", Terminate success\n"),
              std::string::npos)
        << process->after;
    EXPECT_TRUE(marker.Ended(30000)) << marker.How();
    EXPECT_TRUE(marker.Terminated()) << marker.How();
  }
}

// A process whose scan takes longer than ScanTimeout is a skip with its own
// line and record entry, never a detection or a termination; a process that
// only an excluded rule matches is shown and recorded, and left alone. The
// walk goes on past both, with a progress line while the slow one holds it.
TEST_F(ProcessScanTest, ATimeoutOrAnExcludedRuleNeverTerminates) {
  std::string slowHex = RandomHex(20), noisyHex = RandomHex(20);
  MarkerProcess slow, noisy;
  std::string error;
  ASSERT_TRUE(slow.Start(slowHex, &error, [this] { EnterSandbox(); })) << error;
  ASSERT_TRUE(noisy.Start(noisyHex, &error, [this] { EnterSandbox(); }))
      << error;
  std::string rules =
      "rule Slow {\n  strings:\n    $m = { " + RuleHex(slowHex) +
      " }\n  condition:\n    $m and for all i in (0..0x7FFFFFFF) : "
      "(for all j in (0..0x7FFFFFFF) : (i + j >= 0))\n}\n" +
      Rule("Noisy", noisyHex);
  // Wine reads a process's memory slowly (under an emulator slower still):
  // long enough there for every scan but the endless one to end.
  const std::string timeout = IsWine() ? "30" : "2";
  moreConfig = "ScanTimeout: " + timeout +
               "\nExcludeRules: [Noisy]\nProgressInterval: 1\n";
  moreEcho = "[*]Loaded ExcludeRule :Noisy\n";
  RunResult result;
  std::vector<WalkedProcess> walk = RunWalk(rules, true, &result);

  const WalkedProcess *timedOut = Find(walk, slow.pid);
  ASSERT_NE(timedOut, nullptr) << "the slow marker is not in the walk";
  EXPECT_EQ(timedOut->after, "[!]Process scan took longer than ScanTimeout (" +
                                 timeout + " s). Skip this process " +
                                 MarkerName() + "\n");
  const WalkedProcess *excluded = Find(walk, noisy.pid);
  ASSERT_NE(excluded, nullptr) << "the noisy marker is not in the walk";
  EXPECT_EQ(excluded->after,
            "[*]Match of an excluded rule, not acted on: Noisy\n");
  EXPECT_EQ(result.report, ReportHead(true) + "  []");
  EXPECT_FALSE(slow.Ended(500)) << "terminated on a timeout";
  EXPECT_FALSE(noisy.Ended(0)) << "terminated on an excluded rule";

  std::ostringstream whole;
  whole << std::ifstream(dir + "/backup/journal.jsonl").rdbuf();
  const std::string record = whole.str();
  EXPECT_NE(record.find("\"event\":\"skip\",\"kind\":\"process\",\"pid\":" +
                        std::to_string(slow.pid) + ",\"name\":\"" +
                        MarkerName() + "\",\"reason\":\"timeout\""),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"event\":\"excluded\",\"kind\":\"process\",\"pid\":" +
                        std::to_string(noisy.pid) + ",\"name\":\"" +
                        MarkerName() + "\",\"rules\":[\"Noisy\"]"),
            std::string::npos)
      << record;
  EXPECT_EQ(record.find("\"event\":\"detection\""), std::string::npos);
  // The progress line names the process being scanned, the one that began
  // first. Natively that is the slow marker; under wine each of wine's own
  // processes takes seconds to read, and holds the scan up in its turn.
  std::string named =
      " elapsed, at " +
      (IsWine() ? std::string()
                : MarkerName() + " (" + std::to_string(slow.pid) + ")\n");
  EXPECT_NE(result.fullConsole.find(named), std::string::npos)
      << result.fullConsole;
  EXPECT_NE(result.fullConsole.find(" processes, "), std::string::npos);
}

// The init of the namespace that drel runs in (a container's pid 1) is never
// terminated: the kernel would drop the kill and the init would run on, and
// ending it would end everything below it. The rule matches every process,
// which the sandbox keeps to its init and drel.
TEST_F(ProcessScanTest, TheNamespaceInitIsNeverTerminated) {
  if (IsWine() || !HasSandbox())
    GTEST_SKIP() << "needs the native build in a process namespace of the "
                    "test's own (root): the rule matches every process";
  WriteConfig(ConfigText("[]", "[]", false, true));
  WriteRules("", "", "rule Everything { condition: true }\n");
  RunResult result = Run();
  std::string console = result.console;
  std::vector<WalkedProcess> walk;
  std::string error;
  ASSERT_TRUE(TakeProcessWalk(&console, &walk, &error)) << error;
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_EQ(walk[0].pid, 1u);
  EXPECT_EQ(walk[0].after,
            "Match Rule: Everything\nMatch process 0x00001, cat, "
            "Terminate fail\n"
            "[!]Not terminated: a critical process, its end stops the "
            "system\n");
  EXPECT_EQ(result.report, ReportHead(true) + "  - Rule: Everything\n"
                                              "  - ProcessPid: 1\n"
                                              "  - ProcessName: cat\n"
                                              "  - TerminateStatus: Failed");
  EXPECT_EQ(result.exitCode, 0);
}

// The process that started drel (its console, its shell) is never
// terminated: drel would end with it before its report is written. Here
// drel's parent holds the marker bytes and waits for drel.
TEST_F(ProcessScanTest, DrelsOwnAncestorIsNeverTerminated) {
  if (IsWine() || !HasSandbox())
    GTEST_SKIP() << "needs the native build in a process namespace of the "
                    "test's own (root), where drel's parent is in the walk";
  std::string hex = RandomHex(20);
  prepareProgram = [hex] {
    pid_t child = fork();
    if (child != 0) {
      // The parent: the bytes exist in its memory only from here on.
      volatile unsigned char *bytes =
          static_cast<unsigned char *>(malloc(hex.size() / 2));
      for (size_t i = 0; i < hex.size() / 2; i++)
        bytes[i] = static_cast<unsigned char>(
            std::stoul(hex.substr(2 * i, 2), nullptr, 16));
      int status = 0;
      waitpid(child, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
  };
  WriteConfig(ConfigText("[]", "[]", false, true));
  WriteRules("", "", Rule("Marker", hex));
  RunResult result = Run();
  std::string console = result.console;
  std::vector<WalkedProcess> walk;
  std::string error;
  ASSERT_TRUE(TakeProcessWalk(&console, &walk, &error)) << error;
  int matched = 0;
  for (const WalkedProcess &process : walk) {
    if (process.after.find("Match process") == std::string::npos)
      continue;
    matched++;
    EXPECT_NE(process.after.find(
                  "Terminate fail\n[!]Not terminated: drel itself runs "
                  "below this process\n"),
              std::string::npos)
        << process.after;
  }
  EXPECT_EQ(matched, 1) << result.console;
  EXPECT_NE(result.report.find("  - TerminateStatus: Failed"),
            std::string::npos)
      << result.report;
  EXPECT_EQ(result.exitCode, 0) << "drel's parent ended before it";
}
