// Reading config.yml into the process-wide lists and flags.
#include "config/config.h"

#include "app/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

bool isDeleteFile = false;
bool isTerminateProcess = false;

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

void LoadConfig() {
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
  } catch (const YAML::Exception &error) {
    ConsolePrintA("[!]error:%s\n", error.msg.c_str());
    ConsolePrintA("[!]Load config Failed.Check Instruction and config.yml\n");
    ConsolePrintA("Press Enter to exit...\n");
    fflush(stdout); // the prompt must arrive before the read, on a pipe too
    getchar();
    exit(1);
  }
  if (ConfigRoot.IsNull())
    ConsolePrintW(TEXT("[!]Read config failed!Malware might not be cleaned...\n"));
  else
    ConsolePrintW(TEXT("[*]Read config success!\n"));
}
