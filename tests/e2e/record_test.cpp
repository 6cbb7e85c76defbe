// The run's record and what leans on it, end to end: the command line, the
// journal of removals, --restore, detect-only and batch runs, --output, and
// what rule sets may count on (includes, file variables).
#include "harness.h"
#include "test_files.h"
#include "marker_process.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const Marker = "drel-record-marker-5be1";
const std::string Rules = std::string("rule Marked { strings: $a = \"") +
                          Marker + "\" condition: $a }\n";

class RecordTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    tree = root + "/tree";
    MakeDirectories(tree);
    WriteFile("rules/file.yar", Rules);
  }

  // A path of this machine as the program names it.
  std::string P(const std::string &path) const { return ProgramPath(path); }

  // A file below the tree as the walk names it: the scan path as configured,
  // the rest joined with "/".
  std::string Walked(const std::string &path) const {
    return P(tree) + path.substr(tree.size());
  }

  void Configure(const std::string &specialFiles, bool deleteFile) {
    WriteConfig(
        ConfigText(specialFiles, "['" + P(tree) + "']", deleteFile, false));
  }

  std::string Record() { return ReadFile(dir + "/backup/journal.jsonl"); }

  std::string Sha256Of(const std::string &path) {
    std::string output;
    RunCommand({"sha256sum", path}, &output);
    return output.substr(0, 64);
  }

  std::string tree;
};

} // namespace

// Arguments are read before anything else: an unknown one (or one without
// its value) is refused with the usage text before anything is scanned.
TEST_F(RecordTest, CommandLineIsReadFirst) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char *begins;
  };
  const std::vector<Case> cases = {
      {{"--help", "--dry-run"},
       1,
       "[!]unknown argument: --dry-run\nUsage: drel"},
      {{"-x"}, 1, "[!]unknown argument: -x\nUsage: drel"},
      {{"--output"}, 1, "[!]--output needs a folder\nUsage: drel"},
      // An empty $OUT in "--output $OUT --detect-only": never a deleting run
      // with its output in a folder named "--detect-only".
      {{"--batch", "--output", "--detect-only"},
       1,
       "[!]--output needs a folder\nUsage: drel"},
      {{"--restore", "--detect-only"}, 1, "[!]--restore and --detect-only"},
      {{"--help"}, 0, "Usage: drel"},
      {{"--version"}, 0, "drel "},
  };
  Put(tree + "/evil.bin", Marker);
  Configure("[]", true);
  for (const Case &row : cases) {
    SCOPED_TRACE(row.arguments.back());
    arguments = row.arguments;
    RunResult result = Run();
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.console.compare(0, strlen(row.begins), row.begins), 0)
        << result.console;
    EXPECT_EQ(result.console.find("[File Scan]"), std::string::npos);
    EXPECT_FALSE(result.hasReport);
    EXPECT_FALSE(Exists("backup"));
    EXPECT_FALSE(Exists("--detect-only"));
    EXPECT_EQ(ReadFile(tree + "/evil.bin"), Marker);
  }
}

// Several files quarantined, one with a name outside any OEM code page and
// one in a folder that is then removed; --restore puts each back under its
// exact name, byte for byte, but never over a file that reappeared.
TEST_F(RecordTest, RestorePutsBackEveryFileButNeverOverOne) {
  const std::string unicode =
      "\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5-"
      "\xe2\x82\xac-\xe4\xb8\xad.bin";
  const std::vector<std::string> files = {tree + "/a/" + unicode,
                                          tree + "/gone/deeper/evil.bin",
                                          tree + "/back.bin"};
  for (size_t i = 0; i < files.size(); i++)
    Put(files[i], std::string(Marker) + std::string(i * 1000, 'x'));
  Configure("[]", true);
  RunResult run = Run();
  ASSERT_EQ(run.exitCode, 0) << run.console;
  std::string record = Record();
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(PathExists(file));
    // Journalled with its exact name, its backup and the backup's digest,
    // which is the removed file's.
    std::vector<std::string> removal =
        Lines(record, {"\"event\":\"removal\"",
                       "\"target\":\"" + Json(Walked(file)) + "\""});
    ASSERT_EQ(removal.size(), 1u) << record;
    std::smatch backup;
    ASSERT_TRUE(std::regex_search(
        removal[0], backup,
        std::regex("\"backup\":\"[^\"]*\\\\\\\\backup\\\\\\\\([^\"]+)\"")))
        << removal[0];
    std::string copy = dir + "/backup/" + backup[1].str();
    EXPECT_EQ(ReadFile(copy).substr(0, strlen(Marker)), Marker);
    EXPECT_NE(removal[0].find("\"sha256\":\"" + Sha256Of(copy) + "\""),
              std::string::npos);
  }
  EXPECT_EQ(
      Lines(record, {"\"event\":\"outcome\"", "\"outcome\":\"done\""}).size(),
      files.size());

  // The folder of one is gone; another name is taken again meanwhile.
  ASSERT_EQ(RunCommand({"rm", "-rf", tree + "/gone"}), 0);
  Put(tree + "/back.bin", "someone else's");
  arguments = {"--restore"};
  RunResult restore = Run();
  EXPECT_EQ(restore.exitCode, 4) << restore.console;
  EXPECT_NE(restore.console.find("[!]Not restored, a file is there now:" +
                                 P(tree) + "/back.bin\n"),
            std::string::npos)
      << restore.console;
  EXPECT_EQ(ReadFile(tree + "/back.bin"), "someone else's");
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(ReadFile(files[i]),
              std::string(Marker) + std::string(i * 1000, 'x'))
        << files[i];
    // The console of the Windows build is in the OEM code page, where the
    // first name has no form.
    if (!IsWine() || i > 0) {
      EXPECT_NE(restore.console.find("[+]Restored " + Walked(files[i]) + "\n"),
                std::string::npos)
          << restore.console;
    }
  }
  EXPECT_NE(restore.console.find("[*]Restore finished: 2 put back, 1 not\n"),
            std::string::npos);

  // With the way clear, the one left comes back too and the restore succeeds;
  // the backups stay where they are.
  unlink((tree + "/back.bin").c_str());
  unlink(files[0].c_str());
  unlink(files[1].c_str());
  RunResult again = Run();
  EXPECT_EQ(again.exitCode, 0) << again.console;
  EXPECT_EQ(ReadFile(tree + "/back.bin"),
            std::string(Marker) + std::string(2000, 'x'));
  EXPECT_EQ(
      Lines(Record(), {"\"event\":\"restore\"", "\"outcome\":\"restored\""})
          .size(),
      5u);
}

// A restore never goes through a folder that has become a link since the
// run, wherever the link leads: nothing is made at its target, the file is
// not restored, and the exit code says so.
TEST_F(RecordTest, RestoreGoesThroughNoLink) {
  const std::string outside = root + "/outside";
  MakeDirectories(outside);
  Put(tree + "/swapped/evil.bin", Marker);
  Put(tree + "/kept/evil.bin", Marker);
  Configure("[]", true);
  RunResult run = Run();
  ASSERT_EQ(run.exitCode, 0) << run.console;
  ASSERT_FALSE(PathExists(tree + "/swapped/evil.bin"));

  ASSERT_EQ(RunCommand({"rm", "-rf", tree + "/swapped"}), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/swapped").c_str()), 0);
  arguments = {"--restore"};
  RunResult restore = Run();
  EXPECT_EQ(restore.exitCode, 4) << restore.console;
  EXPECT_NE(restore.console.find(
                "[!]Not restored, a folder on its way is a link now:" +
                Walked(tree + "/swapped/evil.bin") + "\n"),
            std::string::npos)
      << restore.console;
  EXPECT_FALSE(PathExists(outside + "/evil.bin"));
  EXPECT_EQ(ReadFile(tree + "/kept/evil.bin"), Marker);
  EXPECT_EQ(Lines(Record(),
                  {"\"event\":\"restore\"", "\"outcome\":\"link on the way\""})
                .size(),
            1u);
  EXPECT_NE(restore.console.find("[*]Restore finished: 1 put back, 1 not\n"),
            std::string::npos);
}

// A run stopped in the middle of its removals: every file it removed is
// named in the record, each entry written before the removal.
TEST_F(RecordTest, StoppedRunStillNamesEveryRemoval) {
  for (int i = 0; i < 40; i++)
    Put(tree + "/f" + std::to_string(i) + ".bin", Marker);
  Configure("[]", true);
  // Long enough for the first removals (wine takes seconds to start), too
  // short for all forty, which take a second each.
  deadlineSeconds = IsWine() ? 20 : 3;
  RunResult result = Run();
  std::string record = Record();
  int removed = 0;
  for (int i = 0; i < 40; i++) {
    std::string file = tree + "/f" + std::to_string(i) + ".bin";
    if (PathExists(file))
      continue;
    removed++;
    EXPECT_EQ(
        Lines(record, {"\"event\":\"removal\"", Json(Walked(file)) + "\""})
            .size(),
        1u)
        << file;
  }
  EXPECT_GT(removed, 0) << result.console;
  if (!result.timedOut) {
    EXPECT_EQ(removed, 40);
  }
}

// --detect-only removes nothing, whatever config.yml says, and reports every
// detection; the announcement before the pause says so.
TEST_F(RecordTest, DetectOnlyChangesNothing) {
  Put(tree + "/evil.bin", Marker);
  Put(tree + "/dropper.tmp", "by name");
  Configure("['dropper.tmp']", true);
  WriteFile("rules/registry.yar",
            "rule Key { strings: $a = \"drelrecHIT\" wide "
            "nocase condition: $a }\n");
  std::string store = root + "/services.reg";
  std::string storeText;
  if (!IsWine()) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\"
                       "Services\\drelrecHIT]\r\n\"Type\"=dword:00000001\r\n";
    std::ofstream(store, std::ios::binary) << text;
    storeText = text;
    environment.emplace_back("DREL_REGISTRY", store);
  }
  arguments = {"--detect-only"};
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  RunShape shape;
  shape.registryLoaded = true;
  shape.deleteService = false;
  shape.fileLoaded = true;
  EXPECT_NE(
      result.console.find(Announcement(shape) + "Press Enter to continue...\n"),
      std::string::npos)
      << result.console;
  EXPECT_EQ(ReadFile(tree + "/evil.bin"), Marker);
  EXPECT_EQ(ReadFile(tree + "/dropper.tmp"), "by name");
  EXPECT_EQ(result.console.find("[*]Backuped"), std::string::npos);
  EXPECT_NE(
      result.report.find("- MalwareFileLocation: " + P(tree) + "/evil.bin"),
      std::string::npos);
  EXPECT_NE(
      result.report.find("- SpecialFileLocation: " + P(tree) + "/dropper.tmp"),
      std::string::npos);
  EXPECT_NE(result.report.find("isDeleteFile: false"), std::string::npos);
  if (!IsWine()) {
    EXPECT_NE(
        result.console.find("[*]Kept System\\CurrentControlSet\\Services\\"
                            "drelrecHIT, service keys are not deleted in "
                            "this run\n"),
        std::string::npos)
        << result.console;
    EXPECT_EQ(ReadFile(store), storeText);
  }
  std::string record = Record();
  EXPECT_EQ(Lines(record, {"\"event\":\"detection\""}).size(),
            IsWine() ? 2u : 3u);
  EXPECT_TRUE(Lines(record, {"\"event\":\"removal\""}).empty());
  EXPECT_EQ(Lines(record, {"\"detectOnly\":true", "\"deleteFile\":false",
                           "\"deleteService\":false"})
                .size(),
            1u);
}

// --detect-only also keeps a detected process alive when config.yml asks for
// terminations: the test's own marker is reported and recorded, and still
// runs after drel has ended.
TEST_F(RecordTest, DetectOnlyLeavesADetectedProcessRunning) {
  const std::string hex = RandomHex(20);
  MarkerProcess marker;
  std::string error;
  ASSERT_TRUE(marker.Start(hex, &error, [this] { EnterSandbox(); })) << error;
  WriteConfig(ConfigText("[]", "[]", false, true));
  WriteFile("rules/process.yar", Rule("Marker", hex));
  arguments = {"--detect-only"};
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  RunShape shape;
  shape.processLoaded = true;
  shape.deleteService = false;
  shape.fileLoaded = true;
  EXPECT_NE(
      result.console.find(Announcement(shape) + "Press Enter to continue...\n"),
      std::string::npos)
      << result.console;
  const std::string match =
      "Match process " + Hex5(marker.pid) + ", " + MarkerName() + ", ";
  EXPECT_NE(result.console.find("Match Rule: Marker\n" + match),
            std::string::npos)
      << result.console;
  EXPECT_EQ(result.console.find("Terminate "), std::string::npos);
  EXPECT_NE(result.report.find("  - ProcessPid: " + std::to_string(marker.pid) +
                               "\n  - ProcessName: " + MarkerName()),
            std::string::npos)
      << result.report;
  EXPECT_EQ(result.report.find("TerminateStatus"), std::string::npos);
  EXPECT_FALSE(marker.Ended(500))
      << "the marker was terminated: " << marker.How();

  std::string record = Record();
  std::vector<std::string> detections =
      Lines(record, {"\"event\":\"detection\"", "\"kind\":\"process\""});
  ASSERT_EQ(detections.size(), 1u) << record;
  EXPECT_NE(detections[0].find("\"pid\":" + std::to_string(marker.pid) + ","),
            std::string::npos)
      << detections[0];
  EXPECT_NE(detections[0].find("\"name\":\"" + MarkerName() + "\""),
            std::string::npos)
      << detections[0];
  EXPECT_NE(detections[0].find("Marker"), std::string::npos) << detections[0];
  EXPECT_TRUE(Lines(record, {"\"event\":\"removal\""}).empty()) << record;
  EXPECT_TRUE(Lines(record, {"\"event\":\"outcome\""}).empty()) << record;
  EXPECT_EQ(Lines(record, {"\"detectOnly\":true", "\"terminateProcess\":false"})
                .size(),
            1u)
      << record;
}

// A batch run never waits, even with standard input held open, and its exit
// code tells the outcome apart.
TEST_F(RecordTest, BatchRunsEndWithTheirOutcome) {
  struct Case {
    const char *name;
    const char *content; // of tree/f.bin; null: no file
    bool deleteFile;
    bool readOnly;
    bool reportBlocked;
    bool processRulesMissing; // the run is incomplete
    int exitCode;
  };
  // 2 before 4, 4 before 5, 5 before 3.
  const std::vector<Case> cases = {
      {"nothing detected", "clean", true, false, false, false, 0},
      {"detected and removed", Marker, true, false, false, false, 3},
      {"detected, removal off", Marker, false, false, false, false, 3},
      {"removal refused", Marker, true, true, false, false, 4},
      {"report not written", "clean", true, false, true, false, 2},
      {"a rule file missing", "clean", true, false, false, true, 5},
      {"detected, a rule file missing", Marker, true, false, false, true, 5},
      {"removal refused, a rule file missing", Marker, true, true, false, true,
       4},
      {"report not written, a rule file missing", "clean", true, false, true,
       true, 2},
  };
  // Every scan has its rules and the services branch its store, so that a
  // run is complete unless a case takes something away.
  const std::string never = "rule Never { condition: false }\n";
  WriteFile("rules/registry.yar", never);
  const std::string store = root + "/services.reg";
  Put(store, "Windows Registry Editor Version 5.00\n\n"
             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\n");
  environment.emplace_back("DREL_REGISTRY", store);
  keepInputOpen = true;
  deadlineSeconds = 120;
  arguments = {"--batch"};
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    unlink((dir + "/rules/process.yar").c_str());
    if (!row.processRulesMissing)
      WriteFile("rules/process.yar", never);
    std::string file = tree + "/f.bin";
    chmod(file.c_str(), 0644);
    unlink(file.c_str());
    Put(file, row.content);
    if (row.readOnly)
      chmod(file.c_str(), 0444);
    unlink((dir + "/QOVlog.log").c_str());
    rmdir((dir + "/QOVlog.log").c_str());
    if (row.reportBlocked)
      mkdir((dir + "/QOVlog.log").c_str(), 0755);
    Configure("[]", row.deleteFile);
    RunResult result = Run();
    EXPECT_FALSE(result.timedOut);
    const int exitCode = BatchExitCode(row.exitCode);
    EXPECT_EQ(result.exitCode, exitCode) << result.console;
    EXPECT_EQ(result.console.find("Press Enter"), std::string::npos);
    std::vector<std::string> end = Lines(Record(), {"\"event\":\"end\""});
    ASSERT_FALSE(end.empty());
    EXPECT_NE(end.back().find("\"exitCode\":" + std::to_string(exitCode)),
              std::string::npos)
        << end.back();
  }
  rmdir((dir + "/QOVlog.log").c_str());
  chmod((tree + "/f.bin").c_str(), 0644);
  // A configuration that cannot be used ends the batch run at once, with 1.
  WriteConfig("SpecialFiles: 3\n");
  RunResult bad = Run();
  EXPECT_FALSE(bad.timedOut);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.console.find("Press Enter"), std::string::npos);
}

// The record's counts on a known tree: files, folders and bytes scanned.
TEST_F(RecordTest, RecordCountsWhatWasScanned) {
  Put(tree + "/a.bin", std::string(100, 'a'));
  Put(tree + "/sub/b.bin", std::string(20, 'b'));
  Put(tree + "/sub/deep/c.bin", std::string(Marker) + "c");
  Configure("[]", false);
  RunResult result = Run();
  ASSERT_EQ(result.exitCode, 0);
  std::string record = Record();
  std::vector<std::string> end = Lines(record, {"\"event\":\"end\""});
  ASSERT_EQ(end.size(), 1u) << record;
  size_t bytes = 100 + 20 + strlen(Marker) + 1;
  EXPECT_NE(
      end[0].find("\"filesScanned\":3,\"foldersScanned\":3,\"bytesScanned\":" +
                  std::to_string(bytes)),
      std::string::npos)
      << end[0];
  EXPECT_NE(
      end[0].find("\"detections\":1,\"removals\":0,\"removalFailures\":0"),
      std::string::npos)
      << end[0];
  std::vector<std::string> start = Lines(record, {"\"event\":\"start\""});
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find("\"mode\":\"scan\",\"version\":\""),
            std::string::npos);
  EXPECT_NE(start[0].find("\"host\":\""), std::string::npos);
  EXPECT_EQ(Lines(record, {"\"event\":\"detection\"", "\"rules\":[\"Marked\"]",
                           Json(Walked(tree + "/sub/deep/c.bin"))})
                .size(),
            1u);
}

// --output takes the report, the backups and the record elsewhere, so that a
// run from read-only media still keeps them.
TEST_F(RecordTest, OutputFolderFromAReadOnlyWorkingDirectory) {
  if (IsWine())
    GTEST_SKIP() << "wine runs only as the owner of its prefix, root here, "
                    "and root may write into any folder";
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to run the program as another user";
  Put(tree + "/evil.bin", Marker);
  std::string out = root + "/out";
  mkdir(out.c_str(), 0777);
  chmod(out.c_str(), 0777);
  chmod(tree.c_str(), 0777);
  chmod(root.c_str(), 0755);
  Configure("[]", true);
  runAsUser = 65534; // nobody, who may not write in the working directory
  arguments = {"--batch", "--output", out};
  RunResult result = Run();
  // Not run as root, and without the other rule files: incomplete.
  EXPECT_EQ(result.exitCode, 5) << result.console;
  EXPECT_FALSE(PathExists(tree + "/evil.bin"));
  EXPECT_FALSE(Exists("backup"));
  EXPECT_FALSE(result.hasReport);
  EXPECT_NE(ReadFile(out + "/QOVlog.log").find("- DeleteStatus: Successful"),
            std::string::npos);
  std::string record = ReadFile(out + "/backup/journal.jsonl");
  EXPECT_EQ(
      Lines(record, {"\"event\":\"outcome\"", "\"outcome\":\"done\""}).size(),
      1u)
      << record;
}

// An include is looked for beside the file that includes it first (also
// inside an included file), then below the working directory as before; the
// file variables of public rule sets are defined, and set for each file.
TEST_F(RecordTest, IncludesAndFileVariables) {
  WriteFile("rules/file.yar",
            "include \"beside.yar\"\ninclude \"rules/old.yar\"\n");
  WriteFile(
      "rules/beside.yar",
      "include \"more/deeper.yar\"\n"
      "rule ByName { condition: filename == \"named.exe\" and "
      "extension == \".exe\" and filetype == \"EXE\" and owner != \"\" }\n");
  WriteFile(
      "rules/more/deeper.yar",
      "rule InFolder { condition: filepath endswith \"\\\\tree\\\\inner\" "
      "and filename == \"x.dat\" }\n");
  WriteFile("rules/old.yar",
            "rule Old { condition: filename == \"old.txt\" }\n");
  Put(tree + "/sub/named.exe", std::string("MZ") + std::string(100, '\0'));
  Put(tree + "/sub/named.txt", "MZ");
  Put(tree + "/inner/x.dat", "data");
  Put(tree + "/old.txt", "old");
  Configure("[]", false);
  RunResult result = Run();
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.console.find("File rules load failed"), std::string::npos)
      << result.console;
  for (const char *found : {"/sub/named.exe", "/inner/x.dat", "/old.txt"})
    EXPECT_NE(result.report.find("- MalwareFileLocation: " + P(tree) + found),
              std::string::npos)
        << found << "\n"
        << result.report;
  EXPECT_EQ(result.report.find("named.txt"), std::string::npos);
}

// owner is the account that owns the file: a rule on one owner matches the
// files of that owner only. Natively as root, the files are given to nobody,
// to a uid without a name (named by its digits) and to root.
TEST_F(RecordTest, OwnerNamesTheAccountThatOwnsTheFile) {
  if (IsWine())
    GTEST_SKIP() << "wine has its own names for owners: see "
                    "OwnerUnderWineIsTheMachineAndTheAccount";
  if (geteuid() != 0)
    GTEST_SKIP() << "giving files to other users takes root";
  const passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr)
    GTEST_SKIP() << "this system has no user nobody";
  if (getpwuid(4242424) != nullptr)
    GTEST_SKIP() << "uid 4242424 has a name here";
  struct Case {
    const char *file;
    uid_t uid;
    const char *rule;
  };
  const std::vector<Case> cases = {
      {"/a/nobody.bin", nobody->pw_uid, "OwnedByNobody"},
      {"/a/unnamed.bin", 4242424, "OwnedByUnnamed"},
      {"/root.bin", 0, "OwnedByRoot"},
  };
  WriteFile("rules/file.yar",
            "rule OwnedByNobody { condition: owner == \"nobody\" }\n"
            "rule OwnedByUnnamed { condition: owner == \"4242424\" }\n"
            "rule OwnedByRoot { condition: owner == \"root\" }\n");
  for (const Case &row : cases) {
    Put(tree + row.file, row.rule);
    ASSERT_EQ(chown((tree + row.file).c_str(), row.uid, 0), 0) << row.file;
  }
  Configure("[]", false);
  RunResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.console;
  std::string record = Record();
  for (const Case &row : cases) {
    SCOPED_TRACE(row.file);
    std::vector<std::string> detection =
        Lines(record, {"\"event\":\"detection\"",
                       "\"path\":\"" + Json(Walked(tree + row.file)) + "\""});
    ASSERT_EQ(detection.size(), 1u) << record;
    for (const Case &other : cases)
      EXPECT_EQ(detection[0].find(std::string("\"") + other.rule + "\"") !=
                    std::string::npos,
                &other == &row)
          << other.rule << " in " << detection[0];
  }
  EXPECT_EQ(Lines(record, {"\"event\":\"detection\""}).size(), cases.size());
}

// Under wine a file of the account that runs it is owned by
// "MACHINE\account" (wine's domain for a local account is the machine's
// name); a file of another user has another owner, never empty.
TEST_F(RecordTest, OwnerUnderWineIsTheMachineAndTheAccount) {
  if (!IsWine())
    GTEST_SKIP() << "natively owners are user names: see "
                    "OwnerNamesTheAccountThatOwnsTheFile";
  if (geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user takes root";
  const passwd *runner = getpwuid(geteuid());
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(runner, nullptr);
  if (nobody == nullptr)
    GTEST_SKIP() << "this system has no user nobody";
  const std::string account = runner->pw_name;
  WriteFile("rules/file.yar",
            "rule OwnedByRunner { condition: owner matches /^[^\\\\]+\\\\" +
                account +
                "$/ }\n"
                "rule OwnedByAnother { condition: owner != \"\" and not owner "
                "endswith \"\\\\" +
                account + "\" }\n");
  Put(tree + "/mine.bin", "mine");
  Put(tree + "/theirs.bin", "theirs");
  ASSERT_EQ(chown((tree + "/theirs.bin").c_str(), nobody->pw_uid, 0), 0);
  Configure("[]", false);
  RunResult result = Run();
  ASSERT_EQ(result.exitCode, 0) << result.console;
  std::string record = Record();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/mine.bin", "OwnedByRunner"}, {"/theirs.bin", "OwnedByAnother"}};
  for (const auto &file : expected) {
    SCOPED_TRACE(file.first);
    std::vector<std::string> detection =
        Lines(record, {"\"event\":\"detection\"",
                       "\"path\":\"" + Json(Walked(tree + file.first)) + "\""});
    ASSERT_EQ(detection.size(), 1u) << record;
    EXPECT_NE(detection[0].find("\"" + file.second + "\""), std::string::npos)
        << detection[0];
  }
  EXPECT_EQ(Lines(record, {"\"event\":\"detection\""}).size(), 2u) << record;
}

// An output folder that others can write (--output /tmp, a shared folder):
// whatever they planted there in advance, the report, the record and the
// backups go nowhere else, and a backup folder that is not drel's own is
// refused with a line, after which nothing is removed.
TEST_F(RecordTest, PlantedOutputFolderTurnsNothingAgainstDrel) {
  if (IsWine())
    GTEST_SKIP() << "wine shows a unix link as the file it leads to";
  const std::string out = root + "/shared";
  const std::string victim = root + "/victim";
  const std::string theirs = root + "/theirs";
  struct Case {
    const char *name;
    std::function<void()> plant;
    bool removed;     // the detected file went (into a backup of drel's own)
    const char *line; // said on the console
  };
  const std::vector<Case> cases = {
      {"report link",
       [&] { symlink(victim.c_str(), (out + "/QOVlog.log").c_str()); }, true,
       "[!]Report file could not be written:"},
      {"report hard link",
       [&] { link(victim.c_str(), (out + "/QOVlog.log").c_str()); }, true,
       "[!]Report file could not be written:"},
      {"backup folder link",
       [&] {
         MakeDirectories(theirs);
         symlink(victim.c_str(), (theirs + "/journal.jsonl").c_str());
         symlink(theirs.c_str(), (out + "/backup").c_str());
       },
       false,
       "[!]Backup folder refused, it is not drel's own; nothing is removed"},
      {"backup folder of another user",
       [&] {
         MakeDirectories(out + "/backup");
         symlink(victim.c_str(), (out + "/backup/journal.jsonl").c_str());
         chown((out + "/backup").c_str(), 65534, 65534);
         chmod((out + "/backup").c_str(), 0777);
       },
       false,
       "[!]Backup folder refused, it is not drel's own; nothing is removed"},
      {"backup folder of drel's user that others may write",
       [&] {
         MakeDirectories(out + "/backup");
         chmod((out + "/backup").c_str(), 0777);
       },
       true, "[+]Delete success!"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "backup folder of another user" &&
        geteuid() != 0)
      continue; // only root gives a folder away
    std::filesystem::remove_all(out);
    std::filesystem::remove_all(theirs);
    MakeDirectories(out);
    chmod(out.c_str(), 01777);
    WriteFile("../victim", "a file of root's own, 0600\n");
    chmod(victim.c_str(), 0600);
    Put(tree + "/evil.bin", Marker);
    Configure("[]", true);
    row.plant();
    arguments = {"--batch", "--output", P(out)};
    RunResult result = Run();
    ASSERT_FALSE(result.timedOut);
    EXPECT_NE(result.console.find(row.line), std::string::npos)
        << result.console;
    EXPECT_EQ(ReadFile(victim), "a file of root's own, 0600\n");
    EXPECT_EQ(!Exists("../tree/evil.bin"), row.removed) << result.console;
    struct stat info;
    if (lstat((out + "/backup").c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == geteuid()) {
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    if (row.removed) {
      std::string record = ReadFile(out + "/backup/journal.jsonl");
      EXPECT_NE(record.find("\"removal\""), std::string::npos) << record;
    }
  }
}

// A restore believes only what its own run recorded: a record whose backup
// lies outside the backup folder, or a backup changed since it was made,
// puts nothing back; and a backup folder that is not drel's own is no
// record at all.
TEST_F(RecordTest, RestoreBelievesOnlyWhatItRecorded) {
  struct Case {
    const char *name;
    std::function<void(const std::string &backup)> forge;
    const char *line;
  };
  const std::string elsewhere = root + "/elsewhere.drel";
  const std::vector<Case> cases = {
      {"backup named outside the backup folder",
       [&](const std::string &backup) {
         std::filesystem::copy_file(
             backup, elsewhere,
             std::filesystem::copy_options::overwrite_existing);
         std::string record = Record();
         std::string name = backup.substr(backup.rfind('/') + 1);
         std::string recorded = Json(ProgramDirectory() + "\\backup\\" + name);
         ASSERT_NE(record.find(recorded), std::string::npos) << record;
         for (size_t found;
              (found = record.find(recorded)) != std::string::npos;)
           record.replace(found, recorded.size(), Json(P(elsewhere)));
         WriteFile("backup/journal.jsonl", record);
       },
       "[!]Not restored, its backup is not the one recorded:"},
      {"backup changed since",
       [&](const std::string &backup) {
         chmod(backup.c_str(), 0600);
         std::ofstream(backup, std::ios::binary | std::ios::trunc) << "planted";
       },
       "[!]Not restored, its backup is not the one recorded:"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir + "/backup");
    Put(tree + "/evil.bin", Marker);
    Configure("[]", true);
    arguments = {"--batch"};
    RunResult scan = Run();
    ASSERT_FALSE(Exists("../tree/evil.bin")) << scan.console;
    std::string backup;
    for (const auto &entry :
         std::filesystem::directory_iterator(dir + "/backup"))
      if (entry.path().extension() == ".drel")
        backup = entry.path().string();
    ASSERT_FALSE(backup.empty());
    row.forge(backup);
    arguments = {"--restore", "--batch"};
    RunResult restore = Run();
    EXPECT_NE(restore.console.find(row.line), std::string::npos)
        << restore.console;
    EXPECT_FALSE(Exists("../tree/evil.bin")) << restore.console;
  }
  if (IsWine() || geteuid() != 0)
    return;
  chown((dir + "/backup").c_str(), 65534, 65534);
  arguments = {"--restore", "--batch"};
  RunResult refused = Run();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(
      refused.console.find("[!]Run record refused, the backup folder is not "
                           "drel's own:"),
      std::string::npos)
      << refused.console;
  EXPECT_FALSE(Exists("../tree/evil.bin"));
}
