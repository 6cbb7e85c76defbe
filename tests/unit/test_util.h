// Shared helpers of the unit tests: text in both widths, whole files,
// captured stdout, a scratch directory per test, a fresh report, and rule
// sets compiled from a string.
#pragma once

#include "platform/platform.h"
#include "rules/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

// UTF-8 text as UTF-16, embedded NULs and all.
WString Wide(const std::string &utf8);
// UTF-16 text as UTF-8, for readable failure messages; embedded NULs and
// all. The pointer form reads up to the terminator.
std::string Narrow(const WString &text);
std::string Narrow(const WCHAR *text);

// The bytes of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path &path);
// Makes bytes the whole content of a file.
void WriteWholeFile(const std::filesystem::path &path,
                    const std::string &bytes);

// A fixture with a fresh directory of its own (dir_), removed with all that
// is in it when the test ends, read-only entries included; the current
// directory is put back as it was.
class ScratchDirectoryTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  // The path of name in the test's directory, as the program's wide paths.
  WString PathOf(const std::string &name) const;

  std::filesystem::path dir_;

private:
  std::filesystem::path saved_;
};

// Runs the action with stdout sent to a file and returns what it printed.
std::string CaptureStdout(const std::function<void()> &action);
// The same for standard error.
std::string CaptureStderr(const std::function<void()> &action);

#ifndef _WIN32
// Runs the action while no file may grow past limit bytes, as on a full
// disk: a write beyond it fails (EFBIG) instead of ending the process.
void WithFileSizeLimit(unsigned long long limit,
                       const std::function<void()> &action);
#endif

// Starts ReportEmitter over, empty, as at program start.
void ResetReport();

// A rule set compiled from rule text through LoadRuleSet, released again
// when it goes out of scope.
class ScopedRuleSet {
public:
  ScopedRuleSet(const std::string &ruleText, YR_CALLBACK_FUNC callback);
  ~ScopedRuleSet();
  ScopedRuleSet(const ScopedRuleSet &) = delete;
  ScopedRuleSet &operator=(const ScopedRuleSet &) = delete;

  int loadResult() const { return result_; }
  RuleSet &ruleSet() { return ruleSet_; }
  // Scans a buffer as the scans do: clears MatchFlag, scans, and returns
  // MatchFlag; the console text goes to *console when given.
  bool Scan(const std::string &data, std::string *console = nullptr);

private:
  RuleSet ruleSet_;
  int result_;
};

// Whether this Windows build runs under wine, whose behaviour differs from
// Windows in a few checked details; false on POSIX.
bool UnderWine();

// A path for a scratch file, unique within this test run.
std::string TempPath(const std::string &name);
