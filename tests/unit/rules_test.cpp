// Rule sets: loading rule files, and what the match callbacks print, record
// and signal for a scanned buffer.
#include "test_util.h"

#include "report/report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

// One row of the load table: the rule text and whether it is expected to compile.
struct LoadCase {
  const char *name;
  const char *rules;
  bool loads;
};

TEST(LoadRuleSetTest, LoadsWhatCompilesAndKeepsTheCompilerOnFailure) {
  // The empty and comment-only rows load with no rules at all; the failing rows cover a syntax
  // error, an unknown import, an undeclared identifier, an include that cannot be found and a
  // repeated rule name.
  const std::vector<LoadCase> cases = {
      {"empty file", "", true},
      {"comment only", "// nothing here\n", true},
      {"plain rule", "rule a { condition: true }", true},
      {"all eight modules",
       "import \"tests\"\nimport \"pe\"\nimport \"elf\"\nimport \"math\"\n"
       "import \"time\"\nimport \"dotnet\"\nimport \"cuckoo\"\n"
       "import \"hash\"\n"
       "rule m { condition: tests.constants.one == 1 and "
       "hash.md5(\"abc\") == \"900150983cd24fb0d6963f7d28e17f72\" and "
       "math.entropy(\"aaaa\") == 0.0 }",
       true},
      {"syntax error", "rule a { condition: }", false},
      {"unknown module", "import \"magic_box\"\nrule a { condition: true }",
       false},
      {"external variable", "rule a { condition: somevar == 1 }", false},
      {"missing include",
       "include \"no/such/file.yar\"\nrule a { condition: true }", false},
      {"duplicate rule",
       "rule a { condition: true }\nrule a { condition: true }", false},
  };
  for (const LoadCase &row : cases) {
    SCOPED_TRACE(row.name);
    ScopedRuleSet set(row.rules, ConsoleMatchCallback);
    EXPECT_EQ(set.loadResult() == 0, row.loads) << set.loadResult();
    // With text rules, the compiler is kept whether or not loading succeeds, unlike the
    // compiled-file load further down.
    EXPECT_NE(set.ruleSet().compiler, nullptr);
    EXPECT_EQ(set.ruleSet().scanner != nullptr, row.loads);
    if (!row.loads) {
      // Every failing row reports -1 rather than a libyara error code.
      EXPECT_EQ(set.loadResult(), -1);
    }
  }
}

TEST(LoadRuleSetTest, MissingFileFailsWithCompilerKept) {
  // Declared bare rather than through ScopedRuleSet, so the test must destroy the compiler that
  // LoadRuleSet leaves behind.
  RuleSet set;
  EXPECT_EQ(
      LoadRuleSet(TempPath("absent.yar").c_str(), set, ConsoleMatchCallback),
      -1);
  EXPECT_NE(set.compiler, nullptr);
  EXPECT_EQ(set.scanner, nullptr);
  yr_compiler_destroy(set.compiler);
}

TEST(LoadRuleSetTest, EmptyRuleFileNeverMatches) {
  // An empty file loads zero rules, so a scan reports no match and prints nothing.
  ScopedRuleSet set("", ReportingMatchCallback);
  ASSERT_EQ(set.loadResult(), 0);
  std::string console;
  EXPECT_FALSE(set.Scan("anything at all", &console));
  EXPECT_EQ(console, "");
}

// One callback row: rules, scanned data, whether any public rule matches, and the exact console
// text.
struct CallbackCase {
  const char *name;
  const char *rules;
  const char *data;
  bool matches;
  const char *console;
};

// Each row runs under both callbacks, which must print the same text: "Match Rule:" and the name,
// then each metadata item as an indented "key: value". Integers keep their sign, booleans print as
// true or false, private rules print nothing and are not counted as matches on their own, and
// rules come in file order.
TEST(MatchCallbackTest, PrintsRulesAndMetadata) {
  const std::vector<CallbackCase> cases = {
      {"text metadata",
       "rule Demo_Rule { meta: author = \"IR team\" description = \"demo\" "
       "strings: $a = \"marker\" condition: $a }",
       "a marker here", true,
       "Match Rule: Demo_Rule\n  author: IR team\n  description: demo\n"},
      {"integer and boolean metadata",
       "rule Numbers { meta: level = 7 negative = -3 flagged = true "
       "cleared = false condition: true }",
       "x", true,
       "Match Rule: Numbers\n  level: 7\n  negative: -3\n  flagged: true\n"
       "  cleared: false\n"},
      {"no metadata", "rule Bare { condition: true }", "x", true,
       "Match Rule: Bare\n"},
      {"no match", "rule Quiet { strings: $a = \"absent\" condition: $a }",
       "present", false, ""},
      {"private rule is silent, its public user is reported",
       "private rule Hidden { meta: m = \"x\" strings: $a = \"marker\" "
       "condition: $a }\n"
       "rule Visible { condition: Hidden }",
       "marker", true, "Match Rule: Visible\n"},
      {"private rule alone raises nothing",
       "private rule Hidden { strings: $a = \"marker\" condition: $a }",
       "marker", false, ""},
      {"three rules in file order",
       "rule Third { condition: true }\nrule First { condition: true }\n"
       "rule Second { meta: note = \"two\" condition: true }",
       "x", true,
       "Match Rule: Third\nMatch Rule: First\nMatch Rule: Second\n"
       "  note: two\n"},
      {"text is printed as libyara holds it",
       "rule Odd { meta: text = \"100% \\\"quoted\\\" \\x41\" condition: true "
       "}",
       "x", true, "Match Rule: Odd\n  text: 100% \"quoted\" A\n"},
  };
  for (const CallbackCase &row : cases) {
    SCOPED_TRACE(row.name);
    // Only the console side is checked here; what the reporting callback adds to the report is
    // checked separately.
    for (YR_CALLBACK_FUNC callback :
         {ConsoleMatchCallback, ReportingMatchCallback}) {
      ScopedRuleSet set(row.rules, callback);
      ASSERT_EQ(set.loadResult(), 0);
      std::string console;
      EXPECT_EQ(set.Scan(row.data, &console), row.matches);
      EXPECT_EQ(console, row.console);
    }
  }
}

// The report entries that a scan leaves, as the emitter writes them when no
// section is open: one document per entry.
static std::string ReportAfterScan(const char *rules,
                                   YR_CALLBACK_FUNC callback) {
  // Resets before and after, so this helper neither sees nor leaves report text from other tests.
  ResetReport();
  ScopedRuleSet set(rules, callback);
  EXPECT_EQ(set.loadResult(), 0);
  set.Scan("x");
  std::string text = ReportEmitter.c_str();
  ResetReport();
  return text;
}

// The private rule gets no entry, entries keep file order, and metadata never reaches the report,
// only the Rule name.
TEST(MatchCallbackTest, ReportingCallbackAppendsOneRuleEntryPerRule) {
  const char *rules = "rule Third { condition: true }\n"
                      "private rule Hidden { condition: true }\n"
                      "rule First { meta: a = 1 condition: true }\n"
                      "rule Second { condition: true }";
  EXPECT_EQ(ReportAfterScan(rules, ReportingMatchCallback),
            "Rule: Third\n---\nRule: First\n---\nRule: Second");
  // The console callback leaves the report empty.
  EXPECT_EQ(ReportAfterScan(rules, ConsoleMatchCallback), "");
}

// With a section open, the Rule entry becomes an item of that section instead of a separate
// document.
TEST(MatchCallbackTest, RuleEntryLandsInTheOpenSection) {
  ResetReport();
  ReportBeginSection("ScanedProcess");
  ScopedRuleSet set("rule Demo { condition: true }", ReportingMatchCallback);
  ASSERT_EQ(set.loadResult(), 0);
  std::string console;
  EXPECT_TRUE(set.Scan("x", &console));
  EXPECT_EQ(console, "Match Rule: Demo\n");
  ReportEndSection();
  EXPECT_STREQ(ReportEmitter.c_str(), "ScanedProcess:\n  - Rule: Demo");
  ResetReport();
}

// yarac's output is loaded as it is, with the rules it holds; a compiled
// file of another libyara is refused with a message, not compiled as text.
TEST(LoadRuleSetTest, CompiledRulesLoad) {
  // The test calls libyara directly to produce a compiled file, so it initializes the library
  // itself; yr_finalize at the end balances this.
  ASSERT_EQ(yr_initialize(), ERROR_SUCCESS);
  YR_COMPILER *compiler = nullptr;
  ASSERT_EQ(yr_compiler_create(&compiler), ERROR_SUCCESS);
  ASSERT_EQ(yr_compiler_add_string(compiler,
                                   "rule Compiled { strings: $a = \"c0mp1led\" "
                                   "condition: $a }",
                                   nullptr),
            0);
  YR_RULES *rules = nullptr;
  ASSERT_EQ(yr_compiler_get_rules(compiler, &rules), ERROR_SUCCESS);
  std::string path = TempPath("compiled.yarc");
  ASSERT_EQ(yr_rules_save(rules, path.c_str()), ERROR_SUCCESS);
  yr_rules_destroy(rules);
  yr_compiler_destroy(compiler);

  RuleSet ruleSet;
  // A compiled file is loaded without compiling anything, so no compiler is left in the RuleSet.
  ASSERT_EQ(LoadRuleSet(path.c_str(), ruleSet, ConsoleMatchCallback), 0);
  EXPECT_EQ(ruleSet.compiler, nullptr);
  std::string data = "xx c0mp1led xx";
  // MatchFlag is a global set by the callback, so it is cleared first and the assertion then
  // reflects only this scan.
  MatchFlag = false;
  // The scan goes straight to the scanner; the printed line comes from the callback that
  // LoadRuleSet installed.
  std::string console = CaptureStdout([&] {
    yr_scanner_scan_mem(ruleSet.scanner,
                        reinterpret_cast<const uint8_t *>(data.data()),
                        data.size());
  });
  EXPECT_TRUE(MatchFlag);
  EXPECT_EQ(console, "Match Rule: Compiled\n");
  // The test frees the scanner and rules itself.
  yr_scanner_destroy(ruleSet.scanner);
  yr_rules_destroy(ruleSet.rules);

  // Damaged after the header: refused, with libyara's reason.
  FILE *file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Overwrites the saved file with a short header followed by bytes that are not valid compiled
  // rules.
  std::fputs("YARA\x7f\x01garbage", file);
  std::fclose(file);
  RuleSet damaged;
  // Any nonzero result counts as a refusal here, but exactly one message must be recorded and it
  // must name the failed load.
  EXPECT_NE(LoadRuleSet(path.c_str(), damaged, ConsoleMatchCallback), 0);
  ASSERT_EQ(damaged.messages.size(), 1u);
  EXPECT_NE(damaged.messages[0].find("compiled rules not loaded"),
            std::string::npos);
  // Removes the temporary file before libyara is shut down.
  std::remove(path.c_str());
  yr_finalize();
}
