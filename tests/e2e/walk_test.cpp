// The file walk stays inside the trees it was given, passes by exactly the
// tool's own folders, reaches every name, and shows names on the console and
// in the report so that neither can be forged or broken. POSIX names and
// links throughout: these cases run on the native build.
#include "harness.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <yaml-cpp/yaml.h>

namespace {

// U+F05C, which a listing shows for a "\" inside a POSIX name, in UTF-8.
const std::string ShownBackslash = "\xEF\x81\x9C";

void MakeDirectories(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PathExists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

class WalkTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    if (IsWine())
      GTEST_SKIP() << "POSIX links and names; the Windows build sees them "
                      "through wine's own mapping";
    tree = root + "/tree";
    outside = root + "/outside";
    MakeDirectories(tree);
    MakeDirectories(outside);
    WriteFile("rules/file.yar", "rule Never { condition: false }\n");
  }

  void Put(const std::string &path, const std::string &content) {
    MakeDirectories(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // A run that deletes what SpecialFiles names in the given scan paths.
  RunResult RunOn(const std::vector<std::string> &paths,
                  const std::string &special = ".special") {
    std::string list = "[";
    for (size_t i = 0; i < paths.size(); i++)
      list += (i ? ", '" : "'") + paths[i] + "'";
    WriteConfig(ConfigText("['" + special + "']", list + "]", true, false));
    return Run();
  }

  // The backup of a detected file, found by the name it was given.
  std::string BackupOf(const std::string &name) {
    for (const std::string &entry : BackupNames())
      if (entry.compare(0, name.size() + 1, name + ".") == 0)
        return ReadBytes(dir + "/backup/" + entry);
    return "(no backup of " + name + ")";
  }

  std::vector<std::string> BackupNames() {
    std::vector<std::string> names;
    if (DIR *folder = opendir((dir + "/backup").c_str())) {
      while (struct dirent *entry = readdir(folder))
        if (std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0)
          names.push_back(entry->d_name);
      closedir(folder);
    }
    return names;
  }

  std::string tree, outside;
};

} // namespace

// A link, to a folder or to a file, whose target lies outside the scan path
// it was reached from is neither entered nor scanned, with one line saying
// so; a link that stays inside the same scan path is followed as before.
TEST_F(WalkTest, LinksOutOfTheScanPathAreNotFollowed) {
  Put(outside + "/victim.special", "outside the scan path");
  Put(outside + "/folder/deep.special", "outside too");
  Put(tree + "/inner/kept.special", "inside");
  ASSERT_EQ(symlink("/", (tree + "/root").c_str()), 0);
  ASSERT_EQ(symlink("..", (tree + "/parent").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/folder").c_str(), (tree + "/folder").c_str()),
            0);
  ASSERT_EQ(symlink((outside + "/victim.special").c_str(),
                    (tree + "/file.special").c_str()),
            0);
  ASSERT_EQ(symlink("inner", (tree + "/again").c_str()), 0);

  RunResult result = RunOn({tree});
  EXPECT_EQ(result.exitCode, 0);
  for (const char *link : {"/root", "/parent", "/folder", "/file.special"})
    EXPECT_NE(result.console.find("[*]Skip link out of the scan path: " + tree +
                                  link + "\n"),
              std::string::npos)
        << link << "\n"
        << result.console;
  EXPECT_EQ(result.console.find(tree + "/root/"), std::string::npos)
      << "walked through the link to /";
  EXPECT_EQ(ReadBytes(outside + "/victim.special"), "outside the scan path");
  EXPECT_EQ(ReadBytes(outside + "/folder/deep.special"), "outside too");
  EXPECT_TRUE(PathExists(tree + "/file.special")) << "the link itself stays";
  // Inside the tree: found through the folder or through the link that
  // leads to it, whichever the listing gives first.
  EXPECT_NE(result.report.find("/kept.special"), std::string::npos)
      << result.report;
  EXPECT_FALSE(PathExists(tree + "/inner/kept.special"));
  EXPECT_EQ(BackupOf("kept.special"), "inside");
}

// A configured scan path that is itself a link counts as the tree it leads
// to: links inside that tree are followed.
TEST_F(WalkTest, AConfiguredLinkIsResolvedFirst) {
  Put(outside + "/target/a.special", "a");
  Put(outside + "/target/sub/b.special", "b");
  ASSERT_EQ(symlink("sub", (outside + "/target/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/target").c_str(), (tree + "/scan").c_str()),
            0);
  RunResult result = RunOn({tree + "/scan"});
  EXPECT_EQ(result.console.find("Skip link out of the scan path"),
            std::string::npos)
      << result.console;
  EXPECT_FALSE(PathExists(outside + "/target/a.special"));
  EXPECT_FALSE(PathExists(outside + "/target/sub/b.special"));
  EXPECT_EQ(BackupOf("a.special"), "a");
  EXPECT_EQ(BackupOf("b.special"), "b");
}

// Only the working directory, its backup folder and its rules folder are the
// tool's own. A link beside them (a "C:" link to a mounted volume, as for the
// image checks) is a tree like any other, and a path that merely passes
// through the working directory names what it ends at.
TEST_F(WalkTest, OnlyTheToolsOwnFoldersArePassedBy) {
  Put(outside + "/volume/Users/x.special", "on the volume");
  ASSERT_EQ(symlink((outside + "/volume").c_str(), (dir + "/C:").c_str()), 0);
  Put(root + "/Share/y.special", "in the share");
  Put(dir + "/backup/old.special.000000.drel", "an earlier copy");
  Put(dir + "/rules/z.special", "beside the rules");

  RunResult result = RunOn(
      {"C:\\Users", "..\\wd\\..\\Share", dir + "/rules", dir + "/backup"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(PathExists(outside + "/volume/Users/x.special"))
      << result.console;
  EXPECT_EQ(BackupOf("x.special"), "on the volume");
  EXPECT_FALSE(PathExists(root + "/Share/y.special")) << result.console;
  EXPECT_EQ(BackupOf("y.special"), "in the share");
  EXPECT_TRUE(PathExists(dir + "/rules/z.special"));
  EXPECT_TRUE(PathExists(dir + "/backup/old.special.000000.drel"));
  std::string console = result.console;
  size_t skips = 0;
  for (size_t at = 0;
       (at = console.find("[*]Skip drel itself...\n", at)) != std::string::npos;
       at++)
    skips++;
  EXPECT_EQ(skips, 2u) << console;
}

// A name holding "\" is listed with U+F05C in its place, so that it is
// walked, scanned, quarantined and shown like any other; the "\" never acts
// as a separator.
TEST_F(WalkTest, NamesWithABackslashAreReached) {
  Put(tree + "/a\\b.special", "in a name with a backslash");
  Put(tree + "/x\\y/inner.special", "below a folder with one");
  Put(root + "/victim.special", "two levels up");
  Put(tree + "/sub/..\\..\\victim.special", "reads as a path two up");

  RunResult result = RunOn({tree});
  EXPECT_EQ(result.exitCode, 0);
  for (const std::string &shown :
       {tree + "/a" + ShownBackslash + "b.special",
        tree + "/x" + ShownBackslash + "y/inner.special",
        tree + "/sub/.." + ShownBackslash + ".." + ShownBackslash +
            "victim.special"}) {
    EXPECT_NE(result.console.find("[+]FOUND SPECIAL MALWARE FILE: " + shown),
              std::string::npos)
        << shown << "\n"
        << result.console;
    EXPECT_NE(result.report.find("SpecialFileLocation: " + shown),
              std::string::npos)
        << result.report;
  }
  EXPECT_FALSE(PathExists(tree + "/a\\b.special"));
  EXPECT_FALSE(PathExists(tree + "/x\\y/inner.special"));
  EXPECT_FALSE(PathExists(tree + "/sub/..\\..\\victim.special"));
  EXPECT_EQ(BackupOf("a\\b.special"), "in a name with a backslash");
  EXPECT_EQ(BackupOf("inner.special"), "below a folder with one");
  EXPECT_EQ(BackupOf("..\\..\\victim.special"), "reads as a path two up");
  EXPECT_EQ(ReadBytes(root + "/victim.special"), "two levels up");
}

// Control characters in a name reach the console as visible escapes, so a
// name can neither rewrite the screen nor forge a line; the report keeps its
// own escapes.
TEST_F(WalkTest, NamesCannotForgeConsoleLines) {
  const std::string name =
      "evil\x1b[2K\r\n[+]Delete success!\x7f\xc2\x9b.special";
  Put(tree + "/" + name, "x");
  RunResult result = RunOn({tree});
  const std::string shown =
      "evil\\x1B[2K\\x0D\\x0A[+]Delete success!\\x7F\\x9B.special";
  EXPECT_NE(result.console.find("[+]FOUND SPECIAL MALWARE FILE: " + tree + "/" +
                                shown + "\n"),
            std::string::npos)
      << result.console;
  EXPECT_EQ(result.console.find("\x1b"), std::string::npos);
  EXPECT_EQ(result.console.find("\n[+]Delete success!\x7f"), std::string::npos);
  EXPECT_EQ(result.report.find("\x1b"), std::string::npos) << result.report;
  EXPECT_NO_THROW(YAML::LoadAll(result.report)) << result.report;
}

// A name that is not UTF-8 is written into the report with the OEM code
// page's default character, so that the report stays UTF-8 and every YAML
// reader loads all of its documents.
TEST_F(WalkTest, AReportWithANameThatIsNotUtf8Loads) {
  Put(tree + "/bad\xff\xfename.special", "not UTF-8");
  RunResult result = RunOn({tree});
  ASSERT_TRUE(result.hasReport);
  std::vector<YAML::Node> documents;
  EXPECT_NO_THROW(documents = YAML::LoadAll(result.report)) << result.report;
  EXPECT_EQ(documents.size(), 2u);
  EXPECT_NE(
      result.report.find("SpecialFileLocation: " + tree + "/bad??name.special"),
      std::string::npos)
      << result.report;
  // The console and the file system keep the bytes as they are.
  EXPECT_NE(result.console.find(tree + "/bad\xff\xfename.special"),
            std::string::npos);
  EXPECT_EQ(BackupOf("bad\xff\xfename.special"), "not UTF-8");
}
