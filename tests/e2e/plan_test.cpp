// Review, then apply: a detect-only run's record as the plan of --apply,
// Windows' own services kept by every scan, MaxRemovals, runs that say what
// they did not scan, and the record that must hold a removal before it is
// made.
#include "harness.h"
#include "test_files.h"
#include "marker_process.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const Marker = "drel-plan-marker-93c7";
const std::string FileRules = std::string("rule Marked { strings: $a = \"") +
                              Marker + "\" condition: $a }\n";
const std::string Never = "rule Never { condition: false }\n";
// Matches the path of every service key: the broad rule that must not take
// Windows down with the malware.
const std::string EveryService =
    "rule Every { strings: $a = \"CurrentControlSet\\\\Services\\\\\" wide "
    "condition: $a }\n";
const std::string ServicesRoot =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// A registry export as the POSIX store reads it, UTF-8 with LF line ends.
std::string Service(const std::string &name, int start, int errorControl) {
  char values[96];
  std::snprintf(values, sizeof values,
                "\"Type\"=dword:00000010\n\"Start\"=dword:%08x\n"
                "\"ErrorControl\"=dword:%08x\n",
                start, errorControl);
  return "\n[" + ServicesRoot + "\\" + name + "]\n" + values;
}

class PlanTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    tree = root + "/tree";
    mkdir(tree.c_str(), 0755);
  }

  // A path of this machine as the program names it.
  std::string P(const std::string &path) const { return ProgramPath(path); }

  void Configure(bool deleteFile, const std::string &more = "") {
    WriteConfig("SpecialFiles: []\nScanPaths: ['" + P(tree) +
                "']\nDeleteFile: " + (deleteFile ? "true" : "false") +
                "\nTerminateProcess: false\n" + more);
  }

  // A store of services for the native build (DREL_REGISTRY).
  void UseStore(const std::string &services) {
    store = root + "/services.reg";
    Put(store, "Windows Registry Editor Version 5.00\n\n[" + ServicesRoot +
                   "]\n" + services);
    environment.emplace_back("DREL_REGISTRY", store);
  }

  std::string Record() { return ReadFile(dir + "/backup/journal.jsonl"); }

  // The detection lines of the record that hold the piece, as a plan.
  std::string PlanOf(const std::vector<std::string> &pieces) {
    std::string plan;
    for (const std::string &piece : pieces) {
      std::vector<std::string> lines =
          Lines(Record(), {"\"event\":\"detection\"", piece});
      EXPECT_EQ(lines.size(), 1u) << piece << "\n" << Record();
      for (const std::string &line : lines)
        plan += line + "\n";
    }
    return plan;
  }

  RunResult Apply(const std::string &plan, std::vector<std::string> more = {}) {
    Put(root + "/plan.jsonl", plan);
    arguments = {"--batch", "--apply", P(root + "/plan.jsonl")};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return Run();
  }

  std::string tree;
  std::string store;
};

// detect-only, review, apply: exactly the kept lines are removed, each only
// while it is what was detected, and nothing is scanned again.
TEST_F(PlanTest, ApplyRemovesExactlyWhatThePlanKeeps) {
  WriteRules(FileRules, "", "");
  for (const char *name : {"a.bin", "b.bin", "c.bin", "d.bin"})
    Put(tree + "/" + name, std::string(Marker) + name);
  Configure(true);
  arguments = {"--batch", "--detect-only"};
  RunResult detect = Run();
  ASSERT_EQ(detect.exitCode, 5)
      << detect.console; // no registry, no process rules
  for (const char *name : {"a.bin", "b.bin", "c.bin", "d.bin"})
    ASSERT_TRUE(PathExists(tree + "/" + name)) << name;

  // b.bin stays (its line is left out); c.bin changes and d.bin is replaced
  // after the review, so neither is what was detected any more.
  std::string plan = PlanOf({"/a.bin\"", "/c.bin\"", "/d.bin\""});
  Put(tree + "/c.bin", std::string(Marker) + "changed");
  ASSERT_EQ(rename((tree + "/d.bin").c_str(), (root + "/d.old").c_str()), 0);
  Put(tree + "/d.bin", std::string(Marker) + "d.bin");     // the same bytes
  Put(tree + "/e.bin", std::string(Marker) + "new since"); // never reviewed

  RunResult apply = Apply(plan);
  EXPECT_EQ(apply.exitCode, 4) << apply.console;
  EXPECT_EQ(apply.console.find("[File Scan]"), std::string::npos)
      << apply.console;
  EXPECT_FALSE(PathExists(tree + "/a.bin")) << apply.console;
  for (const char *kept : {"b.bin", "c.bin", "d.bin", "e.bin"})
    EXPECT_TRUE(PathExists(tree + "/" + kept)) << kept;
  EXPECT_NE(apply.console.find("[!]Not removed, its content changed since the "
                               "plan was made:" +
                               P(tree) + "/c.bin"),
            std::string::npos)
      << apply.console;
  EXPECT_NE(apply.console.find("[!]Not removed, another file is there now:" +
                               P(tree) + "/d.bin"),
            std::string::npos)
      << apply.console;
  EXPECT_NE(apply.console.find("[*]Apply finished: 1 removed, 2 not\n"),
            std::string::npos)
      << apply.console;
  // The removal is journalled, backed up and undone as any other.
  EXPECT_EQ(Lines(Record(), {"\"event\":\"outcome\"", "\"done\""}).size(), 1u);
  arguments = {"--batch", "--restore"};
  RunResult restore = Run();
  EXPECT_EQ(restore.exitCode, 0) << restore.console;
  EXPECT_EQ(ReadFile(tree + "/a.bin"), std::string(Marker) + "a.bin");
}

// A plan that cannot be trusted as a whole is refused whole: nothing is
// removed, a line says why, and the exit code is not 0.
TEST_F(PlanTest, BadPlansAreRefusedWhole) {
  WriteRules(FileRules, "", "");
  Put(tree + "/a.bin", std::string(Marker) + "a");
  Put(tree + "/b.bin", std::string(Marker) + "b");
  Configure(true);
  arguments = {"--batch", "--detect-only"};
  Run();
  const std::string a = PlanOf({"/a.bin\""}), b = PlanOf({"/b.bin\""});
  auto replaced = [](std::string text, const std::string &from,
                     const std::string &to) {
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  std::string run = a.substr(a.find("\"run\":\"") + 7);
  run = run.substr(0, run.find('"'));
  std::string host = a.substr(a.find("\"host\":\"") + 8);
  host = host.substr(0, host.find('"'));
  struct Case {
    const char *name;
    std::string plan;
    const char *says;
  };
  const std::vector<Case> cases = {
      {"not JSON", "this is not a record\n", "line 1 is not an entry"},
      {"cut short", b + a.substr(0, a.size() / 2) + "\n",
       "line 2 is not an entry"},
      {"no detection", "{\"event\":\"start\",\"run\":\"x\"}\n",
       "it lists no detection"},
      {"a run not in the record", replaced(a, run, "20000101T000000Z-1-0"),
       "line 1 names a run that the record does not hold"},
      {"a duplicate", a + b + a, "line 3 lists an item"},
      {"a conflict", a + replaced(a, "\"size\":", "\"size\":1"),
       "line 2 lists an item"},
      {"another machine",
       replaced(a, "\"host\":\"" + host, "\"host\":\"elsewhere"),
       "line 1 was detected on another machine"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    RunResult result = Apply(row.plan);
    EXPECT_EQ(result.exitCode, 1) << result.console;
    EXPECT_NE(
        result.console.find("[!]The plan is refused, nothing is removed: " +
                            std::string(row.says)),
        std::string::npos)
        << result.console;
    EXPECT_TRUE(PathExists(tree + "/a.bin"));
    EXPECT_TRUE(PathExists(tree + "/b.bin"));
  }
  // Taken from another machine on purpose, the same plan applies.
  RunResult other =
      Apply(replaced(a, "\"host\":\"" + host, "\"host\":\"elsewhere"),
            {"--any-host"});
  EXPECT_EQ(other.exitCode, 0) << other.console;
  EXPECT_FALSE(PathExists(tree + "/a.bin"));
}

// A detected process is terminated by a plan only while its id still
// belongs to it: a process that ended is not looked for under its old id.
TEST_F(PlanTest, APlanTerminatesTheDetectedProcessOnly) {
  const std::string hex = RandomHex(20);
  MarkerProcess marker;
  std::string error;
  ASSERT_TRUE(marker.Start(hex, &error, [this] { EnterSandbox(); })) << error;
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: false\n"
              "TerminateProcess: true\n");
  WriteRules("", "", Rule("Marker", hex));
  arguments = {"--batch", "--detect-only"};
  Run();
  EXPECT_FALSE(marker.Ended(200)) << marker.How();
  std::string plan;
  for (const std::string &line :
       Lines(Record(), {"\"event\":\"detection\"", "\"kind\":\"process\""}))
    plan += line + "\n";
  ASSERT_FALSE(plan.empty()) << Record();
  EXPECT_NE(plan.find("\"startTime\":"), std::string::npos) << plan;
  // The same plan with another start time names a process that is gone.
  std::string other = plan;
  size_t at = other.find("\"startTime\":") + 12;
  other.replace(at, other.find(',', at) - at, "12345");
  RunResult refused = Apply(other);
  EXPECT_EQ(refused.exitCode, 4) << refused.console;
  EXPECT_NE(refused.console.find("[!]Not removed, its id belongs to another "
                                 "process now:"),
            std::string::npos)
      << refused.console;
  EXPECT_FALSE(marker.Ended(200));
  RunResult applied = Apply(plan);
  EXPECT_EQ(applied.exitCode, 0) << applied.console;
  EXPECT_NE(applied.console.find("Terminate success\n"), std::string::npos)
      << applied.console;
  EXPECT_TRUE(marker.Ended(5000));
}

// A target that became a link or a folder since the review is not removed,
// and neither is what the link leads to.
TEST_F(PlanTest, TargetsThatBecameLinksOrFoldersStay) {
  WriteRules(FileRules, "", "");
  Put(tree + "/link.bin", std::string(Marker) + "1");
  Put(tree + "/folder.bin", std::string(Marker) + "2");
  Configure(true);
  arguments = {"--batch", "--detect-only"};
  Run();
  std::string plan = PlanOf({"/link.bin\"", "/folder.bin\""});
  // The detected file moves away and a link to it takes its place; a folder
  // takes the other's.
  ASSERT_EQ(rename((tree + "/link.bin").c_str(), (root + "/moved.bin").c_str()),
            0);
  ASSERT_EQ(
      symlink((root + "/moved.bin").c_str(), (tree + "/link.bin").c_str()), 0);
  unlink((tree + "/folder.bin").c_str());
  mkdir((tree + "/folder.bin").c_str(), 0755);
  RunResult result = Apply(plan);
  EXPECT_EQ(result.exitCode, 4) << result.console;
  EXPECT_NE(result.console.find("[*]Apply finished: 0 removed, 2 not\n"),
            std::string::npos)
      << result.console;
  EXPECT_TRUE(PathExists(root + "/moved.bin"));
  EXPECT_TRUE(PathExists(tree + "/link.bin"));
  EXPECT_TRUE(PathExists(tree + "/folder.bin"));
}

// A broad registry rule meets Windows' own services: every scan keeps them,
// with a line and a record entry each, and only a plan that names one
// removes it.
TEST_F(PlanTest, WindowsOwnServicesAreKeptUnlessAPlanNamesThem) {
  if (IsWine())
    GTEST_SKIP() << "the store is the POSIX build's; under wine see "
                    "WinesOwnServicesSurviveABroadRule";
  WriteRules("", EveryService, Never);
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: false\n"
              "TerminateProcess: false\n");
  struct Row {
    const char *name;
    int start, errorControl;
    const char *reason; // null: deleted
  };
  const std::vector<Row> rows = {
      {"RpcSs", 2, 1, "one of Windows' core services"},
      {"eventlog", 2, 1, "one of Windows' core services"},
      {"Tcpip", 3, 1, "one of Windows' core services"},
      {"drelBootDrv", 0, 1, "a driver loaded at boot (Start 0)"},
      {"drelSystemDrv", 1, 0,
       "a driver loaded by the system at start (Start 1)"},
      {"drelSevere", 3, 2,
       "its failure to start is severe for Windows (ErrorControl 2)"},
      {"drelCritical", 2, 3,
       "its failure to start is critical for Windows (ErrorControl 3)"},
      {"drelMalware", 2, 1, nullptr},
      {"drelDemand", 3, 0, nullptr},
  };
  std::string services;
  for (const Row &row : rows)
    services += Service(row.name, row.start, row.errorControl);
  UseStore(services);
  arguments = {"--batch"};
  RunResult scan = Run();
  EXPECT_EQ(scan.exitCode, 5) << scan.console; // no file rules
  std::string after = ReadFile(store);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key =
        "System\\CurrentControlSet\\Services\\" + std::string(row.name);
    bool present =
        after.find("\\" + std::string(row.name) + "]") != std::string::npos;
    if (row.reason == nullptr) {
      EXPECT_FALSE(present);
      EXPECT_NE(scan.console.find("Delete " + key + " success\n"),
                std::string::npos);
      continue;
    }
    EXPECT_TRUE(present);
    EXPECT_NE(scan.console.find("[!]Kept " + key +
                                ", a service Windows needs (" + row.reason +
                                "): only a plan given to --apply removes it\n"),
              std::string::npos)
        << scan.console;
    EXPECT_EQ(Lines(Record(), {"\"event\":\"skip\"",
                               "\"protected: " + std::string(row.reason)})
                      .size() > 0,
              true);
  }
  // A rootkit's boot driver is a protected service too: review, then apply.
  std::string plan;
  for (const std::string &line :
       Lines(Record(), {"\"event\":\"detection\"", "drelBootDrv\""}))
    plan += line + "\n";
  RunResult apply = Apply(plan);
  EXPECT_EQ(apply.exitCode, 0) << apply.console;
  EXPECT_EQ(ReadFile(store).find("drelBootDrv]"), std::string::npos);
  EXPECT_NE(ReadFile(store).find("RpcSs]"), std::string::npos);
  // A key that changed since the review is not removed.
  plan.clear();
  for (const std::string &line :
       Lines(Record(), {"\"event\":\"detection\"", "drelSevere\""}))
    plan += line + "\n";
  std::string text = ReadFile(store);
  text += "\n[" + ServicesRoot +
          "\\drelSevere\\Parameters]\n\"x\"=dword:00000001\n";
  Put(store, text);
  RunResult changed = Apply(plan);
  EXPECT_EQ(changed.exitCode, 4) << changed.console;
  EXPECT_NE(
      changed.console.find("[!]Not removed, its key changed since the plan "
                           "was made:"),
      std::string::npos)
      << changed.console;
  EXPECT_NE(ReadFile(store).find("drelSevere]"), std::string::npos);
}

// Under wine the broad rule meets wine's own services, as it would meet
// Windows' on a real machine.
TEST_F(PlanTest, WinesOwnServicesSurviveABroadRule) {
  if (!IsWine())
    GTEST_SKIP() << "wine's prefix holds the services of a Windows system";
  if (!UseOwnWinePrefix())
    GTEST_SKIP() << "no wine prefix of the test's own";
  WriteRules("", EveryService, Never);
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: false\n"
              "TerminateProcess: false\n");
  arguments = {"--batch"};
  RunResult scan = Run();
  EXPECT_NE(scan.exitCode, 0) << scan.console;
  for (const char *core :
       {"RpcSs", "EventLog", "PlugPlay", "NDIS", "Schedule", "Winmgmt"}) {
    SCOPED_TRACE(core);
    std::string output;
    int status = RunCommand(
        {"wine", "reg", "query", ServicesRoot + "\\" + core}, &output);
    EXPECT_EQ(status, 0) << output;
  }
}

// MaxRemovals caps the run: the rest only detects, said once and recorded.
TEST_F(PlanTest, MaxRemovalsTurnsTheRestIntoDetection) {
  WriteRules(FileRules, "", "");
  for (const char *name : {"1.bin", "2.bin", "3.bin"})
    Put(tree + "/" + name, Marker);
  Configure(true, "MaxRemovals: 2\n");
  arguments = {"--batch"};
  RunResult result = Run();
  int left = 0;
  for (const char *name : {"1.bin", "2.bin", "3.bin"})
    left += PathExists(tree + "/" + name) ? 1 : 0;
  EXPECT_EQ(left, 1) << result.console;
  const std::string said = "[!]MaxRemovals reached (2 removals): the rest of "
                           "this run only detects\n";
  size_t at = result.console.find(said);
  EXPECT_NE(at, std::string::npos) << result.console;
  EXPECT_EQ(result.console.find(said, at + 1), std::string::npos);
  EXPECT_EQ(Lines(Record(), {"\"reason\":\"MaxRemovals reached\""}).size(), 1u);
  EXPECT_EQ(Lines(Record(), {"\"event\":\"detection\""}).size(), 3u);
  // Not a positive whole number: a configuration error.
  Configure(true, "MaxRemovals: 0\n");
  RunResult bad = Run();
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(
      bad.console.find("[!]error:MaxRemovals must be a positive whole number"),
      std::string::npos)
      << bad.console;
}

// A record that fills up midway (a full disk, a quota) stops every further
// removal: what was removed is all in the record, the rest stays.
TEST_F(PlanTest, ARecordThatCannotBeWrittenStopsTheRemovals) {
  if (WineIsEmulated())
    GTEST_SKIP() << "an emulated wine takes the file size limit's signal over "
                    "and ends the program; the limit is tried natively and "
                    "under wine64";
  WriteRules(FileRules, "", "");
  const int Files = 12;
  for (int i = 0; i < Files; i++)
    Put(tree + "/f" + std::to_string(i) + ".bin", Marker);
  Configure(true);
  prepareProgram = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {6000, 6000};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  arguments = {"--batch"};
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 4) << result.console;
  const std::string said = "[!]The run's record could not be written: no more "
                           "removals in this run, it only detects\n";
  size_t at = result.console.find(said);
  ASSERT_NE(at, std::string::npos) << result.console;
  EXPECT_EQ(result.console.find(said, at + 1), std::string::npos);
  std::string record = Record();
  int removed = 0;
  for (int i = 0; i < Files; i++) {
    std::string name = "/f" + std::to_string(i) + ".bin";
    if (PathExists(tree + name))
      continue;
    removed++;
    EXPECT_EQ(Lines(record, {"\"event\":\"removal\"", name + "\""}).size(), 1u)
        << name << " removed without its record";
  }
  EXPECT_GT(removed, 0);
  EXPECT_LT(removed, Files);
}

// What a run did not scan is said where it happens, recorded as a skip, and
// makes a batch run end with 5.
TEST_F(PlanTest, RunsSayWhatTheyDidNotScan) {
  WriteRules(FileRules, Never, Never);
  if (!IsWine())
    UseStore("");
  struct Case {
    const char *name;
    std::string config;
    std::string line;
    std::string kind;
  };
  Put(root + "/single.bin", "clean");
  const std::vector<Case> cases = {
      {"a missing scan path", "['" + P(root + "/tre") + "']",
       "[!]Skip scan path, it cannot be found:" + P(root + "/tre") + "\n",
       "\"kind\":\"scanPath\""},
      {"a scan path that names a file is scanned",
       "['" + P(root + "/single.bin") + "']", "", ""},
  };
  arguments = {"--batch"};
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    WriteConfig("SpecialFiles: []\nScanPaths: " + row.config +
                "\nDeleteFile: false\nTerminateProcess: false\n");
    RunResult result = Run();
    EXPECT_EQ(result.exitCode, BatchExitCode(row.line.empty() ? 0 : 5))
        << result.console;
    if (row.line.empty())
      continue;
    EXPECT_NE(result.console.find(row.line), std::string::npos)
        << result.console;
    std::vector<std::string> skips =
        Lines(Record(), {"\"event\":\"skip\"", row.kind});
    EXPECT_FALSE(skips.empty()) << Record();
  }
  // The rules folder left behind: every rule file is a skip.
  unlink((dir + "/rules/file.yar").c_str());
  RunResult noRules = Run();
  EXPECT_EQ(noRules.exitCode, 5) << noRules.console;
  EXPECT_EQ(Lines(Record(), {"\"kind\":\"rules\"", "file.yar"}).size(), 1u);
}

// A folder below a scan path that cannot be listed is said and recorded.
TEST_F(PlanTest, AFolderThatCannotBeListedIsSaid) {
  if (IsWine() || geteuid() != 0)
    GTEST_SKIP() << "needs root natively, to run as a user that a folder "
                    "refuses";
  WriteRules(FileRules, Never, Never);
  UseStore("");
  mkdir((tree + "/closed").c_str(), 0700);
  chmod(tree.c_str(), 0755);
  chmod(root.c_str(), 0755);
  chmod(dir.c_str(), 0777);
  WriteConfig("SpecialFiles: []\nScanPaths: ['" + tree +
              "']\nDeleteFile: false\nTerminateProcess: false\n");
  runAsUser = 65534;
  arguments = {"--batch"};
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 5) << result.console;
  EXPECT_NE(result.console.find("[!]Skip folder, it cannot be listed:" + tree +
                                "/closed\n"),
            std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find("[!]Not run as administrator"),
            std::string::npos);
  EXPECT_EQ(Lines(Record(), {"\"kind\":\"folder\"", "/closed\""}).size(), 1u);
  EXPECT_EQ(Lines(Record(), {"\"kind\":\"rights\""}).size(), 1u);
}

// A hive copied off its Windows disk, with no volume found: said, recorded,
// and the processes here (not that machine's) are not scanned.
TEST_F(PlanTest, AHiveWithoutItsVolumeScansNoProcess) {
  if (IsWine())
    GTEST_SKIP() << "offline runs are the POSIX build's";
  WriteRules(Never, Never, Never);
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: false\n"
              "TerminateProcess: true\n");
  std::string hive = root + "/SYSTEM";
  Put(hive, std::string("regf") + std::string(4092, '\0'));
  environment.emplace_back("DREL_REGISTRY", hive);
  arguments = {"--batch"};
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 5) << result.console;
  EXPECT_NE(
      result.console.find("[!]The registry store is the hive of a Windows "
                          "disk, but no Windows volume was found (set "
                          "DREL_WINDOWS_ROOT): no process scan in this run:" +
                          hive + "\n"),
      std::string::npos)
      << result.console;
  EXPECT_EQ(result.console.find("[Process Scan]"), std::string::npos);
  EXPECT_EQ(Lines(Record(), {"\"kind\":\"processes\""}).size(), 1u);
}

} // namespace
