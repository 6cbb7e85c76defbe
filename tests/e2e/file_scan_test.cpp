// The file scan and the quarantine end to end: what is detected, what the
// console and the report say about it, what is copied and deleted, and that
// a hostile tree neither stops the walk nor leads it outside its paths.
#include "harness.h"
#include "open_gate.h"
#include "test_files.h"

#include <cerrno>
#include <csignal>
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
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/resource.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char *const Marker = "drel-e2e-marker-7f3a";
const char *const SecondMarker = "second-marker-91c";
// The rule file holds the marker itself: scanned, the tool's own directory
// would be detected.
const std::string Rules =
    std::string("rule First { meta: author = \"IR\" strings: $a = \"") +
    Marker +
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

// The number of entries in a folder, "." and ".." left out; -1 when it
// cannot be listed.
int Entries(const std::string &path) {
  DIR *folder = opendir(path.c_str());
  if (folder == nullptr)
    return -1;
  int count = 0;
  while (struct dirent *entry = readdir(folder))
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0)
      count++;
  closedir(folder);
  return count;
}

// Where an open descriptor lies.
static std::string PathOfDescriptor(int fd) {
  char target[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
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
  std::string P(const std::string &path) const { return ProgramPath(path); }

  // A path from the console or the report, back on this machine.
  std::string Local(const std::string &path) const {
    std::string local =
        IsWine() && path.compare(0, 2, "Z:") == 0 ? path.substr(2) : path;
    for (char &c : local)
      if (c == '\\')
        c = '/';
    // U+F05C stands for a "\" inside a POSIX name.
    for (size_t at; (at = local.find("\xEF\x81\x9C")) != std::string::npos;)
      local.replace(at, 3, "\\");
    return local;
  }

  // The backup file that a BackupedLocation names. A character that the OEM
  // code page lacks (under wine) or a byte that is not UTF-8 (natively) is
  // reported as '?'; it stands for whatever the file's name holds there.
  std::string BackupFile(const std::string &reported) const {
    std::string local = Local(reported);
    if (local.find('?') == std::string::npos)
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
        if (originals.count(original)) {
          EXPECT_TRUE(copy == originals[original])
              << "backup incomplete: " << copy.size() << " of "
              << originals[original].size() << " bytes";
        }
      } else if (originals.count(original)) {
        EXPECT_TRUE(ReadFile(original) == originals[original])
            << "not deleted, yet changed";
      }
      if (detection.status == "Failed") {
        EXPECT_FALSE(PathExists(Local(detection.backup))) << "copy kept";
      }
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
      // A scan path that names a file scans that file.
      {P(root + "/lonely.bin"), {"MalwareFileLocation", {"First"}, "", ""}},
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
  for (const char *folder :
       {"size", "both", "two", "clean", "empty", "case", "sub"})
    EXPECT_NE(console.find("\r[*]Scan " + Pad(base + "/" + folder)),
              std::string::npos)
        << folder;
  EXPECT_NE(console.find(std::string(FirstMatch) + "\n\r[+]Found " +
                         Pad(base + "/size/exact.bin") + "\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find(std::string(FirstMatch) + SecondMatch +
                         "\n\r[+]Found " + Pad(base + "/two/rules.bin") + "\n"),
            std::string::npos)
      << console;
  for (const char *special : {"/both/dropper.special", "/sub/frag.dat"})
    EXPECT_NE(console.find("[+]FOUND SPECIAL MALWARE FILE: " + base + special +
                           "\n\n\r[+]Found " + Pad(base + special) + "\n"),
              std::string::npos)
        << special << "\n"
        << console;
  for (const char *silent : {"clean.txt", "Case.tmp", "frag2"})
    EXPECT_EQ(console.find(silent), std::string::npos) << silent;
  // A scan path that names nothing is said, not passed over in silence.
  EXPECT_NE(console.find("[!]Skip scan path, it cannot be found:" +
                         P(root + "/missing") + "\n"),
            std::string::npos)
      << console;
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
  Put(tree + "/a/evil.exe",
      std::string("MZ\0\x01", 4) + Marker + std::string(70000, 'z'));
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);

  std::smatch match;
  std::string backupPattern =
      std::regex_replace(P(dir) + "\\backup\\evil.exe.",
                         std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
  ASSERT_TRUE(
      std::regex_search(result.report, match,
                        std::regex("BackupedLocation: (" + backupPattern +
                                   "[0-9A-F]{6}\\.drel)\n")))
      << result.report;
  std::string backup = match[1];
  const std::string file = P(tree) + "/a/evil.exe";
  EXPECT_EQ(ScanOutput(result),
            "\r[*]Scan " + Pad(P(tree) + "/a") + FirstMatch + "\n\r[+]Found " +
                Pad(file) +
                "\n[*]Backuped malware file, location is : " + backup +
                "\n[*]Try to delete MalwareFile...\n[+]Delete success!\n");
  size_t section = result.report.find("---\nScanedMalwareFile:\n");
  ASSERT_NE(section, std::string::npos);
  EXPECT_EQ(
      result.report.substr(section),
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
  EXPECT_EQ(
      ScanOutput(result),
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
  if (WineIsEmulated())
    GTEST_SKIP() << "an emulated wine takes the file size limit's signal over "
                    "and ends the program; the limit is tried natively and "
                    "under wine64";
  // Too large for the file size limit of the run, which the record's few
  // lines stay under: the copy cannot be completed.
  Put(tree + "/evil.exe", std::string(Marker) + std::string(256 * 1024, 'x'));
  Configure({}, {P(tree)}, true);
  prepareProgram = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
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
  EXPECT_EQ(
      result.report.substr(section),
      "---\nScanedMalwareFile:\n  - Rule: First\n  - MalwareFileLocation: " +
          file + "\n  - BackupedLocation: Backup Failed");
  EXPECT_EQ(ReadFile(tree + "/evil.exe").size(), strlen(Marker) + 256 * 1024);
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
  ASSERT_EQ(symlink((dir + "/backup").c_str(), (tree + "/to-backup").c_str()),
            0);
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
    else if (!row.output.empty()) {
      EXPECT_EQ(console, row.output);
    }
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
  ASSERT_EQ(
      symlink((tree + "/vanished").c_str(), (tree + "/gone.special").c_str()),
      0);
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
  // Every backup lies in the backup folder itself, whatever its name holds.
  for (const auto &item : found) {
    if (item.second.backup.empty() || item.second.backup == "Backup Failed")
      continue;
    std::string copy = Local(item.second.backup);
    EXPECT_EQ(copy.substr(0, copy.rfind('/')), dir + "/backup") << item.first;
  }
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
    // The report holds the OEM code page's default character for each byte
    // that is not UTF-8.
    const std::string bad = base + "/bad??name.special";
    ASSERT_EQ(found.count(bad), 1u) << result.report;
    EXPECT_EQ(found[bad].status, "Successful");
    EXPECT_NE(found[bad].backup.find("bad??name.special."), std::string::npos);
    // The name with backslashes is reached as the name it is, U+F05C shown
    // for each "\", and removed there; the file two levels up is not touched.
    const std::string shown = base + "/x/y/..\xEF\x81\x9C..\xEF\x81\x9C.."
                                     "\xEF\x81\x9Cvictim.special";
    ASSERT_EQ(found.count(shown), 1u) << result.report;
    EXPECT_EQ(found[shown].status, "Successful");
    EXPECT_FALSE(PathExists(tree + "/x/y/..\\..\\..\\victim.special"));

    const std::string bottom = P(deep) + "/bottom.bin";
    ASSERT_EQ(found.count(bottom), 1u) << "the deepest file was not reached";
    EXPECT_EQ(found[bottom].status, "Successful");
  } else {
    EXPECT_TRUE(PathExists(tree + "/x/y/..\\..\\..\\victim.special"));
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

// Without its backup folder there is no record, so nothing is removed: the
// run says so before its pause, and the file scan only reports.
TEST_F(FileScanTest, NoBackupFolderNothingRemoved) {
  if (IsWine())
    GTEST_SKIP() << "wine runs only as the owner of its prefix, root here, "
                    "and root may create a folder anywhere";
  Put(tree + "/evil.exe", Marker);
  Configure({}, {P(tree)}, true);
  // An existing report file of the program's user takes the report without
  // a new name in the folder.
  WriteFile("QOVlog.log", "");
  chmod(root.c_str(), 0755);
  if (geteuid() == 0) {
    runAsUser = 65534; // nobody, who may not write in the working directory
    ASSERT_EQ(chown((dir + "/QOVlog.log").c_str(), 65534, 65534), 0);
  } else
    chmod(dir.c_str(), 0555);
  RunResult result = Run();
  chmod(dir.c_str(), 0755);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.console;
  EXPECT_NE(result.console.find("ERROR CODE:5\n"
                                "ERROR MESSAGE:Access is denied.\r\n\n"
                                "[!]Run record could not be written:" +
                                ProgramDirectory() +
                                "\\backup\\journal.jsonl\n"
                                "[!]Nothing will be removed in this run: its "
                                "record cannot be written\n"),
            std::string::npos)
      << result.console;
  EXPECT_NE(
      result.console.find("[*]Files: detected files will only be reported\n"
                          "Press Enter to continue...\n"),
      std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find("[!]Create Backup Dir FAILED! Files are only "
                                "reported.\n[File Scan]\n"),
            std::string::npos)
      << result.console;
  EXPECT_EQ(result.console.find("[*]Backuped"), std::string::npos);
  EXPECT_TRUE(result.hasReport);
  EXPECT_NE(result.report.find("MalwareFileLocation: " + P(tree) + "/evil.exe"),
            std::string::npos)
      << result.report;
  EXPECT_EQ(result.report.find("BackupedLocation"), std::string::npos);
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

// The folder of a detected file is swapped for a link to another folder
// holding a file of the same name, after the scan and before the copy: the
// quarantine copies and deletes what was scanned, through the folder that
// was listed (now under another name), and nothing else.
TEST_F(FileScanTest, SwappedFolderDeletesNothingOutside) {
  if (IsWine())
    GTEST_SKIP() << "wine deletes a file by the path its folder had when it "
                    "was opened, which no longer leads to it after the swap";
  Put(tree + "/victim/evil.exe", std::string("scanned ") + Marker);
  Put(root + "/outside/evil.exe", "an unrelated file outside the scan path");
  MakeDirectories(dir + "/backup");
  Configure({}, {P(tree)}, true);
  OpenGate gate;
  bool swapped = false;
  if (geteuid() != 0 || !gate.Watch(dir + "/backup", [&] {
        if (swapped)
          return;
        swapped = true;
        rename((tree + "/victim").c_str(), (tree + "/moved").c_str());
        symlink((root + "/outside").c_str(), (tree + "/victim").c_str());
      }))
    GTEST_SKIP() << "holding the program's opens takes fanotify, as root";
  RunResult result = Run();
  ASSERT_GT(gate.Stop(), 0) << "the backup was never opened";
  ASSERT_FALSE(result.timedOut);
  ASSERT_TRUE(swapped);
  unlink((tree + "/victim").c_str());
  rename((tree + "/moved").c_str(), (tree + "/victim").c_str());

  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  const std::string file = P(tree) + "/victim/evil.exe";
  ASSERT_EQ(found.count(file), 1u) << result.report;
  EXPECT_EQ(found[file].status, "Successful") << result.report;
  EXPECT_EQ(ReadFile(root + "/outside/evil.exe"),
            "an unrelated file outside the scan path");
  EXPECT_FALSE(PathExists(tree + "/victim/evil.exe"));
  // The run's record and the copy of what was scanned.
  EXPECT_EQ(Entries(dir + "/backup"), 2);
  ExpectNothingLost(found);
}

// The folder is swapped for a link to another folder holding a detected file
// of the same name right when the walk opens it to list it: the files the
// listing names are opened and removed in the folder that was opened, and
// the one elsewhere (a root-only file, drel's own record) stays, with one
// thread and with eight.
namespace {
std::string WithThreads(const std::string &config, const std::string &threads);
} // namespace

TEST_F(FileScanTest, FolderSwappedBeforeItsListingReachesNothingOutside) {
  if (IsWine())
    GTEST_SKIP() << "the swap is made on the opens that fanotify sees natively";
  for (const char *threads : {"1", "8"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    std::filesystem::remove_all(tree);
    std::filesystem::remove_all(root + "/outside");
    std::filesystem::remove_all(dir + "/backup");
    Put(tree + "/d/evil.exe", std::string("listed ") + Marker);
    Put(root + "/outside/evil.exe", std::string("root's own ") + Marker);
    chmod((root + "/outside/evil.exe").c_str(), 0600);
    WriteConfig(
        WithThreads(ConfigText("[]", Flow({P(tree)}), true, false), threads));
    OpenGate gate;
    bool swapped = false;
    const std::string folder = tree + "/d";
    if (geteuid() != 0 ||
        !gate.Watch(
            tree,
            [&] {
              if (swapped)
                return;
              swapped = true;
              rename(folder.c_str(), (tree + "/moved").c_str());
              symlink((root + "/outside").c_str(), folder.c_str());
            },
            [folder](int fd) { return PathOfDescriptor(fd) == folder; }, true))
      GTEST_SKIP() << "holding the program's opens takes fanotify, as root";
    RunResult result = Run();
    gate.Stop();
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(swapped) << "the folder was never opened to be listed";
    EXPECT_EQ(ReadFile(root + "/outside/evil.exe"),
              std::string("root's own ") + Marker)
        << result.console;
    EXPECT_FALSE(PathExists(tree + "/moved/evil.exe")) << result.console;
    std::map<std::string, Detection> found;
    ASSERT_TRUE(Detections(result.report, &found)) << result.report;
    const std::string file = P(tree) + "/d/evil.exe";
    ASSERT_EQ(found.count(file), 1u) << result.report;
    EXPECT_EQ(found[file].status, "Successful") << result.report;
    EXPECT_TRUE(PathExists(dir + "/backup/journal.jsonl"));
    unlink(folder.c_str());
  }
}

// A file written to while it is copied has no complete copy: it stays, and
// so does nothing of the copy.
TEST_F(FileScanTest, FileGrowingDuringTheCopyIsNotDeleted) {
  const std::string file = tree + "/growing.log";
  Put(file, std::string(Marker) + std::string(300000, 'a'));
  MakeDirectories(dir + "/backup");
  Configure({}, {P(tree)}, true);
  OpenGate gate;
  std::string content = originals[file];
  if (geteuid() != 0 || !gate.Watch(dir + "/backup", [&] {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "appended while drel works";
        content += "appended while drel works";
      }))
    GTEST_SKIP() << "holding the program's opens takes fanotify, as root";
  RunResult result = Run();
  ASSERT_GT(gate.Stop(), 0) << "the backup was never opened";
  ASSERT_FALSE(result.timedOut);
  originals[file] = content;

  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  const std::string shown = P(tree) + "/growing.log"; // as the walk joins it
  ASSERT_EQ(found.count(shown), 1u) << result.report;
  EXPECT_EQ(found[shown].backup, "Backup Failed") << result.report;
  EXPECT_EQ(found[shown].status, "");
  EXPECT_NE(
      ScanOutput(result).find("[!]Backup malware file failed!Skip delete\n"),
      std::string::npos);
  EXPECT_TRUE(ReadFile(file) == content) << "the file changed";
  // The run's record is the one entry left.
  EXPECT_EQ(Entries(dir + "/backup"), 1) << "an incomplete copy stayed behind";
  ExpectNothingLost(found);
}

// The owner of a detected file rewrites it while it is copied, with as many
// bytes, and sets its write time back: the change time tells, and the file
// stays with nothing of the copy.
TEST_F(FileScanTest, RewriteWithTheWriteTimeSetBackIsNotDeleted) {
  const std::string file = tree + "/rewritten.bin";
  const std::string scanned = std::string(Marker) + std::string(300000, 'a');
  Put(file, scanned);
  MakeDirectories(dir + "/backup");
  Configure({}, {P(tree)}, true);
  struct stat seen;
  ASSERT_EQ(stat(file.c_str(), &seen), 0);
  OpenGate gate;
  const std::string rewritten = std::string(scanned.size(), 'b');
  if (geteuid() != 0 || !gate.Watch(dir + "/backup", [&] {
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out)
            << rewritten;
        struct timespec times[2] = {seen.st_atim, seen.st_mtim};
        utimensat(AT_FDCWD, file.c_str(), times, 0);
      }))
    GTEST_SKIP() << "holding the program's opens takes fanotify, as root";
  RunResult result = Run();
  ASSERT_GT(gate.Stop(), 0) << "the backup was never opened";
  ASSERT_FALSE(result.timedOut);
  originals[file] = rewritten;
  EXPECT_NE(
      ScanOutput(result).find("[!]Backup malware file failed!Skip delete\n"),
      std::string::npos)
      << ScanOutput(result);
  EXPECT_EQ(ReadFile(file), rewritten);
  EXPECT_EQ(Entries(dir + "/backup"), 1) << "a copy stayed behind";
}

// A name as long as a component may be still gets a backup: its start,
// then the suffix, within 255 bytes.
TEST_F(FileScanTest, LongNameIsQuarantined) {
  const std::string name = std::string(246, 'n') + ".exe";
  ASSERT_EQ(name.size(), 250u);
  Put(tree + "/" + name, Marker);
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  const Detection &detection = found[P(tree) + "/" + name];
  EXPECT_EQ(detection.status, "Successful") << result.report;
  std::string backupName =
      detection.backup.substr(detection.backup.rfind('\\') + 1);
  EXPECT_TRUE(std::regex_match(
      backupName, std::regex(std::string(243, 'n') + "\\.[0-9A-F]{6}\\.drel")))
      << backupName;
  ExpectNothingLost(found);
}

// Backups are inert: no execute, setuid or setgid bit, readable by the
// owner only, in a folder only the owner may enter, also when that folder
// was left open by someone.
TEST_F(FileScanTest, BackupsAreInert) {
  if (IsWine())
    GTEST_SKIP() << "modes are the POSIX build's; on Windows the .drel "
                    "extension keeps a copy from being started";
  Put(tree + "/payload.sh", std::string("#!/bin/sh\n# ") + Marker + "\n");
  chmod((tree + "/payload.sh").c_str(), 06755);
  MakeDirectories(dir + "/backup");
  chmod((dir + "/backup").c_str(), 0777);
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  const Detection &detection = found[P(tree) + "/payload.sh"];
  ASSERT_EQ(detection.status, "Successful") << result.report;
  struct stat folder, copy;
  ASSERT_EQ(stat((dir + "/backup").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(Local(detection.backup).c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 07777, 0400u);
  ExpectNothingLost(found);
}

namespace {

std::string WithThreads(const std::string &config, const std::string &threads) {
  return config + "ScanThreads: " + threads + "\n";
}

// Backup names differ from run to run in their six random digits only.
std::string WithoutSuffixes(const std::string &text) {
  return std::regex_replace(text, std::regex("\\.[0-9A-F]{6}\\.drel"),
                            ".XXXXXX.drel");
}

} // namespace

// Many threads print and record what one thread does, byte for byte: on a
// tree with matches, special files, quarantines, refused deletions and
// hostile entries, large enough to fill the window many times over.
TEST_F(FileScanTest, FourThreadsGiveTheOutputOfOne) {
  auto plant = [this] {
    for (int folder = 0; folder < 8; folder++) {
      std::string base = tree + "/f" + std::to_string(folder);
      for (int i = 0; i < 40; i++) {
        std::string name = base + "/file" + std::to_string(i);
        if (i % 9 == 0)
          Put(name + ".bin", std::string("x") + Marker);
        else if (i % 13 == 0)
          Put(name + ".bin", std::string(Marker) + SecondMarker);
        else if (i % 11 == 0)
          Put(name + ".special", "found by name");
        else
          Put(name + ".txt", std::string(i * 100, 'c'));
      }
      Put(base + "/locked.dll", Marker);
      chmod((base + "/locked.dll").c_str(), 0444);
      Put(base + "/empty", "");
    }
    MakeDirectories(tree + "/loop/inner");
    symlink("../..", (tree + "/loop/inner/up").c_str());
    mkfifo((tree + "/pipe.special").c_str(), 0644);
    symlink(dir.c_str(), (tree + "/to-wd").c_str());
  };
  Configure({".special"}, {P(tree)}, true);
  std::string config = ReadFile(dir + "/config.yml");
  std::vector<RunResult> results;
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    std::filesystem::remove_all(tree);
    originals.clear();
    plant();
    WriteConfig(WithThreads(config, threads));
    RunResult result = Run();
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0);
    std::map<std::string, Detection> found;
    ASSERT_TRUE(Detections(result.report, &found)) << result.report;
    EXPECT_GT(found.size(), 60u);
    ExpectNothingLost(found);
    results.push_back(result);
  }
  EXPECT_TRUE(WithoutSuffixes(results[0].console) ==
              WithoutSuffixes(results[1].console))
      << "the consoles differ";
  EXPECT_EQ(WithoutSuffixes(results[0].report),
            WithoutSuffixes(results[1].report));
}

// However large the tree, the files waiting for their turn stay few: a
// tree of 100,000 files is scanned whole within a small number of open
// files, and never holds more than a few dozen open at once; nor does a
// folder where every file matches, whose files all stay open until their
// turn.
TEST_F(FileScanTest, WindowOfOpenFilesStaysBounded) {
  if (IsWine())
    GTEST_SKIP() << "under wine the files are held open by wineserver, whose "
                    "descriptors are shared by every program of the prefix";
  WriteFile("rules/file.yar", Rules.substr(0, Rules.find("rule Empty")));
  for (int folder = 0; folder < 100; folder++) {
    std::string base = tree + "/d" + std::to_string(folder);
    MakeDirectories(base);
    for (int i = 0; i < 1000; i++) {
      std::string name = base + "/" + std::to_string(i);
      int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      if (i == 500 || folder == 0) {
        ASSERT_EQ(write(fd, Marker, std::strlen(Marker)),
                  static_cast<ssize_t>(std::strlen(Marker)));
      }
      close(fd);
    }
  }
  WriteConfig(
      WithThreads(ConfigText("[]", Flow({P(tree)}), false, false), "4"));
  const long Limit = 64;
  prepareProgram = [Limit] {
    struct rlimit limit = {static_cast<rlim_t>(Limit),
                           static_cast<rlim_t>(Limit)};
    setrlimit(RLIMIT_NOFILE, &limit);
  };
  // The program's open files, counted from outside while it runs.
  std::atomic<bool> running{true};
  std::atomic<int> most{0};
  char resolved[PATH_MAX];
  std::string program = realpath(CurrentLauncher().program.c_str(), resolved)
                            ? resolved
                            : CurrentLauncher().program;
  std::thread counter([&] {
    while (running) {
      DIR *processes = opendir("/proc");
      while (struct dirent *entry = processes ? readdir(processes) : nullptr) {
        std::string base = std::string("/proc/") + entry->d_name;
        char exe[PATH_MAX];
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != program)
          continue;
        int open = Entries(base + "/fd");
        if (open > most)
          most = open;
      }
      if (processes != nullptr)
        closedir(processes);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  RunResult result = Run();
  running = false;
  counter.join();
  ASSERT_FALSE(result.timedOut);
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found))
      << result.report.substr(0, 2000);
  EXPECT_EQ(found.size(), 1099u)
      << "files were passed over for want of handles";
  EXPECT_GT(most, 0) << "the program's files were never counted";
  // The window's files, and the folders they lie in, held until their turn,
  // and the held output folder.
  EXPECT_LE(most, 57) << "open files at most";
}

// Many quarantines take their names from one seed, drawn one after the
// other with no wait between them; a name that is taken already is passed
// over for the next draw, and the file it names is left alone.
TEST_F(FileScanTest, ManyQuarantinesDrawNamesFromOneSeed) {
  const int Count = 40;
  for (int i = 0; i < Count; i++)
    Put(tree + "/d" + std::to_string(100 + i) + "/same.bin",
        std::string("copy ") + std::to_string(i) + Marker);
  // The generator of the build's runtime: glibc's here, msvcrt's under wine.
  const bool wine = IsWine();
  unsigned state = 0;
  auto seed = [&](unsigned value) {
    if (wine)
      state = value;
    else
      srand(value);
  };
  auto draw = [&] {
    if (!wine)
      return rand();
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7fff);
  };
  auto name = [&] {
    std::string text = "same.bin.";
    for (int i = 0; i < 6; i++)
      text += "0123456789ABCDEF"[draw() % 16];
    return text + ".drel";
  };
  // The first name of each seed the run may take is taken already.
  const unsigned now = static_cast<unsigned>(time(nullptr));
  std::set<std::string> taken;
  for (unsigned s = now; s < now + 60; s++) {
    seed(s);
    taken.insert(name());
  }
  for (const std::string &old : taken)
    WriteFile("backup/" + old, "an older backup");
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  std::vector<std::string> order;
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found, &order)) << result.report;
  ASSERT_EQ(order.size(), static_cast<size_t>(Count));
  std::vector<std::string> names;
  for (const std::string &file : order) {
    EXPECT_EQ(found[file].status, "Successful") << file;
    names.push_back(
        found[file].backup.substr(found[file].backup.rfind('\\') + 1));
  }
  bool oneSeed = false;
  for (unsigned s = now; s < now + 60 && !oneSeed; s++) {
    seed(s);
    std::vector<std::string> drawn;
    for (int i = 0; i < Count; i++) {
      std::string next = name();
      while (taken.count(next))
        next = name();
      taken.insert(next);
      drawn.push_back(next);
    }
    for (const std::string &made : drawn)
      taken.erase(made);
    oneSeed = drawn == names;
  }
  EXPECT_TRUE(oneSeed) << "the names are not successive draws of one seed";
  for (const std::string &old : taken)
    EXPECT_EQ(ReadFile(dir + "/backup/" + old), "an older backup") << old;
  ExpectNothingLost(found);
}

// A tree met twice, by scan paths that overlap or through a link to a folder
// inside it: eight threads print, record and remove exactly what one thread
// does. A file the run has removed is never met again, and nothing is said
// to have failed for it.
TEST_F(FileScanTest, TreesMetTwiceGiveTheOutputOfOneThread) {
  struct Case {
    const char *name;
    bool link;
  } cases[] = {{"overlapping scan paths", false},
               {"link to a folder in the tree", true}};
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<RunResult> results;
    for (const char *threads : {"1", "8"}) {
      SCOPED_TRACE(threads);
      std::filesystem::remove_all(tree);
      std::filesystem::remove_all(dir + "/backup");
      originals.clear();
      Put(tree + "/x/a.bin", Marker);
      Put(tree + "/x/b.bin", std::string("b ") + Marker);
      Put(tree + "/x/c.txt", "clean");
      Put(tree + "/d.bin", std::string("d ") + Marker);
      std::vector<std::string> paths = {P(tree + "/x"), P(tree)};
      if (row.link) {
        symlink("x", (tree + "/y").c_str());
        paths = {P(tree)};
      }
      WriteConfig(
          WithThreads(ConfigText("[]", Flow(paths), true, false), threads));
      RunResult result = Run();
      ASSERT_FALSE(result.timedOut);
      EXPECT_EQ(result.exitCode, 0) << result.console;
      EXPECT_EQ(result.console.find("Delete Failed"), std::string::npos)
          << result.console;
      EXPECT_FALSE(PathExists(tree + "/x/a.bin"));
      EXPECT_EQ(ReadFile(tree + "/x/c.txt"), "clean");
      results.push_back(result);
    }
    EXPECT_EQ(WithoutSuffixes(results[0].console),
              WithoutSuffixes(results[1].console));
    EXPECT_EQ(WithoutSuffixes(results[0].report),
              WithoutSuffixes(results[1].report));
  }
}

// A detected file with another name elsewhere: only the scanned name goes,
// and the run says that the content stays under the other (line and record).
TEST_F(FileScanTest, HardLinkedFileSaysItsContentStays) {
  Put(tree + "/evil.exe", Marker);
  MakeDirectories(root + "/elsewhere");
  ASSERT_EQ(
      link((tree + "/evil.exe").c_str(), (root + "/elsewhere/other").c_str()),
      0);
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_NE(result.console.find(
                "[+]Delete success!\n"
                "[!]The file has 1 other names, which keep its content\n"),
            std::string::npos)
      << result.console;
  EXPECT_FALSE(PathExists(tree + "/evil.exe"));
  EXPECT_EQ(ReadFile(root + "/elsewhere/other"), Marker);
  std::string record = ReadFile(dir + "/backup/journal.jsonl");
  EXPECT_NE(record.find("\"event\":\"links\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"links\":2"), std::string::npos) << record;
}

// A name with a real "\" and its twin with U+F05C (which listings show for
// that "\"): both are walked, found and removed, each as itself.
TEST_F(FileScanTest, BackslashTwinsAreBothScanned) {
  if (IsWine())
    GTEST_SKIP() << "wine shows these names in a way of its own";
  Put(tree + "/a\\b.bin", Marker);
  Put(tree + "/a\xEF\x81\x9C"
             "b.bin",
      std::string("twin ") + Marker);
  Put(tree + "/clean\xEF\x81\x9C.txt", "clean");
  Configure({}, {P(tree)}, true);
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  std::map<std::string, Detection> found;
  ASSERT_TRUE(Detections(result.report, &found)) << result.report;
  EXPECT_EQ(found.size(), 2u) << result.report;
  for (const auto &item : found)
    EXPECT_EQ(item.second.status, "Successful") << item.first;
  EXPECT_FALSE(PathExists(tree + "/a\\b.bin"));
  EXPECT_FALSE(PathExists(tree + "/a\xEF\x81\x9C"
                                 "b.bin"));
  EXPECT_EQ(ReadFile(tree + "/clean\xEF\x81\x9C.txt"), "clean");
  EXPECT_EQ(result.console.find("[!]Skip file"), std::string::npos)
      << result.console;
}
