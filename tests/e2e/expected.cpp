// The texts that the end-to-end tests expect of a run: the banner, the
// configurations they write, the report's first document and the form of
// the process walk.
#include "expected.h"

#include <cstdio>
#include <cstdlib>

const char *const Banner = " ____    ____    _____   _                   \n"
                           "|  _ \\  |  _ \\  | ____| | |                  \n"
                           "| | | | | |_) | |  _|   | |                  \n"
                           "| |_| | |  _ <  | |___  | |___               \n"
                           "|____/  |_| \\_\\ |_____| |_____|              \n"
                           "QOV--Kelvo.\n\n";

const char *const EmptyConfig = "SpecialFiles: []\nScanPaths: []\nDeleteFile: "
                                "false\nTerminateProcess: false\n";

std::string ConfigText(const std::string &specialFiles,
                       const std::string &scanPaths, bool deleteFile,
                       bool terminateProcess) {
  return "SpecialFiles: " + specialFiles + "\nScanPaths: " + scanPaths +
         "\nDeleteFile: " + (deleteFile ? "true" : "false") +
         "\nTerminateProcess: " + (terminateProcess ? "true" : "false") + "\n";
}

static bool WalkError(std::string *error, const std::string &text) {
  if (error != nullptr)
    *error = text;
  return false;
}

// Whether the text after a "Scan process" line is one that the walk prints.
static bool KnownOutcome(const WalkedProcess &process) {
  const std::string &after = process.after;
  const std::string timedOut = "[!]Process scan took longer than ScanTimeout (";
  const std::string skipped = " s). Skip this process " + process.name + "\n";
  if (after.compare(0, timedOut.size(), timedOut) == 0 &&
      after.size() > timedOut.size() + skipped.size() &&
      after.compare(after.size() - skipped.size(), skipped.size(), skipped) ==
          0)
    return true;
  // Matches of excluded rules only, one line each.
  const std::string excluded = "[*]Match of an excluded rule, not acted on: ";
  bool onlyExcluded = !after.empty();
  for (size_t at = 0; at < after.size() && onlyExcluded;) {
    size_t end = after.find('\n', at);
    onlyExcluded = end != std::string::npos &&
                   after.compare(at, excluded.size(), excluded) == 0;
    at = end == std::string::npos ? after.size() : end + 1;
  }
  if (onlyExcluded)
    return true;
  if (after.empty() || after == "[*]Skip drel itself..\n" ||
      after ==
          "[!]OpenProcess Failed! Skip this process " + process.name + "\n" ||
      after ==
          "[!]Process Memory too big. Skip this process " + process.name + "\n")
    return true;
  char line[64];
  std::snprintf(line, sizeof line, "Match process 0x%05lX, ", process.pid);
  std::string match = line + process.name + ", ";
  if (after.compare(0, 12, "Match Rule: ") != 0)
    return false;
  for (const char *outcome :
       {"", "Terminate success\n", "Terminate fail\n",
        "Terminate fail\n[!]Not terminated: a critical process, its end "
        "stops the system\n",
        "Terminate fail\n[!]Not terminated: drel itself runs below this "
        "process\n"}) {
    std::string ending = match + outcome;
    if (after.size() > ending.size() &&
        after.compare(after.size() - ending.size(), ending.size(), ending) ==
            0 &&
        after[after.size() - ending.size() - 1] == '\n')
      return true;
  }
  return false;
}

bool TakeProcessWalk(std::string *console, std::vector<WalkedProcess> *walk,
                     std::string *error) {
  walk->clear();
  const std::string header = "[Process Scan]\n", footer = "Scan finished\n";
  const std::string line = "Scan process 0x";
  size_t begin = console->find(header);
  if (begin == std::string::npos)
    return WalkError(error, "no process walk");
  size_t end = console->find(footer, begin);
  if (end == std::string::npos)
    return WalkError(error, "the walk does not end");
  std::string body =
      console->substr(begin + header.size(), end - begin - header.size());
  for (size_t at = 0; at < body.size();) {
    if (body.compare(at, line.size(), line) != 0)
      return WalkError(error, "not a process line: " + body.substr(at, 80));
    size_t digits = at + line.size();
    size_t comma = body.find(", ", digits);
    size_t newline = body.find('\n', digits);
    if (comma == std::string::npos || newline == std::string::npos ||
        newline < comma)
      return WalkError(error, "broken process line: " + body.substr(at, 80));
    std::string hex = body.substr(digits, comma - digits);
    WalkedProcess process;
    process.pid = std::strtoul(hex.c_str(), nullptr, 16);
    char formatted[32];
    std::snprintf(formatted, sizeof formatted, "%05lX", process.pid);
    if (hex != formatted)
      return WalkError(error, "process id not as %05X: " + hex);
    process.name = body.substr(comma + 2, newline - comma - 2);
    size_t next = body.find(line, newline + 1);
    if (next == std::string::npos)
      next = body.size();
    process.after = body.substr(newline + 1, next - newline - 1);
    if (!KnownOutcome(process))
      return WalkError(error, "unexpected after " + process.name + ": " +
                                  process.after);
    walk->push_back(process);
    at = next;
  }
  if (walk->empty())
    return WalkError(error, "the walk lists no process");
  console->erase(begin, end + footer.size() - begin);
  return true;
}

std::string LoadedConfigDocument(const RunShape &shape) {
  auto word = [](bool b) { return b ? "true" : "false"; };
  return std::string("LoadedConfig:\n"
                     "  - ScanPath:\n"
                     "      []\n"
                     "  - SpecialFiles:\n"
                     "      []\n"
                     "  - isDeleteFile: false\n"
                     "  - isTerminateProcess: ") +
         word(shape.terminate) +
         "\nYARALoadStatus:\n"
         "  - Process: " +
         word(shape.processLoaded) + "\n  - File: " + word(shape.fileLoaded) +
         "\n  - Reg: " + word(shape.registryLoaded);
}

std::string Announcement(const RunShape &shape) {
  const bool processLoaded = shape.processLoaded, terminate = shape.terminate;
  const bool registryLoaded = shape.registryLoaded;
  const bool deleteService = shape.deleteService;
  const bool fileLoaded = shape.fileLoaded, deleteFile = shape.deleteFile;
  std::string text;
  text += !processLoaded
              ? "[*]Processes: no process scan, none will be terminated\n"
          : terminate
              ? "[*]Processes: detected processes will be terminated\n"
              : "[*]Processes: detected processes will only be reported\n";
  text += !registryLoaded
              ? "[*]Services: no service scan, no key will be deleted\n"
          : deleteService
              ? "[*]Services: the keys of detected services will be "
                "backed up and deleted\n"
              : "[*]Services: detected services will only be reported\n";
  text += !fileLoaded ? "[*]Files: no file scan, no file will be deleted\n"
          : deleteFile
              ? "[*]Files: detected files will be backed up and deleted\n"
              : "[*]Files: detected files will only be reported\n";
  return text;
}
