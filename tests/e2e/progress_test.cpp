// What a responder follows of a long run, end to end: the progress lines
// while a scan runs, the summary at its end, and a console captured on a
// pipe that keeps every line printed before the run was stopped.
#include "harness.h"
#include "test_files.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char *const Marker = "drel-progress-marker-51ab";
// A file that begins with "SLOW" keeps this rule busy far longer than any
// test runs; ScanTimeout or a kill ends its scan.
const std::string Rules = std::string("rule Marked { strings: $a = \"") +
                          Marker +
                          "\" condition: $a }\n"
                          "rule Slow { condition: uint32(0) == 0x574F4C53 and\n"
                          "  for all i in (0..0x7FFFFFFF) : (for all j in "
                          "(0..0x7FFFFFFF) : (i + j >= 0)) }\n";

// The first line of the text that holds the piece.
std::string LineWith(const std::string &text, const std::string &piece) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find(piece) != std::string::npos)
      return line;
  return std::string();
}

// A number field of a JSON line; -1 when it has none.
long long JsonNumber(const std::string &line, const std::string &key) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex("\"" + key + "\":(-?[0-9]+)")))
    return -1;
  return std::stoll(match[1]);
}

// The seconds since the epoch of a record line's "time".
long long JsonTime(const std::string &line) {
  std::smatch match;
  if (!std::regex_search(
          line, match,
          std::regex(
              "\"time\":\"(\\d+)-(\\d+)-(\\d+)T(\\d+):(\\d+):(\\d+)Z\"")))
    return -1;
  struct tm parts = {};
  parts.tm_year = std::stoi(match[1]) - 1900;
  parts.tm_mon = std::stoi(match[2]) - 1;
  parts.tm_mday = std::stoi(match[3]);
  parts.tm_hour = std::stoi(match[4]);
  parts.tm_min = std::stoi(match[5]);
  parts.tm_sec = std::stoi(match[6]);
  return static_cast<long long>(timegm(&parts));
}

// The progress lines of a console, each checked to begin a line and to end
// with a line end.
std::vector<std::string> ProgressLines(const std::string &console) {
  std::vector<std::string> lines;
  for (size_t at = console.find("[*]Progress: "); at != std::string::npos;
       at = console.find("[*]Progress: ", at + 1)) {
    EXPECT_TRUE(at == 0 || console[at - 1] == '\n') << "not at a line start";
    size_t end = console.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "no line end";
    if (end == std::string::npos)
      break;
    lines.push_back(console.substr(at, end - at));
  }
  return lines;
}

class ProgressTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    tree = root + "/tree";
    MakeDirectories(tree);
    WriteFile("rules/file.yar", Rules);
  }

  std::string P(const std::string &path) const { return ProgramPath(path); }

  std::string Record() { return ReadFile(dir + "/backup/journal.jsonl"); }

  std::string tree;
};

} // namespace

// Piped, the progress comes as whole lines while a slow file holds the scan
// up, each saying how far the scan got; the lines that every run printed
// before are there as they were. The summary before "Finished" gives the
// record's end counts and where the report and the record are.
TEST_F(ProgressTest, ProgressLinesWhilePipedAndASummaryThatAddsUp) {
  // The scan paths are walked in the reverse of their order: first, then
  // the slow one.
  Put(tree + "/first/found.bin", Marker);
  Put(tree + "/first/clean.txt", "nothing");
  Put(tree + "/second/slow.bin", "SLOW and more");
  WriteConfig(ConfigText("[]",
                         "['" + P(tree + "/second") + "', '" +
                             P(tree + "/first") + "']",
                         true, false) +
              "ScanTimeout: 3\nProgressInterval: 1\nScanThreads: 1\n");

  RunResult result = Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  std::vector<std::string> progress = ProgressLines(result.fullConsole);
  ASSERT_GE(progress.size(), 1u)
      << "no progress while the slow file was scanned\n"
      << result.fullConsole;
  const std::regex form(
      "\\[\\*\\]Progress: (\\d+) files, [0-9.]+ (B|KiB|MiB|GiB), [0-9.]+ "
      "(B|KiB|MiB|GiB)/s, (\\d+) detections, (\\d+) skips, \\d+:\\d\\d:\\d\\d "
      "elapsed, in .+");
  for (const std::string &line : progress) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, form)) << line;
  }
  // While the slow file is scanned (the first line comes one second into
  // its three), the files before it are counted.
  const size_t bytesBefore = strlen(Marker) + strlen("nothing");
  const std::string &first = progress.front();
  EXPECT_NE(
      first.find("Progress: 2 files, " + std::to_string(bytesBefore) + " B, "),
      std::string::npos)
      << first;
  EXPECT_NE(first.find(", 1 detections, "), std::string::npos) << first;
  EXPECT_NE(first.find(", in " + P(tree + "/second")), std::string::npos)
      << first;
  // Without the new lines the console is what it always was.
  EXPECT_EQ(result.console, WithoutStatusLines(result.fullConsole));
  EXPECT_EQ(result.console.find("Progress"), std::string::npos);
  EXPECT_NE(result.console.find("Scan finished\nFinished\n"),
            std::string::npos);

  const std::string record = Record();
  const std::string end = LineWith(record, "\"event\":\"end\"");
  const std::string start = LineWith(record, "\"event\":\"start\"");
  ASSERT_FALSE(end.empty()) << record;
  auto count = [&end](const char *key) {
    return std::to_string(JsonNumber(end, key));
  };
  std::string bytes = count("bytesScanned");
  long long seconds = JsonTime(end) - JsonTime(start);
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%lld:%02lld:%02lld (%lld s)",
                seconds / 3600, seconds / 60 % 60, seconds % 60, seconds);
  const std::string summary =
      "[Summary]\n"
      "[*]Files scanned: " +
      count("filesScanned") + " in " + count("foldersScanned") + " folders, " +
      bytes + " bytes (" + bytes +
      " B)\n"
      "[*]Processes scanned: " +
      count("processesScanned") + ", skipped: " + count("processesSkipped") +
      "\n"
      "[*]Services checked: " +
      count("servicesChecked") +
      "\n"
      "[*]Detections: " +
      count("detections") + ", removals done: " + count("removals") +
      ", removals failed: " + count("removalFailures") +
      ", skips: " + count("skips") +
      "\n"
      "[*]Elapsed: " +
      elapsed +
      "\n"
      "[*]Report: " +
      ProgramDirectory() +
      "\\QOVlog.log\n"
      "[*]Record: " +
      ProgramDirectory() +
      "\\backup\\journal.jsonl\n"
      "Finished\n";
  EXPECT_NE(result.fullConsole.find(summary), std::string::npos)
      << result.fullConsole;
  // The counts of this run, so that the summary is not merely consistent.
  EXPECT_EQ(count("filesScanned") + "/" + count("foldersScanned") + "/" +
                count("detections") + "/" + count("removals"),
            "2/2/1/1");
  // Only the console has them.
  EXPECT_EQ(result.report.find("Progress"), std::string::npos);
  EXPECT_EQ(record.find("Progress"), std::string::npos);
}

// On a pipe every whole line reaches the capture as it is printed: a run
// stopped in the middle of a scan (a live-response script that times out)
// leaves everything it printed before. ProgressInterval 0 turns the
// progress lines off, so only the lines of every run are there to flush.
TEST_F(ProgressTest, AStoppedRunLeavesEveryLineItPrinted) {
  Put(tree + "/slow.bin", "SLOW for ever");
  WriteConfig(ConfigText("[]", "['" + P(tree) + "']", false, false) +
              "ProgressInterval: 0\n");
  arguments = {"--batch"};
  // Long enough to reach the scan under wine; the slow file takes far
  // longer, and a pipe would have had a progress line by then.
  deadlineSeconds = IsWine() ? 20 : 12;

  RunResult result = Run();
  ASSERT_TRUE(result.timedOut) << "the slow file was scanned to its end";
  EXPECT_NE(result.fullConsole.find("[*]Loaded ScanPath :" + P(tree) +
                                    "\n[*]Read config success!\n"),
            std::string::npos)
      << result.fullConsole;
  EXPECT_NE(result.fullConsole.find("[File Scan]\n"), std::string::npos)
      << result.fullConsole;
  EXPECT_EQ(result.fullConsole.find("Progress"), std::string::npos);
  EXPECT_EQ(result.fullConsole.find("Finished"), std::string::npos);
}
