// The command line. Without arguments drel runs as it always has.
#include "app/arguments.h"

#include "app/console.h"

#include <vector>

RunOptions Options;

// An argument in the ANSI code page, as the C runtime hands it over.
static WString Widen(const std::string &text) {
  int count = static_cast<int>(text.size()) + 1;
  int units = MultiByteToWideChar(CP_ACP, 0, text.c_str(), count, nullptr, 0);
  if (units <= 0)
    return WString();
  std::vector<WCHAR> buffer(static_cast<size_t>(units));
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), count, buffer.data(), units);
  return WString(buffer.data());
}

bool ParseArguments(const std::vector<std::string> &arguments,
                    RunOptions *options, std::string *error) {
  RunOptions parsed;
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string &argument = arguments[i];
    bool hasNext = i + 1 < arguments.size();
    if (argument == "--help") {
      parsed.help = true;
    } else if (argument == "--version") {
      parsed.version = true;
    } else if (argument == "--detect-only") {
      parsed.detectOnly = true;
    } else if (argument == "--batch") {
      parsed.batch = true;
    } else if (argument == "--restore") {
      parsed.restore = true;
      // The key backup to import is optional; anything that is not an
      // option is taken for it.
      if (hasNext && arguments[i + 1].compare(0, 2, "--") != 0) {
        parsed.restoreFile = Widen(arguments[++i]);
        if (parsed.restoreFile.empty()) {
          *error = "--restore: the file name is empty";
          return false;
        }
      }
    } else if (argument == "--output") {
      // A value that begins with "--" is the next option, left there by an
      // empty variable ("--output $OUT --detect-only"): taken as the folder it
      // would drop that option.
      if (!hasNext || arguments[i + 1].empty() ||
          arguments[i + 1].compare(0, 2, "--") == 0) {
        *error = "--output needs a folder";
        return false;
      }
      parsed.output = Widen(arguments[++i]);
    } else {
      *error = "unknown argument: " + argument;
      return false;
    }
  }
  if (parsed.restore && parsed.detectOnly) {
    *error = "--restore and --detect-only do not go together";
    return false;
  }
  *options = parsed;
  return true;
}

void PrintUsage() {
  ConsolePrintA(
      "Usage: drel [--detect-only] [--batch] [--output DIR]\n"
      "       drel --restore [FILE.reg] [--batch] [--output DIR]\n"
      "       drel --help | --version\n"
      "\n"
      "Without arguments drel scans and removes as config.yml says, pausing\n"
      "before the first change and at the end.\n"
      "\n"
      "  --detect-only  detect and report only: no file, process or service\n"
      "                 is removed, whatever config.yml says\n"
      "  --batch        no pauses; exit code 0 nothing detected, 3 detections\n"
      "                 and every removal done, 4 a removal failed\n"
      "  --output DIR   write the report, the backup folder and the run's\n"
      "                 record into DIR instead of the working directory\n"
      "  --restore      put back every file and service key that the last run\n"
      "                 removed, from the backup folder; with FILE.reg, import\n"
      "                 that one key backup\n"
      "  --help         this text\n"
      "  --version      drel's version\n"
      "\n"
      "Exit codes: 0 success, 1 bad command line or config.yml, 2 report not\n"
      "written; with --batch also 3 and 4 as above; --restore ends with 4 when\n"
      "anything could not be put back.\n");
}
