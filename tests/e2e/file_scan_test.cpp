// The file scan and the quarantine end to end: what is detected, what the
// console and the report say about it, what is copied and deleted, and that
// a hostile tree neither stops the walk nor leads it outside its paths.
#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const Marker = "drel-e2e-marker-7f3a";
const char *const SecondMarker = "second-marker-91c";
// The rule file holds the marker itself: scanned, the tool's own directory
// would be detected.
const std::string Rules =
    std::string("rule First { meta: author = \"IR\" strings: $a = \"") + Marker +
    "\" condition: $a }\n"
    "rule Second { strings: $b = \"" +
    SecondMarker +
    "\" condition: $b }\n"
    "rule Empty { condition: filesize == 0 }\n";
const char *const FirstMatch = "Match Rule: First\n  author: IR\n";
const char *const SecondMatch = "Match Rule: Second\n";

// One detected file as the report holds it.
struct Detection {
  std::string kind; // MalwareFileLocation or SpecialFileLocation
  std::vector<std::string> rules;
  std::string backup; // BackupedLocation, if any
  std::string status; // DeleteStatus, if any
};

std::string Pad(const std::string &text) {
  return text.size() >= 150 ? text : text + std::string(150 - text.size(), ' ');
}

// A YAML flow list of single-quoted items.
std::string Flow(const std::vector<std::string> &items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); i++) {
    std::string quoted;
    for (char c : items[i])
      quoted += c == '\'' ? std::string("''") : std::string(1, c);
    text += (i ? ", '" : "'") + quoted + "'";
  }
  return text + "]";
}

std::string ReadFile(const std::string &path, bool *exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists != nullptr)
    *exists = in.good();
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number of entries in a folder, "." and ".." left out; -1 when it
// cannot be listed.
int Entries(const std::string &path) {
  DIR *folder = opendir(path.c_str());
  if (folder == nullptr)
    return -1;
  int count = 0;
  while (struct dirent *entry = readdir(folder))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      count++;
  closedir(folder);
  return count;
}

bool PathExists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

void MakeDirectories(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

class FileScanTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    tree = root + "/tree";
    MakeDirectories(tree);
    WriteFile("rules/file.yar", Rules);
  }

  // Writes a file at an absolute path and remembers its content.
  void Put(const std::string &path, const std::string &content) {
    MakeDirectories(path.substr(0, path.rfind('/')));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
    originals[path] = content;
  }

  // A file of the given size holding the marker at its start, sparse.
  void PutSized(const std::string &path, off_t size) {
    MakeDirectories(path.substr(0, path.rfind('/')));
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, Marker, std::strlen(Marker)),
              static_cast<ssize_t>(std::strlen(Marker)));
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }

  // A path of this machine as the program names it.
  std::string P(const std::string &path) const {
    if (!IsWine())
      return path;
    std::string windows = "Z:" + path;
    for (char &c : windows)
      if (c == '/')
        c = '\\';
    return windows;
  }

  // A path from the console or the report, back on this machine.
  std::string Local(const std::string &path) const {
    std::string local = IsWine() && path.compare(0, 2, "Z:") == 0
                            ? path.substr(2)
                            : path;
    for (char &c : local)
      if (c == '\\')
        c = '/';
    return local;
  }

  // The backup file that a BackupedLocation names. Under wine a character
  // that the OEM code page lacks is reported as '?'; it stands for whatever
  // the file's name holds there.
  std::string BackupFile(const std::string &reported) const {
    std::string local = Local(reported);
    if (!IsWine() || local.find('?') == std::string::npos)
      return local;
    std::string folder = local.substr(0, local.rfind('/'));
    std::string pattern = local.substr(local.rfind('/') + 1);
    for (char &c : pattern)
      if (c == '?')
        c = '*';
    DIR *listing = opendir(folder.c_str());
    std::string match = local;
    while (listing != nullptr) {
      struct dirent *entry = readdir(listing);
      if (entry == nullptr)
        break;
      if (fnmatch(pattern.c_str(), entry->d_name, 0) == 0)
        match = folder + "/" + entry->d_name;
    }
    if (listing != nullptr)
      closedir(listing);
    return match;
  }

  void Configure(const std::vector<std::string> &special,
                 const std::vector<std::string> &paths, bool deleteFile) {
    WriteConfig(ConfigText(Flow(special), Flow(paths), deleteFile, false));
  }

  // The file scan's part of the console.
  static std::string ScanOutput(const RunResult &result) {
    size_t begin = result.console.find("[File Scan]\n");
    size_t end = result.console.find("Scan finished\n");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
      return "(no file scan in: " + result.console + ")";
    begin += std::strlen("[File Scan]\n");
    return result.console.substr(begin, end - begin);
  }

  // The detections of the ScanedMalwareFile section by location, each with
  // the items before and after it; false when the section is malformed.
  static bool Detections(const std::string &report,
                         std::map<std::string, Detection> *found,
                         std::vector<std::string> *order = nullptr) {
    size_t start = report.find("---\nScanedMalwareFile:\n");
    if (start == std::string::npos)
      return false;
    std::istringstream lines(report.substr(start + 23));
    std::string line;
    std::vector<std::string> rules;
    std::string last;
    while (std::getline(lines, line)) {
      if (line == "  []")
        continue;
      if (line.compare(0, 4, "  - ") != 0)
        return false;
      size_t colon = line.find(": ", 4);
      if (colon == std::string::npos)
        return false;
      std::string key = line.substr(4, colon - 4);
      std::string value = line.substr(colon + 2);
      if (key == "Rule") {
        rules.push_back(value);
      } else if (key == "MalwareFileLocation" || key == "SpecialFileLocation") {
        if (found->count(value))
          return false; // each file once
        (*found)[value] = {key, rules, "", ""};
        if (order != nullptr)
          order->push_back(value);
        rules.clear();
        last = value;
      } else if (key == "BackupedLocation" && !last.empty()) {
        (*found)[last].backup = value;
      } else if (key == "DeleteStatus" && !last.empty()) {
        (*found)[last].status = value;
      } else {
        return false;
      }
    }
    return rules.empty();
  }

  // Every file the report says was deleted is gone and has its complete
  // backup; every other detected file is still where it was.
  void ExpectNothingLost(const std::map<std::string, Detection> &found) {
    for (const auto &item : found) {
      SCOPED_TRACE(item.first);
      std::string original = Local(item.first);
      const Detection &detection = item.second;
      if (detection.status == "Successful") {
        EXPECT_FALSE(PathExists(original)) << "reported deleted";
        bool exists = false;
        std::string copy = ReadFile(BackupFile(detection.backup), &exists);
        EXPECT_TRUE(exists) << "no backup at " << detection.backup;
        if (originals.count(original))
          EXPECT_EQ(copy, originals[original]) << "backup incomplete";
      } else if (originals.count(original)) {
        EXPECT_EQ(ReadFile(original), originals[original]) << "not deleted, yet changed";
      }
      if (detection.status == "Failed")
        EXPECT_FALSE(PathExists(Local(detection.backup))) << "copy kept";
    }
  }

  std::string tree;
  std::map<std::string, std::string> originals;
};

} // namespace

// Detection by path and by content, with every edge of the two tests; the
// files stay where they are.
TEST_F(FileScanTest, DetectsByPathAndByContent) {
  const off_t Limit = 52428800;
  PutSized(tree + "/size/exact.bin", Limit);
  PutSized(tree + "/size/over.special", Limit + 1);
  Put(tree + "/both/dropper.special", std::string("x") + Marker);
  Put(tree + "/two/rules.bin", std::string(Marker) + " and " + SecondMarker);
  Put(tree + "/clean/clean.txt", "nothing to see");
  Put(tree + "/empty/empty", "");
  Put(tree + "/case/Case.tmp", "letter case counts");
  Put(tree + "/sub/frag.dat", "found by a fragment with /");
  Put(tree + "/sub/frag2.dat", "missed by a fragment with \\");
  Put(root + "/lonely.bin", Marker); // a file named as a scan path
  Configure({"", ".special", "case.tmp", "sub/frag.", "sub\\frag2"},
            {P(root + "/lonely.bin"), P(root + "/missing"), "", P(tree)},
            false);

  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;

  const std::string base = P(tree);
  std::map<std::string, Detection> expected = {
      {base + "/size/exact.bin", {"MalwareFileLocation", {"First"}, "", ""}},
      {base + "/both/dropper.special", {"SpecialFileLocation", {}, "", ""}},
      {base + "/two/rules.bin",
       {"MalwareFileLocation", {"First", "Second"}, "", ""}},
      {base + "/empty/empty", {"MalwareFileLocation", {"Empty"}, "", ""}},
      {base + "/sub/frag.dat", {"SpecialFileLocation", {}, "", ""}},
  };
  EXPECT_EQ(found.size(), expected.size()) << result.report;
  for (const auto &item : expected) {
    SCOPED_TRACE(item.first);
    ASSERT_EQ(found.count(item.first), 1u) << result.report;
    EXPECT_EQ(found[item.first].kind, item.second.kind);
    EXPECT_EQ(found[item.first].rules, item.second.rules);
    EXPECT_EQ(found[item.first].backup, "") << "DeleteFile is off";
    EXPECT_EQ(found[item.first].status, "");
  }

  std::string console = ScanOutput(result);
  for (const char *folder : {"size", "both", "two", "clean", "empty", "case", "sub"})
    EXPECT_NE(console.find("\r[*]Scan " + Pad(base + "/" + folder)),
              std::string::npos)
        << folder;
  EXPECT_NE(console.find(std::string(FirstMatch) + "\n\r[+]Found " +
                         Pad(base + "/size/exact.bin") + "\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find(std::string(FirstMatch) + SecondMatch + "\n\r[+]Found " +
                         Pad(base + "/two/rules.bin") + "\n"),
            std::string::npos)
      << console;
  for (const char *special : {"/both/dropper.special", "/sub/frag.dat"})
    EXPECT_NE(console.find("[+]FOUND SPECIAL MALWARE FILE: " + base + special +
                           "\n\n\r[+]Found " + Pad(base + special) + "\n"),
              std::string::npos)
        << special << "\n" << console;
  for (const char *silent : {"clean.txt", "Case.tmp", "frag2", "lonely",
                             "missing"})
    EXPECT_EQ(console.find(silent), std::string::npos) << silent;
  // Too large to examine, though its name marks it: passed over, and said.
  EXPECT_NE(console.find("[!]Skip file, larger than the size limit:" + base +
                         "/size/over.special\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("[*]Backuped"), std::string::npos);
  EXPECT_TRUE(PathExists(tree + "/size/exact.bin"));
  EXPECT_TRUE(PathExists(tree + "/both/dropper.special"));
}

// One detection quarantined, console and report line for line.
TEST_F(FileScanTest, QuarantineCopiesThenDeletes) {
  Put(tree + "/a/evil.exe", std::string("MZ\0\x01", 4) + Marker + std::string(70000, 'z'));
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);

  std::smatch match;
  std::string backupPattern = std::regex_replace(
      P(dir) + "\\backup\\evil.exe.", std::regex(R"([\\^$.|?*+()\[\]{}])"),
      R"(\$&)");
  ASSERT_TRUE(std::regex_search(
      result.report, match,
      std::regex("BackupedLocation: (" + backupPattern + "[0-9A-F]{6}\\.drel)\n")))
      << result.report;
  std::string backup = match[1];
  const std::string file = P(tree) + "/a/evil.exe";
  EXPECT_EQ(ScanOutput(result),
            "\r[*]Scan " + Pad(P(tree) + "/a") + FirstMatch + "\n\r[+]Found " +
                Pad(file) + "\n[*]Backuped malware file, location is : " + backup +
                "\n[*]Try to delete MalwareFile...\n[+]Delete success!\n");
  size_t section = result.report.find("---\nScanedMalwareFile:\n");
  ASSERT_NE(section, std::string::npos);
  EXPECT_EQ(result.report.substr(section),
            "---\nScanedMalwareFile:\n  - Rule: First\n  - MalwareFileLocation: " +
                file + "\n  - BackupedLocation: " + backup +
                "\n  - DeleteStatus: Successful");
  EXPECT_FALSE(PathExists(tree + "/a/evil.exe"));
  EXPECT_EQ(ReadFile(Local(backup)), originals[tree + "/a/evil.exe"]);
}

// A read-only file is not deleted; its copy does not stay behind.
TEST_F(FileScanTest, RefusedDeletionKeepsTheFileAndDropsTheCopy) {
  Put(tree + "/locked.dll", Marker);
  chmod((tree + "/locked.dll").c_str(), 0444);
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  const std::string file = P(tree) + "/locked.dll";
  ASSERT_EQ(found.count(file), 1u) << result.report;
  EXPECT_EQ(found[file].status, "Failed");
  EXPECT_NE(found[file].backup.find("locked.dll."), std::string::npos);
  EXPECT_EQ(ScanOutput(result),
            std::string(FirstMatch) + "\n\r[+]Found " + Pad(file) +
                "\n[*]Backuped malware file, location is : " + found[file].backup +
                "\n[*]Try to delete MalwareFile...\n[!]Delete Failed. r\n");
  EXPECT_EQ(ReadFile(tree + "/locked.dll"), Marker);
  ExpectNothingLost(found);
  // The run's record is the one entry left.
  EXPECT_EQ(Entries(dir + "/backup"), 1) << "the copy stayed behind";
  EXPECT_TRUE(PathExists(dir + "/backup/journal.jsonl"));
}

// A copy that cannot be made leaves the file in place and says why.
TEST_F(FileScanTest, FailedCopyKeepsTheFile) {
  Put(tree + "/evil.exe", Marker);
  WriteFile("backup", "a file where the backup folder belongs");
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  const std::string file = P(tree) + "/evil.exe";
  std::string console = ScanOutput(result);
  std::string head = std::string(FirstMatch) + "\n\r[+]Found " + Pad(file) +
                     "\n[!]Backup malware file failed!Skip delete\nERROR CODE:";
  EXPECT_EQ(console.compare(0, head.size(), head), 0) << console;
  EXPECT_NE(console.find("\nERROR MESSAGE:"), std::string::npos) << console;
  size_t section = result.report.find("---\nScanedMalwareFile:\n");
  ASSERT_NE(section, std::string::npos);
  EXPECT_EQ(result.report.substr(section),
            "---\nScanedMalwareFile:\n  - Rule: First\n  - MalwareFileLocation: " +
                file + "\n  - BackupedLocation: Backup Failed");
  EXPECT_EQ(ReadFile(tree + "/evil.exe"), Marker);
}

// Two files of one name get two copies, each whole, under two suffixes.
TEST_F(FileScanTest, TwoFilesOfOneNameGetTwoCopies) {
  Put(tree + "/a/same.bin", std::string("first ") + Marker);
  Put(tree + "/b/same.bin", std::string("second ") + Marker);
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  ASSERT_EQ(found.size(), 2u) << result.report;
  const Detection &a = found[P(tree) + "/a/same.bin"];
  const Detection &b = found[P(tree) + "/b/same.bin"];
  EXPECT_EQ(a.status, "Successful");
  EXPECT_EQ(b.status, "Successful");
  EXPECT_NE(a.backup, b.backup);
  ExpectNothingLost(found);
}

// The tool's own directory is passed by however the walk reaches it: as
// configured, relative, below a path that ends in a separator, and through
// links to it, to its backup folder and to the folders inside it.
TEST_F(FileScanTest, SkipsItsOwnDirectoryInEveryForm) {
  // The walk from the scratch folder meets the harness's empty files for the
  // program's input and output; only the marker is to match.
  WriteFile("rules/file.yar", Rules.substr(0, Rules.find("rule Empty")));
  ASSERT_EQ(symlink(dir.c_str(), (tree + "/to-wd").c_str()), 0);
  WriteFile("backup/old.bin.000000.drel", Marker); // a copy from an earlier run
  ASSERT_EQ(symlink((dir + "/backup").c_str(), (tree + "/to-backup").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/rules").c_str(), (tree + "/to-rules").c_str()), 0);
  WriteFile("inside.bin", Marker);
  struct SkipCase {
    const char *what;
    std::string path;
    std::string output;
  };
  const std::string sep = IsWine() ? "\\" : "/";
  const std::vector<SkipCase> cases = {
      {"as configured", P(dir), "[*]Skip drel itself...\n"},
      {"below it", P(dir + "/rules"), "[*]Skip drel itself...\n"},
      {"relative", ".." + sep + "wd", "[*]Skip drel itself...\n"},
      {"relative, below it", ".." + sep + "wd" + sep + "rules",
       "[*]Skip drel itself...\n"},
      {"doubled separator, below it", P(dir) + sep + sep + "rules",
       "[*]Skip drel itself...\n"},
      {"met in a walk", P(root),
       "\r[*]Scan " + Pad(P(root) + "/wd") + "[*]Skip drel itself...\n"},
      {"below a path ending in a separator", P(root) + sep, ""},
      {"through links", P(tree), ""},
  };
  for (const SkipCase &row : cases) {
    SCOPED_TRACE(row.what);
    Configure({}, {row.path}, true);
    RunResult result = Run();
    ASSERT_FALSE(result.timedOut);
    std::string console = ScanOutput(result);
    if (row.output.compare(0, 1, "\r") == 0)
      EXPECT_NE(console.find(row.output), std::string::npos) << console;
    else if (!row.output.empty())
      EXPECT_EQ(console, row.output);
    EXPECT_EQ(console.find("Match Rule"), std::string::npos) << console;
    EXPECT_EQ(console.find("[+]"), std::string::npos) << console;
    EXPECT_NE(console.find("[*]Skip drel itself...\n"), std::string::npos)
        << console;
    EXPECT_TRUE(PathExists(dir + "/inside.bin"));
    EXPECT_TRUE(PathExists(dir + "/backup/old.bin.000000.drel"));
  }
}

// Links in a cycle, FIFOs, a file gone between listing and open, a name
// that is not UTF-8, a name that reads as a path elsewhere and a very deep
// tree: the walk ends, finds what it should, and changes nothing outside.
TEST_F(FileScanTest, HostileTreeEndsAndTouchesNothingOutside) {
  MakeDirectories(tree + "/loop/inner");
  ASSERT_EQ(symlink("../..", (tree + "/loop/inner/up").c_str()), 0);
  ASSERT_EQ(symlink(".", (tree + "/loop/self").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((tree + "/pipe.special").c_str(), 0644), 0);
  ASSERT_EQ(symlink((tree + "/vanished").c_str(),
                    (tree + "/gone.special").c_str()), 0);
  Put(tree + "/bad\xFF\xFEname.special", "not UTF-8");
  Put(root + "/victim.special", "outside the scan path");
  Put(tree + "/x/y/..\\..\\..\\victim.special", "reads as a path two up");
  std::string deep = tree + "/deep";
  for (int level = 0; level < 200; level++)
    deep += "/d";
  Put(deep + "/bottom.bin", Marker);
  Put(tree + "/plain.bin", Marker);
  ASSERT_EQ(mkfifo((root + "/fifo-path").c_str(), 0644), 0);
  Configure({".special"}, {P(root + "/fifo-path"), P(tree)}, true);

  RunResult result = Run();
  ASSERT_FALSE(result.timedOut) << "the walk did not end";
  EXPECT_EQ(result.exitCode, 0);
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  ExpectNothingLost(found);

  EXPECT_EQ(ReadFile(root + "/victim.special"), "outside the scan path");
  const std::string base = P(tree);
  ASSERT_EQ(found.count(base + "/plain.bin"), 1u) << result.report;
  EXPECT_EQ(found[base + "/plain.bin"].status, "Successful");
  EXPECT_EQ(found.count(base + "/pipe"), 0u);
  EXPECT_EQ(found.count(base + "/x/y/..\\..\\..\\victim.special"), 0u);
  EXPECT_TRUE(PathExists(tree + "/x/y/..\\..\\..\\victim.special"));
  for (const auto &item : found)
    EXPECT_EQ(item.second.backup.find(".."), std::string::npos) << item.first;
  if (!IsWine()) {
    // Seen once: the cycle is not walked again through its links.
    for (const char *again : {"/loop/self/", "/loop/inner/up/"})
      EXPECT_EQ(result.console.find(base + again), std::string::npos) << again;
    for (const char *special : {"/pipe.special", "/gone.special"}) {
      SCOPED_TRACE(special);
      ASSERT_EQ(found.count(base + special), 1u) << result.report;
      EXPECT_EQ(found[base + special].backup, "Backup Failed");
    }
    EXPECT_TRUE(PathExists(tree + "/pipe.special"));
    const std::string bad = base + "/bad\xFF\xFEname.special";
    ASSERT_EQ(found.count(bad), 1u) << result.report;
    EXPECT_EQ(found[bad].status, "Successful");
    EXPECT_NE(found[bad].backup.find("bad\xFF\xFEname.special."), std::string::npos);
    const std::string bottom = P(deep) + "/bottom.bin";
    ASSERT_EQ(found.count(bottom), 1u) << "the deepest file was not reached";
    EXPECT_EQ(found[bottom].status, "Successful");
  }
}

// Unreadable files and folders are passed over; their neighbours are not.
TEST_F(FileScanTest, UnreadableEntriesArePassedOver) {
  if (IsWine())
    GTEST_SKIP() << "wine runs only as the owner of its prefix, root here, "
                    "and root reads everything";
  if (geteuid() == 0) {
    runAsUser = 65534; // nobody: root reads everything
    chmod(root.c_str(), 0755);
    chmod(dir.c_str(), 0777);
    chmod(tree.c_str(), 0777);
  }
  Put(tree + "/open/readable.bin", Marker);
  Put(tree + "/closed.bin", Marker);
  chmod((tree + "/closed.bin").c_str(), 0);
  Put(tree + "/shut/inside.special", Marker);
  chmod((tree + "/shut").c_str(), 0);
  Configure({".special"}, {P(tree)}, false);
  RunResult result = Run();
  chmod((tree + "/shut").c_str(), 0755);
  ASSERT_FALSE(result.timedOut);
  ASSERT_EQ(result.exitCode, 0) << result.console;
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  EXPECT_EQ(found.size(), 1u) << result.report;
  EXPECT_EQ(found.count(P(tree) + "/open/readable.bin"), 1u) << result.report;
}

// Without its backup folder the file scan does not run at all: nothing it
// found could be quarantined safely.
TEST_F(FileScanTest, NoBackupFolderNoFileScan) {
  if (IsWine())
    GTEST_SKIP() << "wine runs only as the owner of its prefix, root here, "
                    "and root may create a folder anywhere";
  Put(tree + "/evil.exe", Marker);
  Configure({}, {P(tree)}, true);
  // An existing report file takes the report without a new name in the folder.
  WriteFile("QOVlog.log", "");
  chmod((dir + "/QOVlog.log").c_str(), 0666);
  chmod(root.c_str(), 0755);
  if (geteuid() == 0)
    runAsUser = 65534; // nobody, who may not write in the working directory
  else
    chmod(dir.c_str(), 0555);
  RunResult result = Run();
  chmod(dir.c_str(), 0755);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.console;
  // The run's record, which lives in the backup folder too, says first that
  // it cannot be written.
  EXPECT_NE(result.console.find("Press Enter to continue...\n"
                                "ERROR CODE:5\n"
                                "ERROR MESSAGE:Access is denied.\r\n\n"
                                "[!]Run record could not be written:" +
                                ProgramDirectory() + "\\backup\\journal.jsonl\n"
                                "ERROR CODE:5\n"
                                "ERROR MESSAGE:Access is denied.\r\n\n"
                                "[!]Create Backup Dir FAILED! Skip File Scan.\n"
                                "Finished\n"),
            std::string::npos)
      << result.console;
  EXPECT_EQ(result.console.find("[File Scan]"), std::string::npos);
  EXPECT_TRUE(result.hasReport);
  EXPECT_EQ(result.report.find("ScanedMalwareFile"), std::string::npos)
      << result.report;
  EXPECT_EQ(ReadFile(tree + "/evil.exe"), Marker);
}

// Started from the root of a drive, every directory of that drive is the
// tool's own.
TEST_F(FileScanTest, FromADriveRootTheWholeDriveIsSkipped) {
  const char *prefix = std::getenv("WINEPREFIX");
  if (!IsWine() || prefix == nullptr)
    GTEST_SKIP() << "only Windows has drive roots (here: a drive of the wine "
                    "prefix named by WINEPREFIX)";
  std::string drive = std::string(prefix) + "/dosdevices/q:";
  unlink(drive.c_str());
  ASSERT_EQ(symlink(dir.c_str(), drive.c_str()), 0) << drive;
  WriteFile("sub/evil.exe", Marker);
  Configure({}, {"Q:\\", "Q:\\sub", P(dir + "/sub")}, true);
  RunResult result = Run();
  unlink(drive.c_str());
  ASSERT_FALSE(result.timedOut);
  std::string console = ScanOutput(result);
  // The third path is the same folder by another drive: skipped by identity.
  EXPECT_EQ(console, "[*]Skip drel itself...\n[*]Skip drel itself...\n"
                     "[*]Skip drel itself...\n");
  EXPECT_TRUE(PathExists(dir + "/sub/evil.exe"));
}
