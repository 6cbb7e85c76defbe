// The command line. Without arguments drel runs as it always has.
#include "app/arguments.h"

#include "console/console.h"

#include <vector>

RunOptions Options;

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
        const std::string &what = arguments[++i];
        if (what.empty()) {
          *error = "--restore: the file name is empty";
          return false;
        }
        // A key backup by its extension; anything else names a run or a
        // removal of the record.
        bool regFile =
            what.size() > 4 && (what.compare(what.size() - 4, 4, ".reg") == 0 ||
                                what.compare(what.size() - 4, 4, ".REG") == 0);
        if (regFile)
          parsed.restoreFile = AnsiToWide(what);
        else
          parsed.restoreWhat = AnsiToWide(what);
      }
    } else if (argument == "--list") {
      parsed.restoreList = true;
    } else if (argument == "--apply") {
      if (!hasNext || arguments[i + 1].empty() ||
          arguments[i + 1].compare(0, 2, "--") == 0) {
        *error = "--apply needs a plan file";
        return false;
      }
      parsed.applyFile = AnsiToWide(arguments[++i]);
    } else if (argument == "--any-host") {
      parsed.anyHost = true;
    } else if (argument == "--output") {
      // A value that begins with "--" is the next option, left there by an
      // empty variable ("--output $OUT --detect-only"): taken as the folder it
      // would drop that option.
      if (!hasNext || arguments[i + 1].empty() ||
          arguments[i + 1].compare(0, 2, "--") == 0) {
        *error = "--output needs a folder";
        return false;
      }
      parsed.output = AnsiToWide(arguments[++i]);
    } else {
      *error = "unknown argument: " + argument;
      return false;
    }
  }
  if (parsed.restore && parsed.detectOnly) {
    *error = "--restore and --detect-only do not go together";
    return false;
  }
  if (parsed.restoreList && !parsed.restore) {
    *error = "--list goes with --restore";
    return false;
  }
  if (!parsed.applyFile.empty() && (parsed.restore || parsed.detectOnly)) {
    *error = "--apply goes with neither --restore nor --detect-only";
    return false;
  }
  if (parsed.anyHost && parsed.applyFile.empty()) {
    *error = "--any-host goes with --apply";
    return false;
  }
  *options = parsed;
  return true;
}

void PrintUsage() {
  ConsolePrintA(
      "Usage: drel [--detect-only] [--batch] [--output DIR]\n"
      "       drel --apply PLAN [--any-host] [--batch] [--output DIR]\n"
      "       drel --restore [RUN | ITEM | FILE.reg | --list] [--batch] "
      "[--output DIR]\n"
      "       drel --help | --version\n"
      "\n"
      "Without arguments drel scans and removes as config.yml says, pausing\n"
      "before the first change and at the end.\n"
      "\n"
      "  --detect-only  detect and report only: no file, process or service\n"
      "                 is removed, whatever config.yml says\n"
      "  --batch        no pauses; exit code 0 nothing detected, 3 detections\n"
      "                 and every removal done, 4 a removal failed, 5 not\n"
      "                 everything asked for was scanned\n"
      "  --output DIR   write the report, the backup folder and the run's\n"
      "                 record into DIR instead of the working directory\n"
      "  --apply PLAN   remove exactly the detections that PLAN (a record, or\n"
      "                 lines cut from one) lists, each only if it is still "
      "the\n"
      "                 same; nothing is scanned\n"
      "  --any-host     with --apply: take a plan made on another machine\n"
      "  --restore      put back every file and service key that the last "
      "scan\n"
      "                 run that removed something removed; with RUN, that "
      "run;\n"
      "                 with ITEM (a removal's number or target), that one; "
      "with\n"
      "                 FILE.reg, import that one key backup; with --list, "
      "list\n"
      "                 the runs and their removals\n"
      "  --help         this text\n"
      "  --version      drel's version\n"
      "\n"
      "Exit codes: 0 success, 1 bad command line or config.yml, 2 report not\n"
      "written; with --batch also 3, 4 and 5 as above (2 before 4, 4 before "
      "5,\n"
      "5 before 3); --restore ends with 4 when anything could not be put "
      "back;\n"
      "--apply ends with 1 for a plan it refuses, 4 when an item was not "
      "removed.\n");
}
