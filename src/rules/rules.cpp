// Loading rule files and reporting their matches.
#include "rules/rules.h"

#include "console/console.h"
#include "config/config.h"
#include "platform/platform.h"
#include "report/report.h"

#include "record/record.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

RuleSet FileRules;
RuleSet RegistryRules;
RuleSet ProcessRules;
bool MatchFlag = false;

// The compiler's messages of the load in progress go to its rule set.
static void CollectCompilerMessage(int level, const char *fileName, int line,
                                   const YR_RULE *, const char *message,
                                   void *userData) {
  auto *ruleSet = static_cast<RuleSet *>(userData);
  std::string text = fileName != nullptr ? fileName : "";
  text += "(" + std::to_string(line) + "): ";
  text += level == YARA_ERROR_LEVEL_ERROR ? "error: " : "warning: ";
  text += message != nullptr ? message : "";
  ruleSet->messages.push_back(text);
}

// Where each include that the compiler asked for was found, by the name it
// was asked for: an include inside an included file is then looked for
// beside that file.
static std::map<std::string, std::string> IncludedFiles;

static bool IsAbsolute(const std::string &path) {
  return !path.empty() && (path[0] == '/' || path[0] == '\\' ||
                           (path.size() > 1 && path[1] == ':'));
}

// The whole of a file read through the layer's fopen_s, which opens only
// regular files; false when it cannot be read.
static bool ReadWholeFile(const std::string &path, std::string *text) {
  FILE *file = nullptr;
  if (fopen_s(&file, path.c_str(), "rb") != 0 || file == nullptr)
    return false;
  text->clear();
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
    text->append(chunk, n);
  bool failed = ferror(file) != 0;
  fclose(file);
  return !failed;
}

// yara resolves an include against the folder of the file that holds it;
// rule sets written for drel's first releases name theirs from the working
// directory. The folder of the including file is tried first, then the name
// as written.
static const char *ResolveInclude(const char *includeName,
                                  const char *callingFileName, const char *,
                                  void *) {
  std::string name = includeName;
  std::vector<std::string> candidates;
  if (!IsAbsolute(name) && callingFileName != nullptr) {
    std::string calling = callingFileName;
    auto found = IncludedFiles.find(calling);
    if (found != IncludedFiles.end())
      calling = found->second;
    size_t slash = calling.find_last_of("/\\");
    if (slash != std::string::npos)
      candidates.push_back(calling.substr(0, slash + 1) + name);
  }
  candidates.push_back(name);
  std::string text;
  for (const std::string &candidate : candidates) {
    if (!ReadWholeFile(candidate, &text))
      continue;
    IncludedFiles[name] = candidate;
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr)
      return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    return copy;
  }
  return nullptr;
}

static void FreeInclude(const char *text, void *) {
  std::free(const_cast<char *>(text));
}

static const char *const FileVariables[] = {"filename", "filepath", "extension",
                                            "filetype", "owner"};

// yarac's output begins with these four bytes.
static bool HoldsCompiledRules(const char *path) {
  FILE *file = nullptr;
  if (fopen_s(&file, path, "rb") != 0 || file == nullptr)
    return false;
  char magic[4] = {0};
  size_t n = fread(magic, 1, sizeof magic, file);
  fclose(file);
  return n == 4 && std::memcmp(magic, "YARA", 4) == 0;
}

static size_t ReadRulesStream(void *buffer, size_t size, size_t count,
                              void *userData) {
  return fread(buffer, size, count, static_cast<FILE *>(userData));
}

// Loads compiled rules through the layer's fopen_s (regular files only).
static int LoadCompiledRules(const char *path, YR_RULES **rules) {
  FILE *file = nullptr;
  if (fopen_s(&file, path, "rb") != 0 || file == nullptr)
    return ERROR_COULD_NOT_OPEN_FILE;
  YR_STREAM stream;
  stream.user_data = file;
  stream.read = ReadRulesStream;
  stream.write = nullptr;
  int result = yr_rules_load_stream(&stream, rules);
  fclose(file);
  return result;
}

static int CompileRules(const char *path, RuleSet &ruleSet, YR_RULES **rules) {
  int result = yr_compiler_create(&ruleSet.compiler);
  if (result != ERROR_SUCCESS) {
    ruleSet.compiler = nullptr;
    return result;
  }
  yr_compiler_set_callback(ruleSet.compiler, CollectCompilerMessage, &ruleSet);
  yr_compiler_set_include_callback(ruleSet.compiler, ResolveInclude,
                                   FreeInclude, nullptr);
  for (const char *name : FileVariables)
    yr_compiler_define_string_variable(ruleSet.compiler, name, "");
  FILE *file = nullptr;
  if (fopen_s(&file, path, "r") != 0 || file == nullptr)
    return -1;
  int errors = yr_compiler_add_file(ruleSet.compiler, file, nullptr, path);
  fclose(file);
  if (errors > 0)
    return -1;
  if (yr_compiler_get_rules(ruleSet.compiler, rules) != ERROR_SUCCESS)
    return -1;
  return 0;
}

int LoadRuleSet(const char *path, RuleSet &ruleSet, YR_CALLBACK_FUNC callback) {
  ruleSet.messages.clear();
  YR_RULES *rules = nullptr;
  if (HoldsCompiledRules(path)) {
    int result = LoadCompiledRules(path, &rules);
    if (result != ERROR_SUCCESS) {
      ruleSet.messages.push_back(std::string(path) +
                                 ": compiled rules not loaded, libyara error " +
                                 std::to_string(result));
      return -1;
    }
  } else {
    int result = CompileRules(path, ruleSet, &rules);
    if (result != 0)
      return result;
  }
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

// The type that a file's first bytes tell, in the words of the scanners whose
// rule sets test filetype; empty when none fits.
static const char *FileTypeOf(const unsigned char *head, DWORD size) {
  static const struct {
    const char *magic;
    DWORD length;
    const char *type;
  } Types[] = {{"MZ", 2, "EXE"},
               {"\x7f"
                "ELF",
                4, "ELF"},
               {"PK\x03\x04", 4, "ZIP"},
               {"Rar!", 4, "RAR"},
               {"7z\xbc\xaf", 4, "7Z"},
               {"%PDF", 4, "PDF"},
               {"\xd0\xcf\x11\xe0", 4, "OLE"},
               {"\x1f\x8b", 2, "GZIP"},
               {"\xca\xfe\xba\xbe", 4, "JAVA"},
               {"#!", 2, "SCRIPT"}};
  for (const auto &type : Types) {
    if (size >= type.length && std::memcmp(head, type.magic, type.length) == 0)
      return type.type;
  }
  return "";
}

static std::string Utf8Of(const WString &text) {
  if (text.empty())
    return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0)
    return std::string();
  std::string bytes(static_cast<size_t>(size), 0);
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      &bytes[0], size, nullptr, nullptr);
  return bytes;
}

// The account that owns an open file: "DOMAIN\name", or "name" for an
// account without a domain; empty when it cannot be told.
static std::string OwnerOf(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE)
    return std::string();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                      nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::string();
  std::vector<WCHAR> name(256), domain(256);
  DWORD nameSize = static_cast<DWORD>(name.size());
  DWORD domainSize = static_cast<DWORD>(domain.size());
  SID_NAME_USE use;
  BOOL named = LookupAccountSidW(nullptr, owner, name.data(), &nameSize,
                                 domain.data(), &domainSize, &use);
  if (!named && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // The sizes needed, terminators included.
    name.resize(nameSize);
    domain.resize(domainSize);
    named = LookupAccountSidW(nullptr, owner, name.data(), &nameSize,
                              domain.data(), &domainSize, &use);
  }
  LocalFree(descriptor);
  if (!named)
    return std::string();
  WString account(name.data(), nameSize);
  if (domainSize > 0)
    account = WString(domain.data(), domainSize) + WCHAR('\\') + account;
  return Utf8Of(account);
}

void SetFileVariables(YR_SCANNER *scanner, const WString &path, HANDLE file) {
  size_t slash = path.find_last_of(TEXT("/\\"));
  WString name = slash == WString::npos ? path : path.substr(slash + 1);
  // Public rule sets test folders in the Windows form ("\\AppData\\"); the
  // walk joins with "/", so the folder is given with "\\" throughout, the
  // same on both builds.
  WString folder = slash == WString::npos ? WString() : path.substr(0, slash);
  std::replace(folder.begin(), folder.end(), WCHAR('/'), WCHAR('\\'));
  size_t dot = name.find_last_of(WCHAR('.'));
  std::string extension = dot == WString::npos || dot == 0
                              ? std::string()
                              : Utf8Of(name.substr(dot));
  for (char &c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned char head[8] = {0};
  DWORD got = 0;
  if (file != INVALID_HANDLE_VALUE) {
    if (!ReadFile(file, head, sizeof head, &got, nullptr))
      got = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  }
  // Rules compiled elsewhere may not define every variable; a refusal only
  // means the rule set does not use it.
  yr_scanner_define_string_variable(scanner, "filename", Utf8Of(name).c_str());
  yr_scanner_define_string_variable(scanner, "filepath",
                                    Utf8Of(folder).c_str());
  yr_scanner_define_string_variable(scanner, "extension", extension.c_str());
  yr_scanner_define_string_variable(scanner, "filetype", FileTypeOf(head, got));
  yr_scanner_define_string_variable(scanner, "owner", OwnerOf(file).c_str());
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

bool IsExcludedRule(const char *identifier) {
  for (const std::string &name : ExcludeRules) {
    if (name == identifier)
      return true;
  }
  return false;
}

// A match of a rule that ExcludeRules names: shown and noted for the record,
// and nothing else; it raises no MatchFlag and adds nothing to the report.
static bool TakeExcludedMatch(const YR_RULE *rule) {
  if (ExcludeRules.empty() || !IsExcludedRule(rule->identifier))
    return false;
  ConsolePrintA("[*]Match of an excluded rule, not acted on: %s\n",
                rule->identifier);
  NoteExcludedRule(rule->identifier);
  return true;
}

int ConsoleMatchCallback(YR_SCAN_CONTEXT *, int message, void *data, void *) {
  if (message != CALLBACK_MSG_RULE_MATCHING)
    return CALLBACK_CONTINUE;
  if (TakeExcludedMatch(static_cast<const YR_RULE *>(data)))
    return CALLBACK_CONTINUE;
  PrintRuleMatch(static_cast<const YR_RULE *>(data));
  NoteMatchedRule(static_cast<const YR_RULE *>(data)->identifier);
  MatchFlag = true;
  return CALLBACK_CONTINUE;
}

int ReportingMatchCallback(YR_SCAN_CONTEXT *, int message, void *data, void *) {
  if (message != CALLBACK_MSG_RULE_MATCHING)
    return CALLBACK_CONTINUE;
  const auto *rule = static_cast<const YR_RULE *>(data);
  if (TakeExcludedMatch(rule))
    return CALLBACK_CONTINUE;
  ReportNarrowEntry("Rule", std::string(rule->identifier));
  PrintRuleMatch(rule);
  NoteMatchedRule(rule->identifier);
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
    if (TakeExcludedMatch(rule))
      continue;
    ReportNarrowEntry("Rule", std::string(rule->identifier));
    PrintRuleMatch(rule);
    NoteMatchedRule(rule->identifier);
    MatchFlag = true;
  }
}

std::vector<std::string> UnknownExcludedRules() {
  std::vector<std::string> unknown;
  for (const std::string &name : ExcludeRules) {
    bool found = false;
    for (const RuleSet *set : {&FileRules, &RegistryRules, &ProcessRules}) {
      if (set->rules == nullptr)
        continue;
      const YR_RULE *rule;
      yr_rules_foreach(set->rules, rule) {
        if (name == rule->identifier)
          found = true;
      }
    }
    if (!found)
      unknown.push_back(name);
  }
  return unknown;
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
