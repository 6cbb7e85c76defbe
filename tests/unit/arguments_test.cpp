// The command line: the arguments drel knows, their values and the
// combinations it refuses.
#include "test_util.h"

#include "app/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {{"--restore", "key.reg", "--batch"},
       true,
       false,
       true,
       true,
       "key.reg",
       ""},
      {{"--restore", "--output", "D:\\out"},
       true,
       false,
       false,
       true,
       "",
       "D:\\out"},
      {{"--output"}, false, false, false, false, "", ""},
      {{"--output", ""}, false, false, false, false, "", ""},
      {{"--dry-run"}, false, false, false, false, "", ""},
      {{"batch"}, false, false, false, false, "", ""},
      {{"--restore", "--detect-only"}, false, false, false, false, "", ""},
      // A run, a removal or a target to restore; a key backup by its name.
      {{"--restore", "20261217T101010Z-42-0badcafe"},
       true,
       false,
       false,
       true,
       "",
       "",
       "20261217T101010Z-42-0badcafe"},
      {{"--restore", "3"}, true, false, false, true, "", "", "3"},
      {{"--restore", "OLD.REG"}, true, false, false, true, "OLD.REG", ""},
      {{"--restore", "--list"}, true, false, false, true, "", "", "", "", true},
      {{"--list"}, false, false, false, false, "", ""},
      {{"--apply", "plan.jsonl", "--batch", "--any-host"},
       true,
       false,
       true,
       false,
       "",
       "",
       "",
       "plan.jsonl",
       false,
       true},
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
