// Rule sets compiled from the three rule files, and the match callbacks
// through which libyara tells a scan which rules matched.
//
// A new scan detects in the collecting form: its worker scans with
// CollectingMatchCallback into its own CollectedMatches, and its turn on the
// run's thread calls ReplayRuleMatches and reads MatchFlag, as the file and
// process scans do; MatchFlag read right after a scan of its own is only for
// the one-object scans of the run's thread (the service scan and its image
// checks).
#pragma once

#include "platform/platform.h"

#include <string>
#include <vector>
#include <yara.h>

struct RuleSet {
  YR_COMPILER *compiler = nullptr; // kept from creation until teardown
  YR_RULES *rules = nullptr;       // set with the scanner, released after it
  YR_SCANNER *scanner = nullptr;   // set only by a load that succeeds
  // The compiler's errors and warnings of the last load, one line each
  // ("FILE(LINE): error: MESSAGE"), for the operator to see why it failed.
  std::vector<std::string> messages;
};

extern RuleSet FileRules;
extern RuleSet RegistryRules;
extern RuleSet ProcessRules;

// Raised by the callbacks for every matching rule. A scan clears it right
// before its libyara call and reads it right after.
extern bool MatchFlag;

// Compiles a rule file into a rule set with a scanner that reports through
// the callback; a file of compiled rules (yarac's output) is loaded as it
// is. An include is looked for beside the file that includes it first, then
// below the working directory. Returns 0 when loaded; libyara's code when the
// compiler cannot be created; -1 for any later failure, which leaves the
// compiler in place.
int LoadRuleSet(const char *path, RuleSet &ruleSet, YR_CALLBACK_FUNC callback);

// The external variables that public rule sets for this work use
// (filename, filepath, extension, filetype, owner), set for one file on the
// scanner that is about to scan it. file, when valid, is an open handle on
// it whose first bytes tell its type and whose owner is owner's value
// ("DOMAIN\name", or "name" for an account without a domain, as on POSIX).
// The value of each is neutral (empty) where it is not known.
void SetFileVariables(YR_SCANNER *scanner, const WString &path,
                      HANDLE file = INVALID_HANDLE_VALUE);

// Prints each matching rule with its metadata and raises MatchFlag.
int ConsoleMatchCallback(YR_SCAN_CONTEXT *context, int message, void *data,
                         void *userData);
// As ConsoleMatchCallback, after appending a Rule entry to the report.
int ReportingMatchCallback(YR_SCAN_CONTEXT *context, int message, void *data,
                           void *userData);

// The rules that matched during a scan made ahead of its turn, in the
// order libyara gave them.
typedef std::vector<const YR_RULE *> CollectedMatches;

// Collects each matching rule into the CollectedMatches that userData
// points at; prints and records nothing, so that it may run on any thread.
int CollectingMatchCallback(YR_SCAN_CONTEXT *context, int message, void *data,
                            void *userData);
// Does for each collected rule, in order, what ReportingMatchCallback does
// during a scan: the Rule entry, the console lines, MatchFlag.
void ReplayRuleMatches(const CollectedMatches &matches);

// Whether ExcludeRules names the rule: its matches are shown ("[*]Match of
// an excluded rule, not acted on: NAME") and noted for the record by every
// callback above, and make no detection.
bool IsExcludedRule(const char *identifier);
// The names of ExcludeRules that no loaded rule set has, in their order.
std::vector<std::string> UnknownExcludedRules();

// Releases the rule sets in the fixed teardown order: compilers, then the
// scanners of the loaded sets and their rules.
void DestroyRuleSets(bool fileLoaded, bool registryLoaded, bool processLoaded);
