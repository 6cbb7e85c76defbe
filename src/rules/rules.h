// Rule sets compiled from the three rule files, and the match callbacks
// through which libyara tells a scan which rules matched.
#pragma once

#include <yara.h>

struct RuleSet {
  YR_COMPILER *compiler = nullptr; // kept from creation until teardown
  YR_RULES *rules = nullptr;       // set with the scanner, released after it
  YR_SCANNER *scanner = nullptr;   // set only by a load that succeeds
};

extern RuleSet FileRules;
extern RuleSet RegistryRules;
extern RuleSet ProcessRules;

// Raised by the callbacks for every matching rule. A scan clears it right
// before its libyara call and reads it right after.
extern bool MatchFlag;

// Compiles a rule file into a rule set with a scanner that reports through
// the callback. Returns 0 when loaded; libyara's code when the compiler cannot
// be created; -1 for any later failure, which leaves the compiler in place.
int LoadRuleSet(const char *path, RuleSet &ruleSet, YR_CALLBACK_FUNC callback);

// Prints each matching rule with its metadata and raises MatchFlag.
int ConsoleMatchCallback(YR_SCAN_CONTEXT *context, int message, void *data,
                         void *userData);
// As ConsoleMatchCallback, after appending a Rule entry to the report.
int ReportingMatchCallback(YR_SCAN_CONTEXT *context, int message, void *data,
                           void *userData);

// Releases the rule sets in the fixed teardown order: compilers, then the
// scanners of the loaded sets and their rules.
void DestroyRuleSets(bool fileLoaded, bool registryLoaded, bool processLoaded);
