// What bounds a long file scan, end to end: a scan that takes longer than
// ScanTimeout, files above MaxFileSize, folders and files that ExcludePaths
// names, and rules that ExcludeRules names.
#include "harness.h"
#include "test_files.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char *const Marker = "drel-limits-marker-3c9e";
const char *const Noise = "drel-limits-noise-7d21";
// Slow: a file that begins with "SLOW" keeps the rule busy for far longer
// than any test runs; every other file is judged by its first four bytes.
const std::string Rules = std::string("rule Marked { strings: $a = \"") +
                          Marker +
                          "\" condition: $a }\n"
                          "rule Noisy { strings: $n = \"" +
                          Noise +
                          "\" condition: $n }\n"
                          "rule Slow { condition: uint32(0) == 0x574F4C53 and\n"
                          "  for all i in (0..0x7FFFFFFF) : (for all j in "
                          "(0..0x7FFFFFFF) : (i + j >= 0)) }\n";

class LimitsTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    tree = root + "/tree";
    MakeDirectories(tree);
    WriteFile("rules/file.yar", Rules);
  }

  // A path of this machine as the program names it.
  std::string P(const std::string &path) const { return ProgramPath(path); }

  // A path below the tree as the walk names it: the scan path as
  // configured, the rest joined with "/".
  std::string Walked(const std::string &relative) const {
    return P(tree) + "/" + relative;
  }

  // config.yml over the tree, with more keys after the four.
  void Configure(bool deleteFile, const std::string &more,
                 const std::string &specialFiles = "[]") {
    WriteConfig(
        ConfigText(specialFiles, "['" + P(tree) + "']", deleteFile, false) +
        more);
  }

  std::string Record() { return ReadFile(dir + "/backup/journal.jsonl"); }

  std::string tree;
};

} // namespace

// A file whose scan takes longer than ScanTimeout is a skip, with its line
// and its record entry, never a detection or a removal, whatever it matched;
// the walk goes on past it, with one thread and with several.
TEST_F(LimitsTest, ScanThatTimesOutIsASkipAndTheRunGoesOn) {
  for (const char *threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("ScanThreads ") + threads);
    Put(tree + "/a/slow.bin", std::string("SLOW") + Marker);
    Put(tree + "/b/found.bin", Marker);
    Configure(true,
              std::string("ScanTimeout: 1\nScanThreads: ") + threads + "\n");
    unlink((dir + "/backup/journal.jsonl").c_str());

    RunResult result = Run();
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.console.find("[!]Skip file, its scan took longer than "
                                  "ScanTimeout (1 s):" +
                                  Walked("a/slow.bin") + "\n"),
              std::string::npos)
        << result.console;
    EXPECT_TRUE(PathExists(tree + "/a/slow.bin")) << "removed on a timeout";
    EXPECT_EQ(result.report.find("slow.bin"), std::string::npos)
        << result.report;
    // The next file is still scanned, detected and removed.
    EXPECT_FALSE(PathExists(tree + "/b/found.bin"));
    EXPECT_NE(result.report.find("found.bin"), std::string::npos);
    std::string record = Record();
    EXPECT_EQ(
        Lines(record, {"\"event\":\"skip\"", "\"kind\":\"file\"",
                       "\"target\":\"" + Json(Walked("a/slow.bin")) + "\"",
                       "\"reason\":\"timeout\""})
            .size(),
        1u)
        << record;
    EXPECT_TRUE(Lines(record, {"\"event\":\"detection\"", "slow.bin"}).empty());
  }
}

// MaxFileSize at the exact byte: a file of that size is scanned, one byte
// more is a skip whose line names its size and the limit; its name does not
// make it special either.
TEST_F(LimitsTest, MaxFileSizeAtTheExactByte) {
  std::string exact =
      std::string(Marker) + std::string(100 - strlen(Marker), 'x');
  Put(tree + "/exact.bin", exact);
  Put(tree + "/over.special", exact + "x");
  Configure(false, "MaxFileSize: 100\n", "['.special']");

  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.console.find("\n\r[+]Found " + Walked("exact.bin")),
            std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find("[!]Skip file, larger than the size limit:" +
                                Walked("over.special") +
                                "\n[*]Its size is 101 bytes, MaxFileSize is "
                                "100 bytes\n"),
            std::string::npos)
      << result.console;
  EXPECT_EQ(result.console.find("FOUND SPECIAL"), std::string::npos);
  std::string record = Record();
  EXPECT_EQ(
      Lines(record, {"\"event\":\"skip\"",
                     "\"target\":\"" + Json(Walked("over.special")) + "\"",
                     "\"reason\":\"larger than the size limit\"",
                     "\"size\":101,\"limit\":100"})
          .size(),
      1u)
      << record;
  EXPECT_EQ(
      Lines(record, {"\"event\":\"config\"", "\"maxFileSize\":100"}).size(),
      1u);
}

// ExcludePaths: an excluded folder is not entered (no "Scan" line for it,
// nothing below it found, not even by SpecialFiles), with one line and one
// record entry; an excluded file is not opened; a folder that only begins
// like an excluded one is walked. The scan path is given relative to the
// working directory and the items in full, so the match is on full paths.
// ExcludeRules: a match of an excluded rule is shown and recorded, and never
// detects or removes anything; a name that no rule has is a warning.
TEST_F(LimitsTest, ExcludedFoldersFilesAndRulesAreNotActedOn) {
  Put(tree + "/skip/inner/found.bin", Marker);
  Put(tree + "/skip/dropper.special", "named");
  Put(tree + "/skipper/found.bin", Marker);
  Put(tree + "/keep/disk.iso", Marker);
  Put(tree + "/keep/Cache/found.bin", Marker);
  Put(tree + "/keep/noise.bin", Noise);
  Put(tree + "/keep/both.bin", std::string(Noise) + Marker);
  const std::string sep = IsWine() ? "\\" : "/";
  const std::string relativeTree = ".." + sep + "tree";
  WriteConfig(
      ConfigText("['.special']", "['" + relativeTree + "']", true, false) +
      "ExcludePaths: ['" + P(tree + "/skip") + "', '*.iso', '*" + sep +
      "CACHE']\nExcludeRules: [Noisy, NoSuchRule]\n");

  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  const std::string &console = result.console;
  const std::string base = relativeTree + "/";
  EXPECT_NE(console.find("[*]Loaded ExcludePath :" + P(tree + "/skip") + "\n"),
            std::string::npos);
  EXPECT_NE(console.find("[*]Loaded ExcludeRule :Noisy\n[*]Loaded ExcludeRule "
                         ":NoSuchRule\n"),
            std::string::npos);
  EXPECT_NE(
      console.find("[!]ExcludeRules names a rule that no loaded rule file "
                   "has:NoSuchRule\n"),
      std::string::npos)
      << console;
  EXPECT_NE(console.find("[!]Skip folder, excluded by ExcludePaths:" + base +
                         "skip\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("[*]Scan " + base + "skip "), std::string::npos);
  EXPECT_EQ(console.find("inner"), std::string::npos);
  EXPECT_EQ(console.find("dropper.special"), std::string::npos);
  EXPECT_TRUE(PathExists(tree + "/skip/inner/found.bin"));
  EXPECT_TRUE(PathExists(tree + "/skip/dropper.special"));
  EXPECT_FALSE(PathExists(tree + "/skipper/found.bin")) << "not excluded";
  EXPECT_NE(console.find("[!]Skip file, excluded by ExcludePaths:" + base +
                         "keep/disk.iso\n"),
            std::string::npos);
  EXPECT_TRUE(PathExists(tree + "/keep/disk.iso"));
  // Windows compares names without regard to case, POSIX as written.
  EXPECT_EQ(PathExists(tree + "/keep/Cache/found.bin"), IsWine());
  EXPECT_EQ(console.find("Skip folder, excluded by ExcludePaths:" + base +
                         "keep/Cache\n") != std::string::npos,
            IsWine());

  EXPECT_NE(console.find("[*]Match of an excluded rule, not acted on: Noisy\n"),
            std::string::npos);
  EXPECT_EQ(console.find("Match Rule: Noisy"), std::string::npos);
  EXPECT_TRUE(PathExists(tree + "/keep/noise.bin"))
      << "removed on an excluded rule";
  EXPECT_FALSE(PathExists(tree + "/keep/both.bin"))
      << "another rule matched it";
  EXPECT_EQ(result.report.find("Noisy"), std::string::npos) << result.report;
  EXPECT_EQ(result.report.find("noise.bin"), std::string::npos)
      << result.report;

  std::string record = Record();
  EXPECT_EQ(Lines(record, {"\"event\":\"skip\"", "\"kind\":\"folder\"",
                           "\"target\":\"" + Json(base + "skip") + "\"",
                           "\"reason\":\"excluded\""})
                .size(),
            1u)
      << record;
  EXPECT_EQ(Lines(record, {"\"event\":\"skip\"", "\"kind\":\"file\"",
                           "disk.iso", "\"reason\":\"excluded\""})
                .size(),
            1u);
  for (const char *name : {"noise.bin", "both.bin"})
    EXPECT_EQ(Lines(record, {"\"event\":\"excluded\"", "\"kind\":\"file\"",
                             name, "\"rules\":[\"Noisy\"]"})
                  .size(),
              1u)
        << name << "\n"
        << record;
  EXPECT_EQ(Lines(record, {"\"event\":\"detection\"", "both.bin",
                           "\"rules\":[\"Marked\"]"})
                .size(),
            1u);
  EXPECT_TRUE(Lines(record, {"\"event\":\"detection\"", "noise.bin"}).empty());
  EXPECT_EQ(
      Lines(record, {"\"event\":\"end\"", "\"excludedMatches\":2"}).size(), 1u)
      << record;
  EXPECT_EQ(Lines(record, {"\"event\":\"config\"",
                           "\"excludeRules\":[\"Noisy\",\"NoSuchRule\"]"})
                .size(),
            1u);
}
