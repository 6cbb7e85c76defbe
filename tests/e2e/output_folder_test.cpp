// The output folder before any scan (made when missing, refused when it
// cannot be, held by one run at a time) and the whole run's time budget.
#include "harness.h"
#include "test_files.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const Marker = "drel-output-marker-71c3";

bool IsFolder(const std::string &path, mode_t *mode = nullptr) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return false;
  if (mode != nullptr)
    *mode = info.st_mode & 07777;
  return true;
}

class OutputFolderTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    // Outside the working directory, which the walk passes over.
    tree = root + "/tree";
    Put(tree + "/evil.bin", Marker);
    WriteFile("rules/file.yar", std::string("rule Marked { strings: $a = \"") +
                                    Marker + "\" condition: $a }\n");
    // Every rule set loads: a run without one is incomplete.
    WriteFile("rules/registry.yar", "rule Never { condition: false }\n");
    WriteFile("rules/process.yar", "rule Never { condition: false }\n");
    // A services branch to scan: a run that cannot open it is incomplete.
    std::string store = root + "/registry.reg";
    Put(store,
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Kept]\r\n"
        "\"Start\"=dword:00000002\r\n");
    environment.emplace_back("DREL_REGISTRY", store);
  }

  // A path of this machine as the program names it.
  std::string P(const std::string &path) const { return ProgramPath(path); }

  void Configure(const std::string &more = "") {
    WriteConfig(ConfigText("[]", "['" + P(tree) + "']", true, false) + more);
  }

  std::string tree;
};

} // namespace

// A folder that --output names is settled before anything is scanned: made
// when it is missing (its owner's alone), refused with exit 1 when it cannot
// be made or is not a folder, which would otherwise scan and remove with no
// report and no record; one that is there is left as it is.
TEST_F(OutputFolderTest, MadeOrRefusedBeforeAnyScan) {
  struct Case {
    const char *name;
    const char *output; // below root
    bool existingFolder, existingFile;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"missing", "out", false, false, 3},
      {"missing parent", "none/out", false, false, 1},
      {"a file at the name", "file", false, true, 1},
      {"folder there", "there", true, false, 3},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    Put(tree + "/evil.bin", Marker);
    Configure();
    std::string out = root + "/" + row.output;
    if (row.existingFolder) {
      mkdir(out.c_str(), 0755);
      chmod(out.c_str(), 0755);
    }
    if (row.existingFile)
      std::ofstream(out) << "not a folder";
    arguments = {"--batch", "--output", P(out)};
    RunResult result = Run();
    EXPECT_EQ(result.exitCode, BatchExitCode(row.exitCode)) << result.console;
    if (row.exitCode == 1) {
      EXPECT_NE(
          result.console.find("[!]Output folder could not be made, nothing "
                              "was scanned:" +
                              P(out) + "\n"),
          std::string::npos)
          << result.console;
      EXPECT_EQ(result.console.find("Scan"), std::string::npos)
          << result.console;
      EXPECT_TRUE(PathExists(tree + "/evil.bin"));
      EXPECT_FALSE(IsFolder(out));
      continue;
    }
    EXPECT_FALSE(PathExists(tree + "/evil.bin"));
    EXPECT_NE(ReadFile(out + "/QOVlog.log").find("- DeleteStatus: Successful"),
              std::string::npos);
    EXPECT_NE(
        ReadFile(out + "/backup/journal.jsonl").find("\"outcome\":\"done\""),
        std::string::npos);
    mode_t mode = 0;
    ASSERT_TRUE(IsFolder(out, &mode));
    if (!IsWine()) {
      EXPECT_EQ(mode, row.existingFolder ? 0755u : 0700u);
    }
  }
}

// Two runs on one output folder would mix their backups and their records:
// while one holds it, the next refuses with exit 1 before any scan, and a
// run after it goes on as before. The test holds the folder as a run does.
TEST_F(OutputFolderTest, SecondRunOnOneFolderRefuses) {
  if (IsWine())
    GTEST_SKIP() << "the Windows build holds the folder through a file open in "
                    "another Windows process, which this test cannot be";
  Configure();
  std::string out = root + "/out";
  mkdir(out.c_str(), 0700);
  int held = open(out.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  for (bool withOutput : {true, false}) {
    SCOPED_TRACE(withOutput ? "--output" : "working directory");
    if (withOutput)
      arguments = {"--batch", "--output", out};
    else
      arguments = {"--batch"};
    int folder = withOutput ? -1 : open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (!withOutput) {
      ASSERT_EQ(flock(folder, LOCK_EX | LOCK_NB), 0);
    }
    RunResult result = Run();
    EXPECT_EQ(result.exitCode, 1) << result.console;
    EXPECT_NE(
        result.console.find("[!]Another drel run is using the output folder, "
                            "nothing was scanned:" +
                            (withOutput ? out : dir) + "\n"),
        std::string::npos)
        << result.console;
    EXPECT_TRUE(PathExists(tree + "/evil.bin"));
    if (folder >= 0)
      close(folder);
  }
  close(held);
  arguments = {"--batch", "--output", out};
  RunResult after = Run();
  EXPECT_EQ(after.exitCode, BatchExitCode(3)) << after.console;
  EXPECT_FALSE(PathExists(tree + "/evil.bin"));
}

// MaxRunTime: once the run's seconds have passed, no new file is started;
// what was found before is removed with its backup, the report and the
// record are written, the record says where the run stopped, and the run
// ends incomplete (5). A value that is not a whole number of seconds in
// range is a configuration error.
TEST_F(OutputFolderTest, MaxRunTimeStopsBeforeTheNextItem) {
  // Each file costs well over a second to scan.
  WriteFile("rules/file.yar",
            std::string("rule Slow { strings: $a = \"") + Marker +
                "\" condition: $a and for all i in (0..filesize - 1) : "
                "(for all j in (0..63) : (uint8(i) + j < 1000)) }\n");
  std::string padding(1 << 18, 'x');
  const int files = 4;
  for (int i = 0; i < files; i++)
    Put(tree + "/slow" + std::to_string(i) + ".bin", Marker + padding);
  Configure("MaxRunTime: 1\nScanThreads: 1\n");
  // The file scan is the run's only scan, so that the budget starts with its
  // first file however slowly the others would run (under an emulated wine a
  // process scan alone takes more than the second).
  unlink((dir + "/rules/process.yar").c_str());
  unlink((dir + "/rules/registry.yar").c_str());
  arguments = {"--batch"};
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 5) << result.console;
  EXPECT_NE(
      result.console.find("[!]MaxRunTime passed, nothing more is scanned; "
                          "stopped before:"),
      std::string::npos)
      << result.console;
  int removed = 0;
  for (int i = 0; i < files; i++)
    removed += PathExists(tree + "/slow" + std::to_string(i) + ".bin") ? 0 : 1;
  EXPECT_GE(removed, 1);
  EXPECT_LT(removed, files);
  EXPECT_TRUE(result.hasReport);
  std::string record = ReadFile(dir + "/backup/journal.jsonl");
  EXPECT_NE(record.find("\"event\":\"skip\",\"kind\":\"time\""),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"reason\":\"MaxRunTime passed\",\"incomplete\":true"),
            std::string::npos);
  EXPECT_NE(record.find("\"exitCode\":5"), std::string::npos);

  for (const char *value : {"0", "-1", "1.5", "'10'", "604801", "[1]"}) {
    SCOPED_TRACE(value);
    Configure(std::string("MaxRunTime: ") + value + "\n");
    RunResult refused = Run();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(
        refused.console.find("MaxRunTime must be a whole number of seconds "
                             "from 1 to 604800"),
        std::string::npos)
        << refused.console;
  }
}
