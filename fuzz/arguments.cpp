// Fuzz target: the command line. The input's NUL-separated pieces are the
// arguments; one that is taken as a file or folder comes back byte for byte.
#include "fuzz_util.h"
#include "app/arguments.h"

#include <algorithm>
#include <vector>

static std::string Narrowed(const WString &text) {
  int count =
      WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                          nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(count > 0 ? count : 0), '\0');
  if (count > 0)
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                        &out[0], count, nullptr, nullptr);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> arguments;
  std::string piece;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      arguments.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(static_cast<char>(data[i]));
    }
  }
  if (!piece.empty())
    arguments.push_back(piece);
  RunOptions options;
  std::string error;
  if (!ParseArguments(arguments, &options, &error)) {
    FUZZ_CHECK(!error.empty(), "refused without a reason");
    return 0;
  }
  FUZZ_CHECK(!(options.restore && options.detectOnly),
             "restore and detect-only");
  // The values as the arguments give them, read as the parser reads them:
  // the last of each counts.
  std::string output, restoreFile, restoreWhat;
  bool hasOutput = false, hasRestoreFile = false, hasRestoreWhat = false;
  for (size_t i = 0; i < arguments.size(); i++) {
    if (arguments[i] == "--output" && i + 1 < arguments.size()) {
      output = arguments[++i];
      hasOutput = true;
    } else if (arguments[i] == "--restore" && i + 1 < arguments.size() &&
               arguments[i + 1].compare(0, 2, "--") != 0) {
      // A key backup by its extension; anything else names a run or a
      // removal of the record.
      const std::string &what = arguments[++i];
      bool regFile =
          what.size() > 4 && (what.compare(what.size() - 4, 4, ".reg") == 0 ||
                              what.compare(what.size() - 4, 4, ".REG") == 0);
      (regFile ? restoreFile : restoreWhat) = what;
      (regFile ? hasRestoreFile : hasRestoreWhat) = true;
    }
  }
  FUZZ_CHECK(hasOutput == !options.output.empty() &&
                 Narrowed(options.output) == output,
             "--output %s", output.c_str());
  FUZZ_CHECK(hasRestoreFile == !options.restoreFile.empty() &&
                 Narrowed(options.restoreFile) == restoreFile,
             "--restore %s", restoreFile.c_str());
  FUZZ_CHECK(hasRestoreWhat == !options.restoreWhat.empty() &&
                 Narrowed(options.restoreWhat) == restoreWhat,
             "--restore %s", restoreWhat.c_str());
  return 0;
}
