// Shared helpers of the unit tests: captured stdout, a fresh report, and rule
// sets compiled from a string.
#pragma once

#include "platform/platform.h"
#include "rules/rules.h"

#include <functional>
#include <string>

// UTF-8 text as UTF-16, embedded NULs and all.
WString Wide(const std::string &utf8);

// Runs the action with stdout sent to a file and returns what it printed.
std::string CaptureStdout(const std::function<void()> &action);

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
