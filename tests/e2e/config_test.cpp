// config.yml end to end: what the console shows and how the run ends for
// each shape of the file.
#include "harness.h"

#include "common/documents.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

// Reads the whole fixture into memory in binary mode, so a NUL byte or any line ending in the file
// reaches the config unchanged.
std::string ReadFixture(const std::string &name) {
  std::ifstream in(std::string(DREL_TEST_FIXTURES) + "/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The closing lines of every failed load; Expected appends them after the error line and the
// optional fault line.
const char *const LoadFailure =
    "[!]Load config Failed.Check Instruction and config.yml\n"
    "Press Enter to exit...\n";

// What follows a configuration that loaded, with no rule files present.
const std::string RunWithoutRules =
    "[*]Read config success!\n"
    "[!]File rules load failed, Skip File scan. \n"
    "[!]Registry rules load failed, Skip Registry scan\n"
    "[!]Process rules load failed, Skip Process scan\n" +
    NotAdministratorLine() + Announcement(RunShape()) +
    "Press Enter to continue...\n"
    "Finished\n"
    "Press Enter to continue...\n";

// One row of the table in ConsoleAndExitCodeForEachShapeOfFile: the config text to write, and the
// pieces Expected joins into the console the run must show. Rows with only four initializers leave
// place null, so no fault line is expected.
struct ConfigCase {
  // Label passed to SCOPED_TRACE, so a failing expectation names its row.
  const char *name;
  const char *content; // null: no config.yml at all
  const char *echo;    // the lines after the banner, before the outcome
  const char *error;   // the exception's text, or null when the file loads
  const char *place = nullptr; // where the fault is, when the run can tell
};

// Builds the full expected console for a row. The banner and echo always come first. A row with no
// error then ends with RunWithoutRules. A failing row ends with the error line, the fault line
// when place is set, and LoadFailure. For "missing file" that gives Banner + "[!]error:bad file:
// config.yml\n" + LoadFailure, with no fault line.
std::string Expected(const ConfigCase &row) {
  std::string text = std::string(Banner) + row.echo;
  if (row.error == nullptr)
    return text + RunWithoutRules;
  text += "[!]error:" + std::string(row.error) + "\n";
  if (row.place != nullptr)
    text += "[!]The fault in config.yml: " + std::string(row.place) + "\n";
  return text + LoadFailure;
}

// Both boolean keys are required: the "DeleteFile missing" row shows a load failing without them.
const char *const Flags = "DeleteFile: false\nTerminateProcess: false\n";

std::string WithFlags(const std::string &lists) { return lists + Flags; }

// Adds nothing to DrelTest; the tests use its dir, WriteConfig, WriteFile and Run members.
class ConfigTest : public DrelTest {};

} // namespace

TEST_F(ConfigTest, ConsoleAndExitCodeForEachShapeOfFile) {
  // Three items, used to show that the echo lists them last to first.
  const std::string listsABC =
      WithFlags("SpecialFiles: [a, b, c]\nScanPaths: []\n");
  // A bare "-" and "~" are both YAML nulls; the table expects each to load and be echoed as the
  // word null.
  const std::string nulls =
      WithFlags("SpecialFiles:\n  -\n  - ~\n  - x\nScanPaths: []\n");
  // Duplicate and empty items, in both lists, are all kept and echoed rather than rejected.
  const std::string duplicates =
      WithFlags("SpecialFiles: [dup, '', dup]\nScanPaths: [\"\", D:\\Share]\n");
  // Writes its own flags instead of calling WithFlags. The anchor makes ScanPaths the same list as
  // SpecialFiles, yes and off must parse as booleans, and the unknown key must be ignored.
  const std::string aliases =
      "SpecialFiles: &list [x]\nScanPaths: *list\nDeleteFile: yes\n"
      "TerminateProcess: off\nOther: ignored\n";
  const std::string emptyLists = WithFlags("SpecialFiles: []\nScanPaths: []\n");
  // ScanThreads, when present, must be a positive whole number.
  const char *const ThreadsError =
      "ScanThreads must be a positive whole number";
  std::vector<std::string> threads;
  for (const char *value :
       {"0", "-1", "1.5", "four", "'4'", "0x4", "[4]", "{n: 4}", "", "~", "1",
        "16", "100000000000000000000"})
    threads.push_back(WithFlags("SpecialFiles: []\nScanPaths: []\n") +
                      "ScanThreads: " + value + "\n");
  // The keys that bound a run: whole numbers in their range, or errors that
  // say what the key takes.
  const std::string base =
      WithFlags("SpecialFiles: []\nScanPaths: ['C:\\data\\x']\n");
  // ScanTimeout is capped at 86400, so the "a day" row loads and 86401 fails.
  const char *const TimeoutError =
      "ScanTimeout must be a whole number of seconds from 1 to 86400";
  // Both ends of the range are tested: 1 and 1099511627776 load, while 0 and 1099511627777 fail.
  const char *const SizeError =
      "MaxFileSize must be a whole number of bytes from 1 to 1099511627776";
  // This range starts at 0, unlike the others, so "ProgressInterval off" with value 0 loads.
  const char *const IntervalError =
      "ProgressInterval must be a whole number of seconds from 0 to 86400";
  // Indices 0 to 8 hold the ScanTimeout values, 9 to 15 the MaxFileSize values and 16 to 19 the
  // ProgressInterval values, in the order the loops push them.
  std::vector<std::string> bounds;
  // Each of these keys has 13 characters before its value, so their faults are at column 14.
  for (const char *value : {"0", "-1", "1.5", "five", "'5'", "86401",
                            "100000000000000000000", "", "86400"})
    bounds.push_back(base + "ScanTimeout: " + value + "\n");
  for (const char *value :
       {"0", "-5", "2.5e6", "1099511627777", "[1]", "1", "1099511627776"})
    bounds.push_back(base + "MaxFileSize: " + value + "\n");
  // "ProgressInterval: " takes 18 characters, so faults in this key are at column 19.
  for (const char *value : {"-1", "x", "0", "86400"})
    bounds.push_back(base + "ProgressInterval: " + value + "\n");
  // ExcludePaths: absolute items that leave the scan paths to walk;
  // ExcludeRules: a list of names, whatever rules exist.
  std::vector<std::string> exclusions;
  // Indices 0 to 8 of exclusions are these ExcludePaths values, and 9 to 11 are the ExcludeRules
  // values below. "ExcludePaths: " is 14 characters, so the value starts at column 15.
  for (const char *value : {"['']", "[temp]", "['C:\\data']", "['C:\\data\\x']",
                            "['*\\x']", "'C:\\other'", "{a: b}",
                            "['C:\\data\\x\\sub', '*.iso']", "['C:\\DATA']"})
    exclusions.push_back(base + "ExcludePaths: " + value + "\n");
  // Within "[a, [b]]", the nested list begins 4 characters after the value's column 15, so that
  // row expects column 19.
  for (const char *value : {"Noisy", "{a: b}", "[a, [b]]"})
    exclusions.push_back(base + "ExcludeRules: " + value + "\n");
  // base has exactly one scan path, so every bounds and exclusions row is echoed this line before
  // its outcome.
  const char *const ScanPathEcho = "[*]Loaded ScanPath :C:\\data\\x\n";
  // Windows compares names without regard to case: C:\DATA is above the
  // scan path there, and another folder on POSIX.
  const bool ignoreCase = IsWine();
  // Under Wine the item is rejected, so only the scan path is echoed. On POSIX, C:\DATA is
  // accepted and echoed as an exclude path.
  const std::string upperEcho =
      std::string(ScanPathEcho) +
      (ignoreCase ? "" : "[*]Loaded ExcludePath :C:\\DATA\n");
  // 5000 nested brackets, far past the 500 levels the error names. "SpecialFiles: " takes columns
  // 1 to 14 and the 10000 brackets take columns 15 to 10014, so the fault is placed at column
  // 10015, just past the last bracket.
  const std::string deep =
      "SpecialFiles: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  // "evil.exe\0.txt" would load as "evil.exe", another fragment.
  const std::string nul = ReadFixture("config-nul-item.yml");
  // Rows keep c_str pointers into the strings and vectors above. Those stay alive and unchanged
  // until the loop ends, so the pointers stay valid.
  const std::vector<ConfigCase> cases = {
      {"missing file", nullptr, "", "bad file: config.yml", nullptr},
      {"empty file", "", "", "bad conversion", "key SpecialFiles is missing"},
      {"comment only", "# nothing\n", "", "bad conversion",
       "key SpecialFiles is missing"},
      {"scalar at the top", "hello\n", "",
       "operator[] call on a scalar (key: \"SpecialFiles\")",
       "key SpecialFiles, line 1, column 1"},
      {"sequence at the top", "- a\n- b\n", "", "bad conversion",
       "key SpecialFiles is missing"},
      {"not YAML", "SpecialFiles: [a\n", "", "end of sequence flow not found",
       "line 2, column 1"},
      {"undefined alias", "SpecialFiles: *nothing\n", "",
       "the referenced anchor is not defined", "line 1, column 15"},
      {"nesting too deep", deep.c_str(), "",
       "lists or mappings nested 500 levels deep, deeper than config.yml may "
       "nest them (line 1)",
       "line 1, column 10015"},
      {"item with a NUL", nul.c_str(), "",
       "SpecialFiles item 1 (line 1) holds a NUL character, which no path can "
       "hold",
       "key SpecialFiles, line 1, column 16"},
      {"second item with a NUL, on its own line",
       "SpecialFiles: []\nScanPaths:\n  - a\n  - \"b\\0\"\n", "",
       "ScanPaths item 2 (line 4) holds a NUL character, which no path can "
       "hold",
       "key ScanPaths, line 4, column 5"},
      {"SpecialFiles without a value",
       "SpecialFiles:\nScanPaths: []\nDeleteFile: true\nTerminateProcess: "
       "true\n",
       "", "bad conversion", "key SpecialFiles, line 2, column 1"},
      {"SpecialFiles as a scalar", "SpecialFiles: a\n", "", "bad conversion",
       "key SpecialFiles, line 1, column 15"},
      {"SpecialFiles as a mapping", "SpecialFiles: {a: b}\n", "",
       "bad conversion", "key SpecialFiles, line 1, column 15"},
      {"item that is a list", "SpecialFiles: [a, [b]]\n", "", "bad conversion",
       "key SpecialFiles, line 1, column 19"},
      {"item that is a mapping", "SpecialFiles: [a, {b: c}]\n", "",
       "bad conversion", "key SpecialFiles, line 1, column 19"},
      {"ScanPaths missing", "SpecialFiles: [a, b]\n",
       "[*]Loaded Special Rules:b\n[*]Loaded Special Rules:a\n",
       "bad conversion", "key ScanPaths is missing"},
      {"ScanPaths in other letter case",
       "SpecialFiles: [a]\nscanpaths: [x]\nDeleteFile: true\n"
       "TerminateProcess: true\n",
       "[*]Loaded Special Rules:a\n", "bad conversion",
       "key ScanPaths is missing"},
      {"DeleteFile missing",
       "SpecialFiles: []\nScanPaths: [p]\nTerminateProcess: true\n",
       "[*]Loaded ScanPath :p\n", "bad conversion",
       "key DeleteFile is missing"},
      {"DeleteFile not a boolean",
       "SpecialFiles: []\nScanPaths: []\nDeleteFile: maybe\n"
       "TerminateProcess: true\n",
       "", "bad conversion", "key DeleteFile, line 3, column 13"},
      {"TerminateProcess a list",
       "SpecialFiles: []\nScanPaths: []\nDeleteFile: true\n"
       "TerminateProcess: [true]\n",
       "", "bad conversion", "key TerminateProcess, line 4, column 19"},
      {"empty lists", emptyLists.c_str(), "", nullptr},
      {"items echoed in reverse", listsABC.c_str(),
       "[*]Loaded Special Rules:c\n[*]Loaded Special Rules:b\n"
       "[*]Loaded Special Rules:a\n",
       nullptr},
      {"null items", nulls.c_str(),
       "[*]Loaded Special Rules:x\n[*]Loaded Special Rules:null\n"
       "[*]Loaded Special Rules:null\n",
       nullptr},
      {"duplicates and empty items kept", duplicates.c_str(),
       "[*]Loaded Special Rules:dup\n[*]Loaded Special Rules:\n"
       "[*]Loaded Special Rules:dup\n[*]Loaded ScanPath :D:\\Share\n"
       "[*]Loaded ScanPath :\n",
       nullptr},
      {"aliases, yes/off and an unknown key", aliases.c_str(),
       "[*]Loaded Special Rules:x\n[*]Loaded ScanPath :x\n", nullptr},
      {"ScanThreads zero", threads[0].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads negative", threads[1].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads a fraction", threads[2].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads a word", threads[3].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads quoted", threads[4].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads in hexadecimal", threads[5].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads a list", threads[6].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads a mapping", threads[7].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads without a value", threads[8].c_str(), "", ThreadsError,
       "key ScanThreads, line 6, column 1"},
      {"ScanThreads null", threads[9].c_str(), "", ThreadsError,
       "key ScanThreads, line 5, column 14"},
      {"ScanThreads one", threads[10].c_str(), "", nullptr},
      {"ScanThreads sixteen", threads[11].c_str(), "", nullptr},
      {"ScanThreads beyond any count", threads[12].c_str(), "", nullptr},
      {"ScanTimeout zero", bounds[0].c_str(), ScanPathEcho, TimeoutError,
       "key ScanTimeout, line 5, column 14"},
      {"ScanTimeout negative", bounds[1].c_str(), ScanPathEcho, TimeoutError,
       "key ScanTimeout, line 5, column 14"},
      {"ScanTimeout a fraction", bounds[2].c_str(), ScanPathEcho, TimeoutError,
       "key ScanTimeout, line 5, column 14"},
      {"ScanTimeout a word", bounds[3].c_str(), ScanPathEcho, TimeoutError,
       "key ScanTimeout, line 5, column 14"},
      {"ScanTimeout quoted", bounds[4].c_str(), ScanPathEcho, TimeoutError,
       "key ScanTimeout, line 5, column 14"},
      {"ScanTimeout above a day", bounds[5].c_str(), ScanPathEcho, TimeoutError,
       "key ScanTimeout, line 5, column 14"},
      {"ScanTimeout beyond any number", bounds[6].c_str(), ScanPathEcho,
       TimeoutError, "key ScanTimeout, line 5, column 14"},
      {"ScanTimeout without a value", bounds[7].c_str(), ScanPathEcho,
       TimeoutError, "key ScanTimeout, line 6, column 1"},
      {"ScanTimeout a day", bounds[8].c_str(), ScanPathEcho, nullptr, nullptr},
      {"MaxFileSize zero", bounds[9].c_str(), ScanPathEcho, SizeError,
       "key MaxFileSize, line 5, column 14"},
      {"MaxFileSize negative", bounds[10].c_str(), ScanPathEcho, SizeError,
       "key MaxFileSize, line 5, column 14"},
      {"MaxFileSize with an exponent", bounds[11].c_str(), ScanPathEcho,
       SizeError, "key MaxFileSize, line 5, column 14"},
      {"MaxFileSize above 1 TiB", bounds[12].c_str(), ScanPathEcho, SizeError,
       "key MaxFileSize, line 5, column 14"},
      {"MaxFileSize a list", bounds[13].c_str(), ScanPathEcho, SizeError,
       "key MaxFileSize, line 5, column 14"},
      {"MaxFileSize one byte", bounds[14].c_str(), ScanPathEcho, nullptr,
       nullptr},
      {"MaxFileSize 1 TiB", bounds[15].c_str(), ScanPathEcho, nullptr, nullptr},
      {"ProgressInterval negative", bounds[16].c_str(), ScanPathEcho,
       IntervalError, "key ProgressInterval, line 5, column 19"},
      {"ProgressInterval a word", bounds[17].c_str(), ScanPathEcho,
       IntervalError, "key ProgressInterval, line 5, column 19"},
      {"ProgressInterval off", bounds[18].c_str(), ScanPathEcho, nullptr,
       nullptr},
      {"ProgressInterval a day", bounds[19].c_str(), ScanPathEcho, nullptr,
       nullptr},
      {"ExcludePaths empty item", exclusions[0].c_str(), ScanPathEcho,
       "ExcludePaths holds an empty item",
       "key ExcludePaths, line 5, column 15"},
      {"ExcludePaths relative item", exclusions[1].c_str(), ScanPathEcho,
       "ExcludePaths item is not an absolute path: temp",
       "key ExcludePaths, line 5, column 15"},
      {"ExcludePaths above the scan path", exclusions[2].c_str(), ScanPathEcho,
       "ExcludePaths item C:\\data excludes the whole scan path C:\\data\\x",
       "key ExcludePaths, line 5, column 15"},
      {"ExcludePaths the scan path itself", exclusions[3].c_str(), ScanPathEcho,
       "ExcludePaths item C:\\data\\x excludes the whole scan path C:\\data\\x",
       "key ExcludePaths, line 5, column 15"},
      {"ExcludePaths a wildcard on the scan path", exclusions[4].c_str(),
       ScanPathEcho,
       "ExcludePaths item *\\x excludes the whole scan path C:\\data\\x",
       "key ExcludePaths, line 5, column 15"},
      {"ExcludePaths a scalar", exclusions[5].c_str(), ScanPathEcho,
       "bad conversion", "key ExcludePaths, line 5, column 15"},
      {"ExcludePaths a mapping", exclusions[6].c_str(), ScanPathEcho,
       "bad conversion", "key ExcludePaths, line 5, column 15"},
      {"ExcludePaths inside the scan path", exclusions[7].c_str(),
       "[*]Loaded ScanPath :C:\\data\\x\n"
       "[*]Loaded ExcludePath :C:\\data\\x\\sub\n[*]Loaded ExcludePath "
       ":*.iso\n",
       nullptr, nullptr},
      {"ExcludePaths in other letter case", exclusions[8].c_str(),
       upperEcho.c_str(),
       ignoreCase ? "ExcludePaths item C:\\DATA excludes the whole scan path "
                    "C:\\data\\x"
                  : nullptr,
       ignoreCase ? "key ExcludePaths, line 5, column 15" : nullptr},
      {"ExcludeRules a scalar", exclusions[9].c_str(), ScanPathEcho,
       "bad conversion", "key ExcludeRules, line 5, column 15"},
      {"ExcludeRules a mapping", exclusions[10].c_str(), ScanPathEcho,
       "bad conversion", "key ExcludeRules, line 5, column 15"},
      {"ExcludeRules an item that is a list", exclusions[11].c_str(),
       ScanPathEcho, "bad conversion", "key ExcludeRules, line 5, column 19"},
  };
  // Rows run in table order against the same directory, so each one has to undo what the previous
  // row left behind.
  for (const ConfigCase &row : cases) {
    SCOPED_TRACE(row.name);
    // Removes the previous row's config. Without this, the "missing file" row would find an
    // earlier file. On the first row the file may not exist, and the result of unlink is not
    // checked.
    unlink((dir + "/config.yml").c_str());
    if (row.content != nullptr)
      WriteConfig(row.content);
    // Every row must end on its own and never hang.
    RunResult result = Run();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.console, Expected(row));
    // A non-null error means the load failed, which must end with exit code 1.
    EXPECT_EQ(result.exitCode, row.error != nullptr ? 1 : 0);
    // A report is expected only when the config loaded.
    EXPECT_EQ(result.hasReport, row.error == nullptr);
    // Deletes the report so the next row's hasReport reflects only its own run.
    unlink((dir + "/QOVlog.log").c_str());
  }
}

// A failed load must leave an existing QOVlog.log byte for byte as it was, not truncate or replace
// it.
TEST_F(ConfigTest, ConfigErrorLeavesAnOlderReportAsItWas) {
  WriteFile("QOVlog.log", "an earlier run's report");
  // A scalar where a list is required, which the table shows fails with "bad conversion".
  WriteConfig("SpecialFiles: oops\n");
  RunResult result = Run("\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.report, "an earlier run's report");
}

// The report must match the shared document from common/documents.h exactly for this config.
TEST_F(ConfigTest, ConfigurationIsRecordedInTheReport) {
  WriteConfig("SpecialFiles: [dropper.tmp]\n"
              "ScanPaths: [C:\\Users\\Public, D:\\Share]\n"
              "DeleteFile: true\nTerminateProcess: true\n");
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.report, ExampleLoadedConfigDocument(false));
}

// The items must reach the console in reverse order and the report, with every byte as written,
// including bytes that are not valid UTF-8.
TEST_F(ConfigTest, ItemBytesSurviveToConsoleAndReport) {
  if (IsWine())
    GTEST_SKIP() << "the Windows build reads items in the machine's ANSI code "
                    "page and writes the report in its OEM code page, which "
                    "are not UTF-8";
  // A UTF-8 name and a byte sequence that is not UTF-8 at all.
  WriteConfig("SpecialFiles: [\"J\xc3\xb6rg\", \"bad\xff\xfe\"]\n"
              "ScanPaths: []\nDeleteFile: false\nTerminateProcess: false\n");
  RunResult result = Run();
  EXPECT_EQ(result.console, std::string(Banner) +
                                "[*]Loaded Special Rules:bad\xff\xfe\n"
                                "[*]Loaded Special Rules:J\xc3\xb6rg\n" +
                                RunWithoutRules);
  // The report lists each item on its own line after six spaces and "- ".
  EXPECT_NE(result.report.find("      - J\xc3\xb6rg"), std::string::npos)
      << result.report;
}

// A FIFO has no writer here, so a run that opened and read it would block. The test asks for the
// same "bad file" failure as a missing config, with no timeout.
TEST_F(ConfigTest, SpecialFileInPlaceOfTheConfigIsRefusedWithoutWaiting) {
  if (IsWine())
    GTEST_SKIP() << "Windows file systems have no FIFOs";
  // Makes the FIFO at the config's own path, so nothing else stands in for the file.
  ASSERT_EQ(mkfifo((dir + "/config.yml").c_str(), 0644), 0);
  RunResult result = Run();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.console, std::string(Banner) +
                                "[!]error:bad file: config.yml\n" +
                                LoadFailure);
  EXPECT_EQ(result.exitCode, 1);
}

// The Windows runtime's wide output loses every character that the C locale
// cannot represent; on a console the echo must still show the whole name.
TEST_F(ConfigTest, ConsoleShowsEveryCharacterOfAnEchoedItem) {
  if (!IsWine())
    GTEST_SKIP() << "the POSIX build writes UTF-8 to any terminal unchanged";
  // 0x80 is the euro sign in the ANSI code page (1252) of wine's prefix.
  WriteConfig("SpecialFiles: [\"\x80uro\"]\nScanPaths: []\n"
              "DeleteFile: false\nTerminateProcess: false\n");
  // The output is captured as the terminal showed it, not as the bytes the program wrote.
  std::string screen = RunOnTerminal("\r"); // Enter, as a terminal sends it
  // The euro sign must appear on screen as its UTF-8 bytes, directly after the echo prefix.
  EXPECT_NE(screen.find("Special Rules:\xe2\x82\xacuro"), std::string::npos)
      << screen;
}

// Damaged copies of a good file: each run ends with a message and exit code 1,
// or runs through; none crashes or hangs.
TEST_F(ConfigTest, DamagedFilesEndCleanly) {
  // A valid config: the escaped backslashes in the double-quoted item load as single backslashes.
  const std::string good =
      "SpecialFiles:\n  - dropper.tmp\n  - \"\\\\Temp\\\\x.exe\"\n"
      "ScanPaths: [C:\\Users, 'D:\\Share']\nDeleteFile: true\n"
      "TerminateProcess: false\n";
  // Bytes that carry meaning in YAML flow, block, quoting or directives, plus NUL and 0xFF, which
  // a config item cannot hold as text.
  const char damage[] = {'\0', '\xff', '[',  ']',  '{', '}', ':',
                         '-',  '&',    '*',  '!',  '|', '>', '"',
                         '\'', '\\',   '\t', '\n', '%', '@'};
  // A fixed seed replays the same 40 damaged files on every run, so a failing round can be
  // reproduced.
  uint32_t seed = 12345;
  // A linear congruential step; uint32_t arithmetic wraps modulo 2^32, which keeps the sequence
  // well defined.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 40; round++) {
    std::string text = good;
    // Between 1 and 4 changes per round, each at a position inside the current text.
    for (int hits = 1 + next() % 4; hits > 0; hits--) {
      size_t at = next() % text.size();
      char c = damage[next() % sizeof damage];
      // About one change in three inserts the byte, which lengthens the text; the rest overwrite a
      // byte in place.
      if (next() % 3 == 0)
        text.insert(at, 1, c);
      else
        text[at] = c;
    }
    // Rounds 9, 19, 29 and 39 also cut the text short. The length can come out as 0, which leaves
    // an empty config.
    if (round % 10 == 9)
      text.resize(next() % text.size());
    // The trace prints the damaged text itself, so a failure shows exactly what was written.
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << text);
    WriteConfig(text);
    RunResult result = Run();
    EXPECT_FALSE(result.timedOut);
    // Any other code, such as a crash status, fails the round.
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1)
        << result.exitCode;
    bool failed = result.console.find("[!]error:") != std::string::npos;
    // An error line on the console and exit code 1 must appear together or not at all.
    EXPECT_EQ(failed, result.exitCode == 1) << result.console;
  }
}
