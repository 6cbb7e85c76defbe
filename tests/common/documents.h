// Report texts that both the unit and the end-to-end tests expect.
#pragma once

#include <string>

// The first document for the worked example's configuration: scan paths
// listed as C:\Users\Public then D:\Share (held in reverse), the special file
// dropper.tmp, both flags true, and every rule set loaded or none.
inline std::string ExampleLoadedConfigDocument(bool rulesLoaded) {
  const std::string loaded = rulesLoaded ? "true" : "false";
  return "LoadedConfig:\n"
         "  - ScanPath:\n"
         "      - D:\\Share\n"
         "      - C:\\Users\\Public\n"
         "  - SpecialFiles:\n"
         "      - dropper.tmp\n"
         "  - isDeleteFile: true\n"
         "  - isTerminateProcess: true\n"
         "YARALoadStatus:\n"
         "  - Process: " +
         loaded +
         "\n"
         "  - File: " +
         loaded +
         "\n"
         "  - Reg: " +
         loaded;
}
