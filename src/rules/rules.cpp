// Loading rule files and reporting their matches.
#include "rules/rules.h"

#include "app/console.h"
#include "platform/platform.h"
#include "report/report.h"

#include <cinttypes>
#include <cstdio>
#include <string>

RuleSet FileRules;
RuleSet RegistryRules;
RuleSet ProcessRules;
bool MatchFlag = false;

int LoadRuleSet(const char *path, RuleSet &ruleSet, YR_CALLBACK_FUNC callback) {
  int result = yr_compiler_create(&ruleSet.compiler);
  if (result != ERROR_SUCCESS) {
    ruleSet.compiler = nullptr;
    return result;
  }
  FILE *file = nullptr;
  if (fopen_s(&file, path, "r") != 0 || file == nullptr)
    return -1;
  int errors = yr_compiler_add_file(ruleSet.compiler, file, nullptr, nullptr);
  fclose(file);
  if (errors > 0)
    return -1;
  YR_RULES *rules = nullptr;
  if (yr_compiler_get_rules(ruleSet.compiler, &rules) != ERROR_SUCCESS)
    return -1;
  YR_SCANNER *scanner = nullptr;
  if (yr_scanner_create(rules, &scanner) != ERROR_SUCCESS) {
    yr_rules_destroy(rules);
    return -1;
  }
  yr_scanner_set_callback(scanner, callback, nullptr);
  ruleSet.rules = rules;
  ruleSet.scanner = scanner;
  return 0;
}

// Integer and boolean metadata have no text; they print as their value.
static std::string MetaText(const YR_META *meta) {
  switch (meta->type) {
  case META_TYPE_STRING:
    return meta->string != nullptr ? meta->string : "";
  case META_TYPE_BOOLEAN:
    return meta->integer ? "true" : "false";
  default: {
    char number[32];
    std::snprintf(number, sizeof number, "%" PRId64,
                  static_cast<int64_t>(meta->integer));
    return number;
  }
  }
}

static void PrintRuleMatch(const YR_RULE *rule) {
  ConsolePrintA("Match Rule: %s\n", rule->identifier);
  const YR_META *meta = rule->metas;
  if (meta == nullptr)
    return;
  for (;; meta++) {
    ConsolePrintA("  %s: %s\n", meta->identifier, MetaText(meta).c_str());
    if (meta->flags & META_FLAGS_LAST_IN_RULE)
      break;
  }
}

int ConsoleMatchCallback(YR_SCAN_CONTEXT *, int message, void *data, void *) {
  if (message != CALLBACK_MSG_RULE_MATCHING)
    return CALLBACK_CONTINUE;
  PrintRuleMatch(static_cast<const YR_RULE *>(data));
  MatchFlag = true;
  return CALLBACK_CONTINUE;
}

int ReportingMatchCallback(YR_SCAN_CONTEXT *, int message, void *data,
                           void *) {
  if (message != CALLBACK_MSG_RULE_MATCHING)
    return CALLBACK_CONTINUE;
  const auto *rule = static_cast<const YR_RULE *>(data);
  ReportNarrowEntry("Rule", std::string(rule->identifier));
  PrintRuleMatch(rule);
  MatchFlag = true;
  return CALLBACK_CONTINUE;
}

int CollectingMatchCallback(YR_SCAN_CONTEXT *, int message, void *data,
                            void *userData) {
  if (message == CALLBACK_MSG_RULE_MATCHING)
    static_cast<CollectedMatches *>(userData)->push_back(
        static_cast<const YR_RULE *>(data));
  return CALLBACK_CONTINUE;
}

void ReplayRuleMatches(const CollectedMatches &matches) {
  for (const YR_RULE *rule : matches) {
    ReportNarrowEntry("Rule", std::string(rule->identifier));
    PrintRuleMatch(rule);
    MatchFlag = true;
  }
}

static void DestroyCompiler(RuleSet &ruleSet) {
  if (ruleSet.compiler != nullptr)
    yr_compiler_destroy(ruleSet.compiler);
  ruleSet.compiler = nullptr;
}

static void DestroyScanner(RuleSet &ruleSet) {
  if (ruleSet.scanner != nullptr)
    yr_scanner_destroy(ruleSet.scanner);
  if (ruleSet.rules != nullptr)
    yr_rules_destroy(ruleSet.rules);
  ruleSet.scanner = nullptr;
  ruleSet.rules = nullptr;
}

void DestroyRuleSets(bool fileLoaded, bool registryLoaded, bool processLoaded) {
  DestroyCompiler(FileRules);
  DestroyCompiler(ProcessRules);
  DestroyCompiler(RegistryRules);
  if (fileLoaded)
    DestroyScanner(FileRules);
  if (registryLoaded)
    DestroyScanner(RegistryRules);
  if (processLoaded)
    DestroyScanner(ProcessRules);
}
