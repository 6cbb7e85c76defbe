// --restore aimed at a run, a removal or a target, exact about what comes
// back, and refusing to write anywhere but where the file was.
#include "harness.h"
#include "test_files.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const Marker = "drel-restore-marker-4e12";
const std::string Rules = std::string("rule Marked { strings: $a = \"") +
                          Marker + "\" condition: $a }\n";

std::vector<std::string> LinesWith(const std::string &text,
                                   const std::string &piece) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find(piece) != std::string::npos)
      found.push_back(line);
  return found;
}

std::string Field(const std::string &line, const std::string &key) {
  size_t at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos)
    return std::string();
  at += key.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}

class RestoreTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    tree = root + "/tree";
    mkdir(tree.c_str(), 0755);
    WriteRules(Rules, "", "");
  }

  std::string P(const std::string &path) const { return ProgramPath(path); }

  void Configure(const std::string &scanPath) {
    WriteConfig("SpecialFiles: []\nScanPaths: ['" + scanPath +
                "']\nDeleteFile: true\nTerminateProcess: false\n");
  }

  RunResult RunWith(std::vector<std::string> args) {
    arguments = args;
    return Run();
  }

  std::string Record() { return ReadFile(dir + "/backup/journal.jsonl"); }

  std::string tree;
};

// By run, by removal number, by target, twice, and a name that is no run:
// each puts back exactly what it names.
TEST_F(RestoreTest, AimedAtARunARemovalOrATarget) {
  Configure(P(tree));
  Put(tree + "/a.bin", std::string(Marker) + "a");
  RunResult first = RunWith({"--batch"});
  ASSERT_FALSE(PathExists(tree + "/a.bin")) << first.console;
  std::string firstRun =
      Field(LinesWith(Record(), "\"event\":\"start\"").back(), "run");
  // A detect-only run that finds nothing does not hide the run before it.
  RunWith({"--batch", "--detect-only"});
  Put(tree + "/b.bin", std::string(Marker) + "b");
  Put(tree + "/c.bin", std::string(Marker) + "c");
  RunWith({"--batch"});
  ASSERT_FALSE(PathExists(tree + "/b.bin"));
  ASSERT_FALSE(PathExists(tree + "/c.bin"));
  // Every run has an id of its own, however quickly they follow each other.
  std::set<std::string> ids;
  for (const std::string &line : LinesWith(Record(), "\"event\":\"start\""))
    EXPECT_TRUE(ids.insert(Field(line, "run")).second) << line;

  std::string removalC = LinesWith(Record(), "/c.bin\",\"backup\"").back();
  std::string numberC = removalC.substr(removalC.find("\"removal\":") + 10);
  numberC = numberC.substr(0, numberC.find(','));
  RunResult byNumber = RunWith({"--batch", "--restore", numberC});
  EXPECT_EQ(byNumber.exitCode, 0) << byNumber.console;
  EXPECT_TRUE(PathExists(tree + "/c.bin"));
  EXPECT_FALSE(PathExists(tree + "/b.bin")) << byNumber.console;

  RunResult byTarget = RunWith({"--batch", "--restore", P(tree + "/b.bin")});
  EXPECT_EQ(byTarget.exitCode, 0) << byTarget.console;
  EXPECT_EQ(ReadFile(tree + "/b.bin"), std::string(Marker) + "b");

  RunResult byRun = RunWith({"--batch", "--restore", firstRun});
  EXPECT_EQ(byRun.exitCode, 0) << byRun.console;
  EXPECT_NE(byRun.console.find("[*]Restoring run " + firstRun),
            std::string::npos);
  EXPECT_EQ(ReadFile(tree + "/a.bin"), std::string(Marker) + "a");

  // The last run that removed something, again: all of it is back already.
  RunResult again = RunWith({"--batch", "--restore"});
  EXPECT_EQ(again.exitCode, 0) << again.console;
  EXPECT_NE(again.console.find("[*]Already restored:" + P(tree) + "/b.bin"),
            std::string::npos)
      << again.console;
  EXPECT_NE(again.console.find("[*]Restore finished: 2 put back, 0 not\n"),
            std::string::npos)
      << again.console;

  RunResult list = RunWith({"--restore", "--list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_NE(list.console.find("[*]Run " + firstRun + ", scan, started "),
            std::string::npos)
      << list.console;
  EXPECT_NE(list.console.find(" file " + P(tree + "/a.bin") + " (done)\n"),
            std::string::npos)
      << list.console;

  RunResult nothing = RunWith({"--batch", "--restore", "20000101T000000Z-1"});
  EXPECT_EQ(nothing.exitCode, 1);
  EXPECT_NE(nothing.console.find("[!]No run or removal of the record is named "
                                 "so:20000101T000000Z-1\n"),
            std::string::npos)
      << nothing.console;
}

// A file comes back with its mode, owner and times: a private key stays
// private, an executable stays executable.
TEST_F(RestoreTest, ModeOwnerAndTimesComeBack) {
  if (IsWine() || geteuid() != 0)
    GTEST_SKIP() << "owners and modes are POSIX's; giving a file to another "
                    "user needs root";
  Configure(tree);
  struct Row {
    const char *name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  const std::vector<Row> rows = {{"id_key", 0600, 1234, 1234},
                                 {"tool.sh", 0755, 0, 0},
                                 {"setgid.bin", 02750, 4321, 100}};
  const time_t then = 1500000000;
  for (const Row &row : rows) {
    std::string path = tree + "/" + row.name;
    Put(path, std::string(Marker) + row.name);
    ASSERT_EQ(chown(path.c_str(), row.uid, row.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    struct timeval times[2] = {{then, 0}, {then + 60, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  RunWith({"--batch"});
  for (const Row &row : rows)
    ASSERT_FALSE(PathExists(tree + "/" + row.name)) << row.name;
  RunResult restore = RunWith({"--batch", "--restore"});
  EXPECT_EQ(restore.exitCode, 0) << restore.console;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    struct stat info;
    ASSERT_EQ(stat((tree + "/" + row.name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, row.mode);
    EXPECT_EQ(info.st_uid, row.uid);
    EXPECT_EQ(info.st_gid, row.gid);
    // The last access is the scan's own read, so only the last write is
    // the file's own.
    EXPECT_EQ(info.st_mtime, then + 60);
  }
}

// A file comes back with its owner and access as the run recorded them: the
// file removed again after the restore records the same (on POSIX its mode,
// owner and group; on Windows its owner, group and DACL), and nothing says
// that they could not be set. Under wine, which keeps no security descriptor
// but derives one from the file's mode (its owner always the prefix's user),
// the owner comes back and so does every entry of the DACL, and the restored
// DACL, which takes what its folder hands down as Windows' does, holds the
// entries wine derives for the folder beside them.
TEST_F(RestoreTest, OwnerAndAccessComeBackAsRecorded) {
  Configure(P(tree));
  const std::vector<std::pair<std::string, mode_t>> files = {
      {"private.key", 0600}, {"tool.exe", 0750}, {"shared.txt", 0644}};
  for (const auto &file : files) {
    Put(tree + "/" + file.first, std::string(Marker) + file.first);
    ASSERT_EQ(chmod((tree + "/" + file.first).c_str(), file.second), 0);
  }
  // What each removal recorded of its file's owner and access.
  auto security = [&]() {
    std::map<std::string, std::string> found;
    for (const std::string &line :
         LinesWith(Record(), "\"event\":\"removal\"")) {
      std::string target = Field(line, "target");
      found[target.substr(target.find_last_of("\\/") + 1)] =
          Field(line, "security");
    }
    return found;
  };
  RunWith({"--batch"});
  std::map<std::string, std::string> removed = security();
  ASSERT_EQ(removed.size(), files.size()) << Record();
  RunResult restore = RunWith({"--batch", "--restore"});
  EXPECT_EQ(restore.exitCode, 0) << restore.console;
  EXPECT_EQ(restore.console.find("[!]Restored without its owner and access"),
            std::string::npos)
      << restore.console;
  Put(dir + "/backup/journal.jsonl", "");
  RunWith({"--batch"});
  std::map<std::string, std::string> again = security();
  for (const auto &file : files) {
    SCOPED_TRACE(file.first);
    const std::string &before = removed[file.first], &after = again[file.first];
    if (!IsWine()) {
      EXPECT_EQ(after, before);
      continue;
    }
    // "O:owner G:group D:(entry)(entry)..."
    size_t dacl = before.find("D:");
    ASSERT_NE(dacl, std::string::npos) << before;
    EXPECT_EQ(after.substr(0, dacl + 2), before.substr(0, dacl + 2)) << after;
    for (size_t at = before.find('(', dacl); at != std::string::npos;
         at = before.find('(', at + 1)) {
      std::string entry = before.substr(at, before.find(')', at) + 1 - at);
      EXPECT_NE(after.find(entry), std::string::npos) << entry << " " << after;
    }
  }
}

// From another folder (with --output naming the run's), the files go back
// where they were, not below the new folder; a record whose paths are
// relative (an older drel's) is refused there instead.
TEST_F(RestoreTest, FromAnotherFolder) {
  // A relative scan path: the walk builds relative paths.
  Configure(IsWine() ? "..\\tree" : "../tree");
  Put(tree + "/a.bin", std::string(Marker) + "a");
  RunWith({"--batch"});
  ASSERT_FALSE(PathExists(tree + "/a.bin"));
  std::string record = Record();
  std::string elsewhere = root + "/elsewhere/deeper";
  mkdir((root + "/elsewhere").c_str(), 0755);
  mkdir(elsewhere.c_str(), 0755);
  WriteFile("../elsewhere/deeper/config.yml", "unused");
  // The harness runs in dir; a run from the other folder is a shell away.
  std::string command = "cd '" + elsewhere + "' && ";
  std::vector<std::string> run;
  if (IsWine())
    run = {"sh", "-c",
           command + "wine '" + CurrentLauncher().program +
               "' --batch --restore --output '" + P(dir) + "'"};
  else
    run = {"sh", "-c",
           command + "'" + CurrentLauncher().program +
               "' --batch --restore --output '" + dir + "'"};
  std::string output;
  EXPECT_EQ(RunCommand(run, &output), 0) << output;
  EXPECT_EQ(ReadFile(tree + "/a.bin"), std::string(Marker) + "a") << output;
  EXPECT_FALSE(PathExists(root + "/elsewhere/tree"));

  // The same record without its absolute targets.
  unlink((tree + "/a.bin").c_str());
  std::string stripped;
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find(",\"absoluteTarget\":\"");
    if (at != std::string::npos)
      line.erase(at, line.find('"', at + 19) + 1 - at);
    stripped += line + "\n";
  }
  Put(dir + "/backup/journal.jsonl", stripped);
  output.clear();
  EXPECT_EQ(RunCommand(run, &output), 4) << output;
  EXPECT_NE(output.find("[!]Not restored, its path is relative to another "
                        "working directory ("),
            std::string::npos)
      << output;
  EXPECT_FALSE(PathExists(tree + "/a.bin"));
  EXPECT_FALSE(PathExists(root + "/elsewhere/tree"));
}

// The named streams kept beside a file's copy are checked before anything is
// written: a stream's backup whose digest is not the recorded one, or one
// the removal counted and the record does not name, refuses the file as a
// copy of its own would be; one as recorded is written back, and where the
// file system takes no streams (POSIX, wine) the file stays away rather
// than come back without it.
TEST_F(RestoreTest, KeptStreamsAreCheckedBeforeAnythingIsWritten) {
  Configure(P(tree));
  const std::string content = std::string(Marker) + "a";
  Put(tree + "/a.bin", content);
  RunWith({"--batch"});
  ASSERT_FALSE(PathExists(tree + "/a.bin"));
  const std::string record = Record();
  std::vector<std::string> removals =
      LinesWith(record, "\"event\":\"removal\"");
  ASSERT_EQ(removals.size(), 1u) << record;
  const std::string &removal = removals[0];
  // Nothing was kept of streams the file did not have.
  EXPECT_EQ(removal.find("\"streams\":"), std::string::npos) << removal;
  EXPECT_EQ(record.find("\"event\":\"stream\""), std::string::npos) << record;
  size_t at = removal.find("\"removal\":");
  ASSERT_NE(at, std::string::npos);
  const std::string number = removal.substr(
      at + 10, removal.find_first_not_of("0123456789", at + 10) - at - 10);
  const std::string backup = Field(removal, "backup"); // as JSON text
  const std::string copy = dir + "/backup/" +
                           backup.substr(backup.find_last_of("\\/") + 1) +
                           ".stream1";
  Put(copy, "what the stream held");
  std::string digest;
  ASSERT_EQ(RunCommand({"sh", "-c", "sha256sum '" + copy + "' | cut -c1-64"},
                       &digest),
            0);
  digest.resize(64);
  const std::string counted =
      removal.substr(0, removal.size() - 1) + ",\"streams\":1}";
  auto streamLine = [&](const std::string &sha) {
    return "{\"run\":\"" + Field(removal, "run") +
           "\",\"event\":\"stream\",\"removal\":" + number +
           ",\"name\":\":Zone.Identifier:$DATA\",\"backup\":\"" + backup +
           ".stream1\",\"sha256\":\"" + sha + "\",\"size\":20}\n";
  };
  struct Case {
    const char *what;
    std::string stream; // the stream's line, after the record
    const char *said;
  };
  const std::vector<Case> cases = {
      {"a digest that is not the stream backup's",
       streamLine(std::string(64, '0')),
       "[!]Not restored, a backup of its streams is not the one recorded:"},
      {"a counted stream the record does not name", "",
       "[!]Not restored, a backup of its streams is not the one recorded:"},
      {"a stream as recorded, on a file system that takes none",
       streamLine(digest), "[!]Not restored:"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    std::string edited;
    std::istringstream lines(record);
    std::string line;
    while (std::getline(lines, line))
      edited += (line == removal ? counted : line) + "\n";
    Put(dir + "/backup/journal.jsonl", edited + test.stream);
    RunResult restore = RunWith({"--batch", "--restore"});
    EXPECT_EQ(restore.exitCode, 4) << restore.console;
    EXPECT_NE(restore.console.find(test.said), std::string::npos)
        << restore.console;
    EXPECT_FALSE(PathExists(tree + "/a.bin")) << restore.console;
  }
  // The record as the run wrote it restores the file.
  Put(dir + "/backup/journal.jsonl", record);
  RunResult restore = RunWith({"--batch", "--restore"});
  EXPECT_EQ(restore.exitCode, 0) << restore.console;
  EXPECT_EQ(ReadFile(tree + "/a.bin"), content);
}

// A record cut short mid-line: the line is said and passed over, the rest is
// restored, and the exit code tells that the record was damaged.
TEST_F(RestoreTest, ARecordCutShortMidLine) {
  Configure(P(tree));
  Put(tree + "/a.bin", std::string(Marker) + "a");
  RunWith({"--batch"});
  std::string record = Record();
  Put(dir + "/backup/journal.jsonl",
      record + "{\"run\":\"x\",\"entry\":1,\"event\":\"remo");
  size_t lines = LinesWith(record, "\"run\"").size();
  RunResult restore = RunWith({"--batch", "--restore"});
  EXPECT_EQ(restore.exitCode, 4) << restore.console;
  EXPECT_NE(restore.console.find("[!]Record line " + std::to_string(lines + 1) +
                                 " is not a whole entry (cut short?), passed "
                                 "over\n"),
            std::string::npos)
      << restore.console;
  EXPECT_TRUE(PathExists(tree + "/a.bin"));
}

// Offline, a file goes back onto the volume it came from; without that
// volume the restore refuses rather than write into the rescue system.
TEST_F(RestoreTest, OfflineWithoutTheVolume) {
  if (IsWine())
    GTEST_SKIP() << "offline runs are the POSIX build's";
  std::string volume = root + "/volume";
  mkdir(volume.c_str(), 0755);
  mkdir((volume + "/Users").c_str(), 0755);
  Put(volume + "/Users/drop.exe", std::string(Marker) + "offline");
  Configure("C:\\Users");
  environment.emplace_back("DREL_WINDOWS_ROOT", volume);
  RunWith({"--batch"});
  ASSERT_FALSE(PathExists(volume + "/Users/drop.exe"));
  environment.clear();
  RunResult without = RunWith({"--batch", "--restore"});
  EXPECT_EQ(without.exitCode, 4) << without.console;
  EXPECT_NE(without.console.find("[!]Not restored, it was removed from another "
                                 "volume (offline root " +
                                 volume + ", now none):"),
            std::string::npos)
      << without.console;
  EXPECT_FALSE(PathExists(volume + "/Users/drop.exe"));
  EXPECT_FALSE(PathExists(dir + "/C:"));
  environment.emplace_back("DREL_WINDOWS_ROOT", volume);
  RunResult with = RunWith({"--batch", "--restore"});
  EXPECT_EQ(with.exitCode, 0) << with.console;
  EXPECT_EQ(ReadFile(volume + "/Users/drop.exe"),
            std::string(Marker) + "offline");
}

} // namespace
