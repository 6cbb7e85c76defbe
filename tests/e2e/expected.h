// The texts that the end-to-end tests expect of a run, and the reader of the
// process scan's walk on the console.
#pragma once

#include <string>
#include <vector>

// The banner and title line that every run starts with.
extern const char *const Banner;

// A config.yml with empty lists and both flags false.
extern const char *const EmptyConfig;

// The shape of a run: which rule sets loaded and which removals are on.
struct RunShape {
  bool processLoaded = false;
  bool terminate = false;
  bool registryLoaded = false;
  bool deleteService = true; // absent from config.yml: true
  bool fileLoaded = false;
  bool deleteFile = false;
};

// The report's first document for a configuration with empty lists,
// DeleteFile false and the shape's TerminateProcess, and the rule sets that
// loaded (no line end after the last line).
std::string LoadedConfigDocument(const RunShape &shape);

// The lines before the first pause that say what the run will change, for
// the rule sets that loaded and the removals that are on.
std::string Announcement(const RunShape &shape);

// A config.yml with the given lists (YAML flow text) and flags.
std::string ConfigText(const std::string &specialFiles,
                       const std::string &scanPaths, bool deleteFile,
                       bool terminateProcess);

// One process of the process scan's walk on the console: the id and name of
// its "Scan process" line, and everything printed after that line up to the
// next process's: nothing, a skip line, or the match lines.
struct WalkedProcess {
  unsigned long pid = 0;
  std::string name;
  std::string after;
};
// Takes the process scan's walk, from "[Process Scan]\n" to "Scan finished\n",
// out of the console text and checks its form: ids as at least five upper-case
// hexadecimal digits, and after each line only what the walk prints there.
// False, with *error saying why, when there is no walk or it is malformed.
bool TakeProcessWalk(std::string *console, std::vector<WalkedProcess> *walk,
                     std::string *error = nullptr);
