// Fuzz target: the process scan's reader of /proc/PID/maps. Every mapping it
// gives is one that a line of the text names, readable, in the text's order.
#include "fuzz_util.h"
#include "platform/posix/internal.h"

#include <cinttypes>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string maps(reinterpret_cast<const char *>(data), size);
  std::vector<MemoryMapping> readable = ReadableMappings(maps);
  size_t lines = 0, at = 0;
  for (const MemoryMapping &mapping : readable) {
    FUZZ_CHECK(mapping.start < mapping.end, "%" PRIx64 "-%" PRIx64,
               mapping.start, mapping.end);
    // The line that gives it: "start-end r", from where the last one ended.
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%" PRIx64 "-%" PRIx64 " r",
                  mapping.start, mapping.end);
    size_t found = std::string::npos;
    while (at < maps.size()) {
      size_t end = maps.find('\n', at);
      if (end == std::string::npos)
        end = maps.size();
      std::string line = maps.substr(at, end - at);
      at = end + 1;
      // A number may be written with leading zeros.
      uint64_t start = 0, stop = 0;
      char perm = 0;
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %c", &start, &stop,
                      &perm) == 3 &&
          start == mapping.start && stop == mapping.end && perm == 'r') {
        found = end;
        break;
      }
    }
    FUZZ_CHECK(found != std::string::npos, "%s not in the text's order",
               prefix);
    lines++;
  }
  FUZZ_CHECK(lines == readable.size(), "%zu", lines);
  return 0;
}
