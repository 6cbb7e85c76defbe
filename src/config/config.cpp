// Reading config.yml into the process-wide lists and flags.
#include "config/config.h"

#include "console/console.h"
#include "config/exclusions.h"

#include <yaml-cpp/depthguard.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

bool isDeleteFile = false;
bool isTerminateProcess = false;
unsigned ScanThreads = 1;

// More threads than this are never started, however many are configured
// or present.
bool isDeleteService = true;
unsigned long MaxRemovals = 0;
bool isScanAutostarts = false;
bool isDeleteAutostart = true;
unsigned MaxRunTime = 0;
unsigned ScanTimeout = 0;
unsigned long long MaxFileSize = DefaultMaxFileSize;
bool isMaxFileSizeSet = false;
ConfigList ExcludePaths;
std::vector<std::string> ExcludeRules;
unsigned ProgressInterval = ProgressIntervalUnset;

// The key being read when a read fails, for the line that names the place.
static const char *KeyInReading = nullptr;

static const char *const ConfigFileName = "config.yml";

// Longest working directory read for the exclusions, in UTF-16 units.
static const size_t PathLimitOfConfig = 65534;

// Fills a list from a sequence of scalars, each new item ahead of the others.
// An item with a NUL in it (written "\0" in double quotes) is refused: the
// path or fragment would end at the NUL and mean another one.
static void ReadList(const char *key, ConfigList &list) {
  KeyInReading = key;
  std::vector<std::string> items =
      ConfigRoot[key].as<std::vector<std::string>>();
  for (size_t i = 0; i < items.size(); i++) {
    if (items[i].find('\0') == std::string::npos)
      continue;
    const YAML::Node &root = ConfigRoot;
    YAML::Mark mark = root[key][i].Mark();
    throw YAML::Exception(mark, std::string(key) + " item " +
                                    std::to_string(i + 1) + " (line " +
                                    std::to_string(mark.line + 1) +
                                    ") holds a NUL character, which no path "
                                    "can hold");
  }
  for (const std::string &item : items)
    list.push_front(AnsiToWide(item));
}

// YAML::LoadFile would open a FIFO or device named config.yml and wait on it
// forever; the platform's fopen_s opens regular files only, so the text is
// read through it and parsed from memory, failing as LoadFile would.
static YAML::Node LoadConfigFile() {
  FILE *file = nullptr;
  if (fopen_s(&file, ConfigFileName, "rb") != 0 || file == nullptr)
    throw YAML::BadFile(ConfigFileName);
  std::string text;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
    text.append(chunk, n);
  bool failed = ferror(file) != 0;
  fclose(file);
  if (failed)
    throw YAML::BadFile(ConfigFileName);
  return ParseConfigText(text);
}

YAML::Node ParseConfigText(const std::string &text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::DeepRecursion &error) {
    // yaml-cpp says only "bad file" for it.
    throw YAML::Exception(error.mark,
                          "lists or mappings nested " +
                              std::to_string(error.depth()) +
                              " levels deep, deeper than config.yml may "
                              "nest them (line " +
                              std::to_string(error.mark.line + 1) + ")");
  }
}

// The optional ScanThreads: a positive integer written in decimal digits,
// anything else a configuration error like those of the four keys.
static unsigned ReadScanThreads() {
  KeyInReading = "ScanThreads";
  const YAML::Node &root = ConfigRoot;
  const YAML::Node value = root["ScanThreads"];
  if (!value.IsDefined()) {
    unsigned present = std::thread::hardware_concurrency();
    return present == 0               ? 1
           : present > MaxScanThreads ? MaxScanThreads
                                      : present;
  }
  const std::string text = value.IsScalar() ? value.Scalar() : std::string();
  unsigned long count = 0;
  bool digits = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    if (count <= MaxScanThreads)
      count = count * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || count == 0 || value.Tag() == "!!str" || value.Tag() == "!")
    throw YAML::Exception(value.Mark(),
                          "ScanThreads must be a positive whole number");
  return count > MaxScanThreads ? MaxScanThreads : static_cast<unsigned>(count);
}

// An optional whole number of the given key, written in decimal digits
// (unquoted), from least to most; absent, *value stays as it is. Anything
// else, a number out of range included, is a configuration error that says
// what the key takes.
static void ReadWholeNumber(const char *key, unsigned long long least,
                            unsigned long long most, const char *unit,
                            unsigned long long *value) {
  KeyInReading = key;
  const YAML::Node &root = ConfigRoot;
  if (!root.IsMap())
    return;
  const YAML::Node node = root[key];
  if (!node.IsDefined())
    return;
  const std::string text = node.IsScalar() ? node.Scalar() : std::string();
  bool valid = !text.empty() && node.Tag() != "!!str" && node.Tag() != "!";
  unsigned long long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || number > most) {
      valid = false;
      break;
    }
    number = number * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (!valid || number < least || number > most)
    throw YAML::Exception(node.Mark(),
                          std::string(key) + " must be a whole number of " +
                              unit + " from " + std::to_string(least) + " to " +
                              std::to_string(most));
  *value = number;
}

// Longest ScanTimeout and ProgressInterval: a day. Largest MaxFileSize:
// 1 TiB, far beyond what a scan maps.
static const unsigned long long SecondsLimit = 86400;
static const unsigned long long FileSizeCeiling = 1ull << 40;

// The optional keys that bound a long run and say what it passes by.
static void ReadRunBounds() {
  unsigned long long number = 0;
  ReadWholeNumber("ScanTimeout", 1, SecondsLimit, "seconds", &number);
  ScanTimeout = static_cast<unsigned>(number);
  number = DefaultMaxFileSize;
  ReadWholeNumber("MaxFileSize", 1, FileSizeCeiling, "bytes", &number);
  MaxFileSize = number;
  const YAML::Node &root = ConfigRoot;
  isMaxFileSizeSet = root.IsMap() && root["MaxFileSize"].IsDefined();
  number = ProgressIntervalUnset;
  ReadWholeNumber("ProgressInterval", 0, SecondsLimit, "seconds", &number);
  ProgressInterval = static_cast<unsigned>(number);

  if (root.IsMap() && root["ExcludePaths"].IsDefined()) {
    KeyInReading = "ExcludePaths";
    for (const std::string &item :
         root["ExcludePaths"].as<std::vector<std::string>>())
      ExcludePaths.push_back(AnsiToWide(item));
  }
  if (root.IsMap() && root["ExcludeRules"].IsDefined()) {
    KeyInReading = "ExcludeRules";
    ExcludeRules = root["ExcludeRules"].as<std::vector<std::string>>();
  }
  std::vector<WCHAR> directory(PathLimitOfConfig + 1);
  DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(directory.size()),
                                      directory.data());
  WString workingDirectory = length > 0 && length < directory.size()
                                 ? WString(directory.data(), length)
                                 : WString();
  std::string fault;
  KeyInReading = "ExcludePaths";
  if (!SetExcludePaths(ExcludePaths, ScanPaths, workingDirectory, &fault))
    throw YAML::Exception(root["ExcludePaths"].Mark(), fault);
  KeyInReading = nullptr;
}

// Says where in config.yml a read failed, on a line of its own after the
// error: the key being read, and the line and column when the YAML library
// knows them (it counts from 0; people count from 1).
static void PrintFaultPlace(const YAML::Exception &error) {
  bool marked = !error.mark.is_null();
  if (!marked && KeyInReading == nullptr)
    return;
  std::string place = "[!]The fault in config.yml:";
  if (KeyInReading != nullptr)
    place += std::string(" key ") + KeyInReading;
  const YAML::Node &root = ConfigRoot;
  if (KeyInReading != nullptr && !marked &&
      (!root.IsMap() || !root[KeyInReading].IsDefined()))
    place += " is missing";
  if (marked)
    place += std::string(KeyInReading != nullptr ? "," : "") + " line " +
             std::to_string(error.mark.line + 1) + ", column " +
             std::to_string(error.mark.column + 1);
  ConsolePrintA("%s\n", place.c_str());
}

// Longest MaxRunTime: a week.
static const unsigned long long MaxRunTimeLimit = 7 * 86400;

// The optional MaxRunTime: a whole number of seconds from 1 to a week; 0,
// no budget, when it is absent.
static unsigned ReadMaxRunTime() {
  unsigned long long seconds = 0;
  ReadWholeNumber("MaxRunTime", 1, MaxRunTimeLimit, "seconds", &seconds);
  return static_cast<unsigned>(seconds);
}

// The optional MaxRemovals: a positive whole number in decimal digits;
// absent, no cap (0). A count beyond what the counter holds is no cap either.
static unsigned long ReadMaxRemovals() {
  const YAML::Node &root = ConfigRoot;
  if (!root.IsMap())
    return 0;
  const YAML::Node value = root["MaxRemovals"];
  if (!value.IsDefined())
    return 0;
  const std::string text = value.IsScalar() ? value.Scalar() : std::string();
  unsigned long long count = 0;
  bool digits = !text.empty() && text.size() <= 18;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    count = count * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (!digits || count == 0 || value.Tag() == "!!str" || value.Tag() == "!")
    throw YAML::Exception(value.Mark(),
                          "MaxRemovals must be a positive whole number");
  return count > 0xFFFFFFFFull ? 0 : static_cast<unsigned long>(count);
}

static bool HoldsControlCharacter(const WString &item) {
  for (WCHAR unit : item) {
    if (unit < 0x20 || unit == 0x7F)
      return true;
  }
  return false;
}

// Items that load but cannot mean what they look like: a control character
// is most often "\t" or "\n" written in double quotes, where YAML reads the
// escape ("C:\temp" is C:, a tab, emp); and the walk joins the names below a
// scan path with "/", so a "\" in a SpecialFiles fragment can match only in
// the configured part of a path.
static void WarnAboutTraps() {
  for (const WString &item : SpecialFiles) {
    if (HoldsControlCharacter(item))
      ConsolePrintW(TEXT("[!]Special Rule holds a control character (an escape "
                         "in double quotes?):%s\n"),
                    item.c_str());
    if (item.find(WCHAR('\\')) != WString::npos)
      ConsolePrintW(
          TEXT("[!]Special Rule holds \\, which matches only within a "
               "ScanPath as written (names below it are joined with "
               "/):%s\n"),
          item.c_str());
  }
  for (const WString &item : ScanPaths) {
    if (HoldsControlCharacter(item))
      ConsolePrintW(TEXT("[!]ScanPath holds a control character (an escape in "
                         "double quotes?):%s\n"),
                    item.c_str());
  }
}

void ReadConfigValues() {
  ReadList("SpecialFiles", SpecialFiles);
  for (const WString &entry : SpecialFiles)
    ConsolePrintW(TEXT("[*]Loaded Special Rules:%s\n"), entry.c_str());
  ReadList("ScanPaths", ScanPaths);
  for (const WString &entry : ScanPaths)
    ConsolePrintW(TEXT("[*]Loaded ScanPath :%s\n"), entry.c_str());
  KeyInReading = "DeleteFile";
  isDeleteFile = ConfigRoot["DeleteFile"].as<bool>();
  KeyInReading = "TerminateProcess";
  isTerminateProcess = ConfigRoot["TerminateProcess"].as<bool>();
  ScanThreads = ReadScanThreads();
  MaxRunTime = ReadMaxRunTime();
  const YAML::Node &root = ConfigRoot;
  KeyInReading = "DeleteService";
  if (root.IsMap() && root["DeleteService"])
    isDeleteService = root["DeleteService"].as<bool>();
  KeyInReading = "ScanAutostarts";
  MaxRemovals = ReadMaxRemovals();
  if (root.IsMap() && root["ScanAutostarts"])
    isScanAutostarts = root["ScanAutostarts"].as<bool>();
  KeyInReading = "DeleteAutostart";
  if (root.IsMap() && root["DeleteAutostart"])
    isDeleteAutostart = root["DeleteAutostart"].as<bool>();
  ReadRunBounds();
  for (const WString &entry : ExcludePaths)
    ConsolePrintW(TEXT("[*]Loaded ExcludePath :%s\n"), entry.c_str());
  for (const std::string &rule : ExcludeRules)
    ConsolePrintA("[*]Loaded ExcludeRule :%s\n", ConsoleVisible(rule).c_str());
}

void LoadConfig(bool pauseOnError) {
  try {
    KeyInReading = nullptr;
    ConfigRoot = LoadConfigFile();
    ReadConfigValues();
  } catch (const YAML::Exception &error) {
    ConsolePrintA("[!]error:%s\n", error.msg.c_str());
    PrintFaultPlace(error);
    ConsolePrintA("[!]Load config Failed.Check Instruction and config.yml\n");
    if (pauseOnError) {
      ConsolePrintA("Press Enter to exit...\n");
      fflush(stdout); // the prompt must arrive before the read, on a pipe too
      getchar();
    }
    exit(1);
  }
  if (ConfigRoot.IsNull())
    ConsolePrintW(
        TEXT("[!]Read config failed!Malware might not be cleaned...\n"));
  else
    ConsolePrintW(TEXT("[*]Read config success!\n"));
  WarnAboutTraps();
}

void TurnRemovalsOff() {
  isDeleteFile = false;
  isTerminateProcess = false;
  isDeleteService = false;
  isDeleteAutostart = false;
}
