// The report's layout: document 1, sections, entries and the closing event,
// compared byte for byte with what the emitter produces.
#include "test_util.h"

#include "common/documents.h"

#include "app/load_status.h"
#include "config/config.h"
#include "report/report.h"

#include <gtest/gtest.h>

namespace {

// Each test starts from an empty report and a default configuration, because the report writer and
// the configuration it prints are globals shared by every test in the binary.
class ReportTest : public ::testing::Test {
protected:
  // Clears every global the report reads; TearDown calls it again so nothing a test sets leaks
  // into later tests or other suites.
  void SetUp() override {
    ResetReport();
    ScanPaths.clear();
    SpecialFiles.clear();
    isDeleteFile = false;
    isTerminateProcess = false;
    YARALoadStatus = LoadStatus();
  }
  void TearDown() override { SetUp(); }

  // The configuration of the worked example: scan paths listed as
  // C:\Users\Public then D:\Share, held in reverse.
  void UseExampleConfig() {
    ScanPaths = {TEXT("D:\\Share"), TEXT("C:\\Users\\Public")};
    SpecialFiles = {TEXT("dropper.tmp")};
    isDeleteFile = true;
    isTerminateProcess = true;
    YARALoadStatus.File = YARALoadStatus.Process = YARALoadStatus.Reg = true;
  }
};

// Built once, before any test runs; every layout that uses UseExampleConfig must begin with
// exactly this text, followed by the first "---".
const std::string ExampleDocument1 = ExampleLoadedConfigDocument(true);

} // namespace

TEST_F(ReportTest, WorkedExampleLayout) {
  UseExampleConfig();
  // Document 1 is written before any section, so each later section or loose entry starts after a
  // "---" separator.
  ReportLoadedConfig();

  // Both sets report through ReportingMatchCallback, so each match adds a Rule entry wherever the
  // emitter currently stands.
  ScopedRuleSet processRules("rule Demo_Process_Rule { condition: true }",
                             ReportingMatchCallback);
  ScopedRuleSet fileRules(
      "rule Demo_File_Rule { strings: $a = \"demo\" condition: $a }",
      ReportingMatchCallback);
  ASSERT_EQ(processRules.loadResult(), 0);
  ASSERT_EQ(fileRules.loadResult(), 0);

  // Scanning while the section is open makes the Rule entry the first item of ScanedProcess, ahead
  // of ProcessPid.
  ReportBeginSection("ScanedProcess");
  EXPECT_TRUE(processRules.Scan("memory"));
  ReportIntegerEntry("ProcessPid", 4321);
  ReportTextEntry("ProcessName", TEXT("demo.exe"));
  ReportNarrowEntry("TerminateStatus", "Successful");
  ReportEndSection();

  // A service image matched while no section is open.
  EXPECT_TRUE(fileRules.Scan("demo image"));

  // The earlier match came with no section open, so it became a document of its own, "Rule:
  // Demo_File_Rule", between two separators.
  ReportBeginSection("ScanedMalwareFile");
  EXPECT_TRUE(fileRules.Scan("demo dll"));
  ReportTextEntry("MalwareFileLocation",
                  TEXT("C:\\Users\\Public/tools/demo.dll"));
  ReportTextEntry("BackupedLocation",
                  TEXT("C:\\IR\\backup\\demo.dll.4C07A2.drel"));
  ReportNarrowEntry("DeleteStatus", "Successful");
  // Ending the sequence on the emitter itself leaves the same text a closed section gives, as the
  // expected string shows.
  ReportEmitter.SetLocalValue(YAML::EndSeq); // the file scan ends its sequence
  CloseReport();

  // Built from c_str and size so the comparison covers exactly the bytes the emitter holds; the
  // expected text has no trailing newline.
  EXPECT_EQ(std::string(ReportEmitter.c_str(), ReportEmitter.size()),
            std::string(ExampleDocument1) +
                "\n---\n"
                "ScanedProcess:\n"
                "  - Rule: Demo_Process_Rule\n"
                "  - ProcessPid: 4321\n"
                "  - ProcessName: demo.exe\n"
                "  - TerminateStatus: Successful\n"
                "---\n"
                "Rule: Demo_File_Rule\n"
                "---\n"
                "ScanedMalwareFile:\n"
                "  - Rule: Demo_File_Rule\n"
                "  - MalwareFileLocation: C:\\Users\\Public/tools/demo.dll\n"
                "  - BackupedLocation: C:\\IR\\backup\\demo.dll.4C07A2.drel\n"
                "  - DeleteStatus: Successful");
}

// A section with no entries is written as an indented flow "[]" rather than being left out.
TEST_F(ReportTest, NothingDetectedLayout) {
  UseExampleConfig();
  ReportLoadedConfig();
  ReportBeginSection("ScanedProcess");
  ReportEndSection();
  ReportBeginSection("ScanedMalwareFile");
  ReportEmitter.SetLocalValue(YAML::EndSeq);
  CloseReport();
  EXPECT_EQ(std::string(ReportEmitter.c_str(), ReportEmitter.size()),
            std::string(ExampleDocument1) +
                "\n---\nScanedProcess:\n  []\n---\nScanedMalwareFile:\n  []");
}

// With default globals, the empty lists print as "[]", the flags and statuses as false, and no
// separator follows.
TEST_F(ReportTest, EmptyListsAndNoRulesGiveDocumentOneOnly) {
  ReportLoadedConfig();
  CloseReport(); // no collection is open: the text stays as it is
  EXPECT_EQ(std::string(ReportEmitter.c_str(), ReportEmitter.size()),
            "LoadedConfig:\n"
            "  - ScanPath:\n"
            "      []\n"
            "  - SpecialFiles:\n"
            "      []\n"
            "  - isDeleteFile: false\n"
            "  - isTerminateProcess: false\n"
            "YARALoadStatus:\n"
            "  - Process: false\n"
            "  - File: false\n"
            "  - Reg: false");
}

// Each entry made with no section open closes the previous document and starts a new one.
TEST_F(ReportTest, EntriesAfterAClosedDocumentStartANewOne) {
  YARALoadStatus.Reg = true;
  ReportLoadedConfig();
  ReportNarrowEntry("Rule", "First");
  ReportNarrowEntry("Rule", "Second");
  std::string text(ReportEmitter.c_str(), ReportEmitter.size());
  EXPECT_NE(text.find("  - Reg: true\n---\nRule: First\n---\nRule: Second"),
            std::string::npos)
      << text;
}

// The emitter quotes a value only where plain text would read as YAML structure, such as a leading
// "- " or an embedded ": "; spaces, slashes and backslashes stay plain.
TEST_F(ReportTest, TextsAreWrittenPlainOrQuotedByTheEmitter) {
  ReportBeginSection("ScanedMalwareFile");
  ReportTextEntry("SpecialFileLocation", TEXT("C:\\Temp/a b.exe"));
  ReportTextEntry("SpecialFileLocation", TEXT("- leading dash"));
  ReportTextEntry("SpecialFileLocation", TEXT("key: value"));
  ReportTextEntry("BackupedLocation", TEXT("Backup Failed"));
  ReportEndSection();
  EXPECT_STREQ(ReportEmitter.c_str(),
               "ScanedMalwareFile:\n"
               "  - SpecialFileLocation: C:\\Temp/a b.exe\n"
               "  - SpecialFileLocation: \"- leading dash\"\n"
               "  - SpecialFileLocation: \"key: value\"\n"
               "  - BackupedLocation: Backup Failed");
}

#ifndef _WIN32
// The OEM code page is UTF-8 on POSIX: names with other characters and
// bytes that are not UTF-8 reach the report unchanged.
TEST_F(ReportTest, ReportTextKeepsTheBytesOfTheName) {
  // The expected bytes are the UTF-8 forms of the name, for example U+00F6 becomes C3 B6 and
  // U+6587 becomes E6 96 87.
  WString name(TEXT("C:\\Users\\J\u00f6rg/\u6587\u4ef6.exe"));
  EXPECT_EQ(ToReportText(name.c_str()),
            "C:\\Users\\J\xc3\xb6rg/\xe6\x96\x87\xe4\xbb\xb6.exe");
  WString stray;
  // The expected output shows that the lone surrogate 0xDCFF comes back as the single byte 0xFF.
  stray.push_back(0xDCFF);
  stray += TEXT("x");
  EXPECT_EQ(ToReportText(stray.c_str()), "\xff" "x");
}
#endif
