// Reading config.yml into the process-wide lists and flags.
#include "config/config.h"

#include "app/console.h"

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
static const unsigned ScanThreadsLimit = 16;
bool isDeleteService = true;
unsigned long MaxRemovals = 0;
bool isScanAutostarts = false;
bool isDeleteAutostart = true;
unsigned MaxRunTime = 0;

static const char *const ConfigFileName = "config.yml";

// Converts one item from the ANSI code page; the item's bytes are taken
// together with their terminator, so the result carries one too, which the
// list does not keep.
static WString ConvertItem(const std::string &item) {
  int count = static_cast<int>(item.size()) + 1;
  int units = MultiByteToWideChar(CP_ACP, 0, item.c_str(), count, nullptr, 0);
  if (units <= 0)
    return WString();
  std::vector<WCHAR> buffer(static_cast<size_t>(units));
  MultiByteToWideChar(CP_ACP, 0, item.c_str(), count, buffer.data(), units);
  return WString(buffer.data());
}

// Fills a list from a sequence of scalars, each new item ahead of the others.
static void ReadList(const char *key, ConfigList &list) {
  std::vector<std::string> items =
      ConfigRoot[key].as<std::vector<std::string>>();
  for (const std::string &item : items)
    list.push_front(ConvertItem(item));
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
  return YAML::Load(text);
}

// The optional ScanThreads: a positive integer written in decimal digits,
// anything else a configuration error like those of the four keys.
static unsigned ReadScanThreads() {
  const YAML::Node &root = ConfigRoot;
  const YAML::Node value = root["ScanThreads"];
  if (!value.IsDefined()) {
    unsigned present = std::thread::hardware_concurrency();
    return present == 0 ? 1 : present > ScanThreadsLimit ? ScanThreadsLimit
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
    if (count <= ScanThreadsLimit)
      count = count * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || count == 0 || value.Tag() == "!!str" || value.Tag() == "!")
    throw YAML::Exception(value.Mark(),
                          "ScanThreads must be a positive whole number");
  return count > ScanThreadsLimit ? ScanThreadsLimit
                                  : static_cast<unsigned>(count);
}

// Longest MaxRunTime: a week.
static const unsigned long MaxRunTimeLimit = 7 * 86400;

// The optional MaxRunTime: a whole number of seconds, written in decimal
// digits, from 1 to a week; anything else a configuration error.
static unsigned ReadMaxRunTime() {
  const YAML::Node &root = ConfigRoot;
  if (!root.IsMap() || !root["MaxRunTime"].IsDefined())
    return 0;
  const YAML::Node value = root["MaxRunTime"];
  const std::string text = value.IsScalar() ? value.Scalar() : std::string();
  bool valid = !text.empty() && value.Tag() != "!!str" && value.Tag() != "!";
  unsigned long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || seconds > MaxRunTimeLimit) {
      valid = false;
      break;
    }
    seconds = seconds * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!valid || seconds == 0 || seconds > MaxRunTimeLimit)
    throw YAML::Exception(value.Mark(), "MaxRunTime must be a whole number of "
                                        "seconds from 1 to 604800");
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
      ConsolePrintW(TEXT("[!]Special Rule holds \\, which matches only within a "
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

void LoadConfig(bool pauseOnError) {
  try {
    ConfigRoot = LoadConfigFile();
    ReadList("SpecialFiles", SpecialFiles);
    for (const WString &entry : SpecialFiles)
      ConsolePrintW(TEXT("[*]Loaded Special Rules:%s\n"), entry.c_str());
    ReadList("ScanPaths", ScanPaths);
    for (const WString &entry : ScanPaths)
      ConsolePrintW(TEXT("[*]Loaded ScanPath :%s\n"), entry.c_str());
    isDeleteFile = ConfigRoot["DeleteFile"].as<bool>();
    isTerminateProcess = ConfigRoot["TerminateProcess"].as<bool>();
    ScanThreads = ReadScanThreads();
    MaxRunTime = ReadMaxRunTime();
    const YAML::Node &root = ConfigRoot;
    if (root.IsMap() && root["DeleteService"])
      isDeleteService = root["DeleteService"].as<bool>();
    MaxRemovals = ReadMaxRemovals();
    if (root.IsMap() && root["ScanAutostarts"])
      isScanAutostarts = root["ScanAutostarts"].as<bool>();
    if (root.IsMap() && root["DeleteAutostart"])
      isDeleteAutostart = root["DeleteAutostart"].as<bool>();
  } catch (const YAML::Exception &error) {
    ConsolePrintA("[!]error:%s\n", error.msg.c_str());
    ConsolePrintA("[!]Load config Failed.Check Instruction and config.yml\n");
    if (pauseOnError) {
      ConsolePrintA("Press Enter to exit...\n");
      fflush(stdout); // the prompt must arrive before the read, on a pipe too
      getchar();
    }
    exit(1);
  }
  if (ConfigRoot.IsNull())
    ConsolePrintW(TEXT("[!]Read config failed!Malware might not be cleaned...\n"));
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
