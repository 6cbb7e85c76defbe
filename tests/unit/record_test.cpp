// The run's record: JSON strings written and read back, SHA-256, the command
// line, and rule files holding compiled rules.
#include "test_util.h"

#include "app/arguments.h"
#include "record/json.h"
#include "record/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

TEST(JsonStringTest, EveryUnitComesBack) {
  struct Case {
    const char *name;
    WString text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain", Wide("C:\\Users/x.exe"), "\"C:\\\\Users/x.exe\""},
      {"quote and controls", Wide("a\"b\n\t\x01"), "\"a\\\"b\\n\\t\\u0001\""},
      {"non-ASCII as itself", Wide("\xd0\xb4-\xe2\x82\xac"), "\"\xd0\xb4-\xe2\x82\xac\""},
      {"pair as one character", Wide("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
      {"lone surrogates escaped", WString{0xDC80, 'x', 0xD800}, "\"\\udc80x\\ud800\""},
      {"delete escaped", WString{0x7F}, "\"\\u007f\""},
      {"empty", WString(), "\"\""},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    std::string json = JsonString(row.text);
    EXPECT_EQ(json, row.json);
    JsonObject object;
    ASSERT_TRUE(ParseJsonObject("{\"k\":" + json + ",\"n\":12,\"b\":true,"
                                "\"l\":[1,{\"x\":[]}],\"z\":null}",
                                &object));
    EXPECT_EQ(object["k"].kind, JsonValue::String);
    EXPECT_EQ(object["k"].text, row.text);
    EXPECT_EQ(object["n"].number, 12);
    EXPECT_TRUE(object["b"].boolean);
    EXPECT_EQ(object["l"].kind, JsonValue::Other);
    EXPECT_EQ(object["z"].kind, JsonValue::Null);
  }
}

TEST(JsonStringTest, LinesThatAreNoObjectAreRefused) {
  for (const char *line : {"", "{", "{\"a\":1", "{\"a\":1}x", "[1]",
                           "{\"a\":\"\\q\"}", "{\"a\":\"\xff\"}", "{\"a\" 1}",
                           "{\"a\":\"cut"}) {
    SCOPED_TRACE(line);
    JsonObject object;
    EXPECT_FALSE(ParseJsonObject(line, &object));
  }
}

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string data;
    const char *digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55, 56 and 64 bytes: where the padding needs one block or two.
      {std::string(55, 'x'), nullptr},
      {std::string(56, 'x'), nullptr},
      {std::string(64, 'x'), nullptr},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.data.size());
    Sha256 whole;
    Sha256Begin(whole);
    Sha256Add(whole, row.data.data(), row.data.size());
    std::string digest = Sha256End(whole);
    if (row.digest != nullptr)
      EXPECT_EQ(digest, row.digest);
    // Fed in uneven pieces, the digest is the same.
    Sha256 pieces;
    Sha256Begin(pieces);
    for (size_t at = 0; at < row.data.size(); at += 7)
      Sha256Add(pieces, row.data.data() + at,
                std::min<size_t>(7, row.data.size() - at));
    EXPECT_EQ(Sha256End(pieces), digest);
  }
}

TEST(ParseArgumentsTest, KnownArgumentsAndFaults) {
  struct Case {
    std::vector<std::string> arguments;
    bool parses;
    bool detectOnly, batch, restore;
    const char *restoreFile;
    const char *output;
    const char *restoreWhat = "";
    const char *applyFile = "";
    bool restoreList = false, anyHost = false;
  };
  const std::vector<Case> cases = {
      {{}, true, false, false, false, "", ""},
      {{"--detect-only", "--batch"}, true, true, true, false, "", ""},
      {{"--restore"}, true, false, false, true, "", ""},
      {{"--restore", "key.reg", "--batch"}, true, false, true, true, "key.reg", ""},
      {{"--restore", "--output", "D:\\out"}, true, false, false, true, "", "D:\\out"},
      {{"--output"}, false, false, false, false, "", ""},
      {{"--output", ""}, false, false, false, false, "", ""},
      {{"--dry-run"}, false, false, false, false, "", ""},
      {{"batch"}, false, false, false, false, "", ""},
      {{"--restore", "--detect-only"}, false, false, false, false, "", ""},
      // A run, a removal or a target to restore; a key backup by its name.
      {{"--restore", "20261217T101010Z-42-0badcafe"}, true, false, false, true,
       "", "", "20261217T101010Z-42-0badcafe"},
      {{"--restore", "3"}, true, false, false, true, "", "", "3"},
      {{"--restore", "OLD.REG"}, true, false, false, true, "OLD.REG", ""},
      {{"--restore", "--list"}, true, false, false, true, "", "", "", "", true},
      {{"--list"}, false, false, false, false, "", ""},
      {{"--apply", "plan.jsonl", "--batch", "--any-host"}, true, false, true,
       false, "", "", "", "plan.jsonl", false, true},
      {{"--apply"}, false, false, false, false, "", ""},
      {{"--apply", "--batch"}, false, false, false, false, "", ""},
      {{"--apply", "p", "--restore"}, false, false, false, false, "", ""},
      {{"--apply", "p", "--detect-only"}, false, false, false, false, "", ""},
      {{"--any-host"}, false, false, false, false, "", ""},
  };
  for (const Case &row : cases) {
    std::string line = "(none)";
    for (size_t i = 0; i < row.arguments.size(); i++)
      line = (i == 0 ? "" : line + " ") + row.arguments[i];
    SCOPED_TRACE(line);
    RunOptions options;
    std::string error;
    ASSERT_EQ(ParseArguments(row.arguments, &options, &error), row.parses);
    if (!row.parses) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.detectOnly, row.detectOnly);
    EXPECT_EQ(options.batch, row.batch);
    EXPECT_EQ(options.restore, row.restore);
    EXPECT_EQ(options.restoreFile, Wide(row.restoreFile));
    EXPECT_EQ(options.output, Wide(row.output));
    EXPECT_EQ(options.restoreWhat, Wide(row.restoreWhat));
    EXPECT_EQ(options.applyFile, Wide(row.applyFile));
    EXPECT_EQ(options.restoreList, row.restoreList);
    EXPECT_EQ(options.anyHost, row.anyHost);
  }
}

// yarac's output is loaded as it is, with the rules it holds; a compiled
// file of another libyara is refused with a message, not compiled as text.
TEST(LoadRuleSetTest, CompiledRulesLoad) {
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
  ASSERT_EQ(LoadRuleSet(path.c_str(), ruleSet, ConsoleMatchCallback), 0);
  EXPECT_EQ(ruleSet.compiler, nullptr);
  std::string data = "xx c0mp1led xx";
  MatchFlag = false;
  std::string console = CaptureStdout([&] {
    yr_scanner_scan_mem(ruleSet.scanner,
                        reinterpret_cast<const uint8_t *>(data.data()),
                        data.size());
  });
  EXPECT_TRUE(MatchFlag);
  EXPECT_EQ(console, "Match Rule: Compiled\n");
  yr_scanner_destroy(ruleSet.scanner);
  yr_rules_destroy(ruleSet.rules);

  // Damaged after the header: refused, with libyara's reason.
  FILE *file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("YARA\x7f\x01garbage", file);
  std::fclose(file);
  RuleSet damaged;
  EXPECT_NE(LoadRuleSet(path.c_str(), damaged, ConsoleMatchCallback), 0);
  ASSERT_EQ(damaged.messages.size(), 1u);
  EXPECT_NE(damaged.messages[0].find("compiled rules not loaded"),
            std::string::npos);
  std::remove(path.c_str());
  yr_finalize();
}
