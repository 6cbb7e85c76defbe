// The run sequence end to end: rule loading, the report file, the pauses.
#include "harness.h"

#include <gtest/gtest-spi.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const Config = EmptyConfig;
const char *const GoodRule = "rule Good { condition: false }\n";
const char *const FileFailed = "[!]File rules load failed, Skip File scan. \n";
const char *const RegistryFailed =
    "[!]Registry rules load failed, Skip Registry scan\n";
const char *const ProcessFailed =
    "[!]Process rules load failed, Skip Process scan\n";

std::string ReportWithStatus(bool process, bool file, bool reg) {
  RunShape shape;
  shape.processLoaded = process;
  shape.fileLoaded = file;
  shape.registryLoaded = reg;
  return LoadedConfigDocument(shape);
}

struct RuleFilesCase {
  const char *name;
  const char *file; // null: the file is absent
  const char *registry;
  const char *process;
  bool fileLoads, registryLoads, processLoads;
};

// The console without the image lines of the service scan, which shows one
// for every driver and service of the registry under wine (and none of
// them matches the rules here).
std::string WithoutImageLines(const std::string &console) {
  std::string kept;
  size_t start = 0;
  while (start < console.size()) {
    size_t end = console.find('\n', start);
    end = end == std::string::npos ? console.size() : end + 1;
    if (console.compare(start, 7, "[Type: ") != 0)
      kept.append(console, start, end - start);
    start = end;
  }
  return kept;
}

class RunTest : public DrelTest {};

} // namespace

TEST_F(RunTest, RuleFilesThatLoadAndFail) {
  const char *allModules =
      "import \"tests\"\nimport \"pe\"\nimport \"elf\"\nimport \"math\"\n"
      "import \"time\"\nimport \"dotnet\"\nimport \"cuckoo\"\nimport \"hash\"\n"
      // Never true: a rule that matched everything would have the scans act
      // on every process and service of the machine.
      "rule Modules { condition: tests.constants.one == 0 }\n";
  const std::vector<RuleFilesCase> cases = {
      {"none present", nullptr, nullptr, nullptr, false, false, false},
      {"all load", GoodRule, GoodRule, GoodRule, true, true, true},
      {"empty files load", "", "", "", true, true, true},
      {"all eight modules", allModules, allModules, allModules, true, true,
       true},
      {"syntax error in file rules", "rule { }", GoodRule, GoodRule, false,
       true, true},
      {"unknown module in registry rules", GoodRule,
       "import \"nosuch\"\nrule a { condition: true }", GoodRule, true, false,
       true},
      {"external variable in process rules", GoodRule, GoodRule,
       "rule a { condition: ext_var }", true, true, false},
      {"unreadable include", "include \"missing.yar\"\n", GoodRule, nullptr,
       false, true, false},
      {"binary garbage",
       "\x7f"
       "ELF\x01\x02\x00\xff",
       GoodRule, GoodRule, false, true, true},
  };
  for (const RuleFilesCase &row : cases) {
    SCOPED_TRACE(row.name);
    for (const char *name : {"file", "registry", "process"})
      unlink((dir + "/rules/" + name + ".yar").c_str());
    WriteConfig(Config);
    if (row.file != nullptr)
      WriteFile("rules/file.yar", row.file);
    if (row.registry != nullptr)
      WriteFile("rules/registry.yar", row.registry);
    if (row.process != nullptr)
      WriteFile("rules/process.yar", row.process);
    RunResult result = Run();
    // Loaded process rules walk the machine's processes, matching none.
    std::vector<WalkedProcess> walk;
    std::string walkError;
    EXPECT_EQ(TakeProcessWalk(&result.console, &walk, &walkError),
              row.processLoads)
        << walkError;
    for (const WalkedProcess &process : walk)
      EXPECT_EQ(process.after.find("Match"), std::string::npos) << process.name;
    std::string expected = std::string(Banner) + "[*]Read config success!\n";
    if (!row.fileLoads)
      expected += FileFailed;
    if (!row.registryLoads)
      expected += RegistryFailed;
    if (!row.processLoads)
      expected += ProcessFailed;
    // File rules that load start the file scan, over no paths here.
    std::string fileScan = row.fileLoads ? "[File Scan]\nScan finished\n" : "";
    RunShape shape;
    shape.processLoaded = row.processLoads;
    shape.registryLoaded = row.registryLoads;
    shape.fileLoaded = row.fileLoads;
    expected += NotAdministratorLine();
    expected += Announcement(shape);
    // Natively these runs have no registry store: the service scan says
    // once that it has no branch to scan. wine's prefix has one.
    std::string noBranch =
        row.registryLoads && !IsWine()
            ? "ERROR CODE:2\nERROR MESSAGE:The system cannot find the file "
              "specified.\r\n\n[!]Skip service scan, the services branch "
              "cannot be opened:HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet"
              "\\Services\n"
            : "";
    expected += "Press Enter to continue...\n" + noBranch + fileScan +
                "Finished\nPress Enter to continue...\n";
    // The compiler's own words follow each failure line of a file that is
    // there; their text is libyara's.
    std::string console = WithoutImageLines(result.console);
    for (const char *name : {"file", "registry", "process"}) {
      std::string prefix = std::string("[!]./rules/") + name + ".yar(";
      bool present =
          (std::string(name) == "file"       ? row.file
           : std::string(name) == "registry" ? row.registry
                                             : row.process) != nullptr;
      bool loads = std::string(name) == "file"       ? row.fileLoads
                   : std::string(name) == "registry" ? row.registryLoads
                                                     : row.processLoads;
      size_t at = console.find(prefix);
      EXPECT_EQ(at != std::string::npos, present && !loads) << name;
      while (at != std::string::npos) {
        size_t end = console.find('\n', at);
        EXPECT_NE(console.find("): error: ", at), std::string::npos);
        console.erase(at, end + 1 - at);
        at = console.find(prefix);
      }
    }
    EXPECT_EQ(console, expected);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(
        result.report,
        ReportWithStatus(row.processLoads, row.fileLoads, row.registryLoads) +
            (row.processLoads ? "\n---\nScanedProcess:\n  []" : "") +
            (row.fileLoads ? "\n---\nScanedMalwareFile:\n  []" : ""));
  }
}

TEST_F(RunTest, PausesReturnWhateverTheInput) {
  WriteConfig(Config);
  for (const char *input : {"", "\n", "\n\n", "abc\n", "x"}) {
    SCOPED_TRACE(testing::Message() << "input '" << input << "'");
    RunResult result = Run(input);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.hasReport);
  }
}

// Five lines of 45 characters each, then the title line.
TEST_F(RunTest, BannerLinesAreFortyFiveCharactersWide) {
  WriteConfig(Config);
  RunResult result = Run();
  size_t at = 0;
  for (int line = 1; line <= 5; line++) {
    SCOPED_TRACE(testing::Message() << "banner line " << line);
    size_t end = result.console.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - at, 45u) << result.console.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_EQ(result.console.compare(at, 12, "QOV--Kelvo.\n"), 0);
}

// With its output on a pipe (drel | tee run.log), each prompt reaches the
// pipe before the pause waits for its answer.
TEST_F(RunTest, PipedPromptsArriveBeforeTheirInput) {
  WriteConfig(Config);
  bool prompted = false;
  RunResult result =
      RunAnswering("Press Enter to continue...\n", "\n", &prompted);
  EXPECT_TRUE(prompted) << result.console;
  EXPECT_EQ(result.exitCode, 0);

  WriteConfig("ScanPaths: []\n"); // unusable: the pause before the exit
  result = RunAnswering("Press Enter to exit...\n", "\n", &prompted);
  EXPECT_TRUE(prompted) << result.console;
  EXPECT_EQ(result.exitCode, 1);
}

TEST_F(RunTest, AnOlderReportIsReplaced) {
  WriteConfig(Config);
  WriteFile("QOVlog.log", std::string(4096, 'x'));
  RunResult result = Run();
  EXPECT_EQ(result.report, ReportWithStatus(false, false, false));
}

// A report that cannot be stored is the responder's record lost: the run
// says so and ends with its own exit code.
TEST_F(RunTest, ReportThatCannotBeWrittenIsReported) {
  WriteConfig(Config);
  ASSERT_EQ(mkdir((dir + "/QOVlog.log").c_str(), 0755), 0);
  RunResult result = Run();
  std::string path = ProgramDirectory() + "\\QOVlog.log";
  // wine words the system text of this code differently from Windows.
  const char *denied = IsWine() ? "Access denied." : "Access is denied.";
  EXPECT_EQ(result.console, std::string(Banner) + "[*]Read config success!\n" +
                                FileFailed + RegistryFailed + ProcessFailed +
                                NotAdministratorLine() +
                                Announcement(RunShape()) +
                                "Press Enter to continue...\n"
                                "ERROR CODE:5\n"
                                "ERROR MESSAGE:" +
                                denied +
                                "\r\n\n"
                                "[!]Report file could not be written:" +
                                path +
                                "\n"
                                "Finished\n"
                                "Press Enter to continue...\n");
  EXPECT_EQ(result.exitCode, 2);
}

TEST_F(RunTest, DeepWorkingDirectoryStillGetsTheWholeReport) {
  if (IsWine())
    GTEST_SKIP() << "Windows starts no program in a working directory longer "
                    "than MAX_PATH (wine falls back to another directory)";
  // Move the working directory down until its path is past 300 characters.
  std::string deep = dir;
  while (deep.size() < 300)
    deep += "/" + std::string(40, 'd');
  std::string relative = deep.substr(dir.size() + 1);
  WriteFile(relative + "/config.yml", Config);
  std::string top = dir;
  dir = deep;
  RunResult result = Run();
  dir = top;
  EXPECT_EQ(result.exitCode, 0) << result.console;
  EXPECT_EQ(result.report, ReportWithStatus(false, false, false));
}

// On 64-bit Windows a 32-bit program that names System32 is sent to SysWOW64
// unless it turns that off; the run must see the real System32. The working
// directory is placed there, with a twin in SysWOW64 that holds another
// configuration.
TEST_F(RunTest, System32IsTheRealSystem32) {
  const char *prefix = std::getenv("WINEPREFIX");
  if (!IsWine() || prefix == nullptr)
    GTEST_SKIP() << "WoW64 file system redirection exists only on Windows "
                    "(here: a 64-bit wine prefix named by WINEPREFIX)";
  std::string name = "drel-e2e-" + std::to_string(getpid());
  std::string real = std::string(prefix) + "/drive_c/windows/system32/" + name;
  std::string twin = std::string(prefix) + "/drive_c/windows/syswow64/" + name;
  std::string top = dir;
  for (const std::string &place : {real, twin}) {
    dir = place;
    ASSERT_EQ(mkdir(place.c_str(), 0755), 0) << place;
    WriteConfig(
        std::string("SpecialFiles: [") +
        (place == real ? "system32" : "syswow64") +
        "]\nScanPaths: []\nDeleteFile: false\nTerminateProcess: false\n");
  }
  dir = real;
  RunResult result = Run();
  dir = top;
  bool twinTouched = access((twin + "/QOVlog.log").c_str(), F_OK) == 0;
  for (const std::string &place : {real, twin}) {
    unlink((place + "/config.yml").c_str());
    unlink((place + "/QOVlog.log").c_str());
    rmdir(place.c_str());
  }
  EXPECT_NE(result.console.find("[*]Loaded Special Rules:system32\n"),
            std::string::npos)
      << result.console;
  EXPECT_TRUE(result.hasReport);
  EXPECT_FALSE(twinTouched) << "the report went to SysWOW64";
}

// Damaged rule files load or fail to load; the run goes on either way.
TEST_F(RunTest, DamagedRuleFilesEndCleanly) {
  const std::string good =
      "import \"pe\"\nrule Demo : tag { meta: a = \"x\" n = 3\n"
      "strings: $s = \"marker\" wide ascii nocase $h = { 4D 5A ?? [2-4] 00 }\n"
      "$r = /ab+c/ condition: any of them and filesize < 10MB }\n";
  const char damage[] = {'\0', '\xff', '{', '}', '(', ')',  '"', '/', '\\',
                         '$',  '#',    '[', ']', '?', '\n', '*', '0'};
  // A damaged rule may match everything, and the service scan deletes what
  // it matches: under wine, a registry of the test's own.
  ASSERT_TRUE(UseOwnWinePrefix());
  uint32_t seed = 777;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  WriteConfig(Config);
  for (int round = 0; round < 30; round++) {
    std::string text = good;
    for (int hits = 1 + next() % 3; hits > 0; hits--)
      text[next() % text.size()] = damage[next() % sizeof damage];
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << text);
    WriteRules(text, text, text);
    RunResult result = Run();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.hasReport);
  }
}

// Started from the root of a drive, the report path holds a doubled
// backslash ("Q:\\QOVlog.log"), which Windows accepts.
TEST_F(RunTest, ReportLandsInTheRootOfADrive) {
  const char *prefix = std::getenv("WINEPREFIX");
  if (!IsWine() || prefix == nullptr)
    GTEST_SKIP() << "only Windows has drive roots; the root of a POSIX file "
                    "system is no place for a test (here: a drive of the wine "
                    "prefix named by WINEPREFIX)";
  std::string drive = std::string(prefix) + "/dosdevices/q:";
  unlink(drive.c_str());
  ASSERT_EQ(symlink(dir.c_str(), drive.c_str()), 0) << drive;
  WriteConfig(Config);
  RunResult result = Run();
  unlink(drive.c_str());
  EXPECT_EQ(result.exitCode, 0) << result.console;
  EXPECT_EQ(result.report, ReportWithStatus(false, false, false));
}

// A run as another user that cannot start fails the test with the reason,
// not with an exit code of the program's: here the user cannot pass the
// test's folder. Opened, the folder lets the same run start, from the copy
// of the program that such runs use wherever the build lies.
TEST_F(RunTest, AStartAsAnotherUserThatFailsSaysWhy) {
  if (IsWine() || geteuid() != 0)
    GTEST_SKIP() << "needs root natively, to run the program as another user";
  WriteConfig(Config);
  runAsUser = 65534; // nobody
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  ::testing::TestPartResultArray failures;
  RunResult result;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &failures);
    result = Run();
  }
  const std::string reason =
      "cannot run drel as uid 65534 in " + dir + ": " + std::strerror(EACCES);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(reason),
            std::string::npos)
      << failures.GetTestPartResult(0).message();
  EXPECT_EQ(result.errors, reason);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.fullConsole, "");

  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  result = Run();
  EXPECT_EQ(result.console.compare(0, std::strlen(Banner), Banner), 0)
      << result.console;
  EXPECT_NE(result.console.find("[!]Not run as administrator"),
            std::string::npos)
      << result.console;
}
