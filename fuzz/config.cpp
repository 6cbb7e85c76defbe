// Fuzz target: LoadConfig's steps on any config.yml text. A text that loads
// gives lists with no NUL in an item; a text that does not fails with a
// YAML::Exception and nothing else.
#include "fuzz_util.h"
#include "config/config.h"

// The configuration is process-wide; each input starts, and leaves it,
// empty, so that what an input leaves behind is a leak.
static void Forget() {
  SpecialFiles.clear();
  ScanPaths.clear();
  ConfigRoot.reset(); // assignment would merge the old node's memory in
}

static void Check();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (SilenceStdout(), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char *>(data), size);
  try {
    ConfigRoot.reset(ParseConfigText(text));
    ReadConfigValues();
    Check();
  } catch (const YAML::Exception &error) {
    FUZZ_CHECK(!error.msg.empty(), "an exception without its text");
  }
  Forget();
  return 0;
}

static void Check() {
  for (const ConfigList *list : {&SpecialFiles, &ScanPaths}) {
    for (const WString &item : *list)
      FUZZ_CHECK(item.find(WCHAR(0)) == WString::npos, "an item with a NUL");
  }
  FUZZ_CHECK(ScanThreads >= 1 && ScanThreads <= 16, "%u threads", ScanThreads);
}
