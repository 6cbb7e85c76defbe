// Scanning a process's memory on POSIX: the pages that the process really
// holds, as libyara reads only committed memory on Windows.
//
// libyara's own Linux reader goes through every readable mapping whole, so a
// reservation that costs its owner nothing (an 8 GiB MAP_NORESERVE mapping
// holds a few pages) would be read page by page for minutes, and one of
// terabytes, which any user may make, for days. Here the mappings are walked
// for their resident and swapped-out pages only (the kernel's PAGEMAP_SCAN
// where it has it, /proc/PID/pagemap otherwise), and each run of such pages
// is one block for libyara.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>
#include <yara.h>

// ---- The maps text
// --------------------------------------------------------------

// Reads a hexadecimal or decimal number of at least one digit at *at.
static bool ReadNumber(const std::string &line, size_t *at, int base,
                       uint64_t *number) {
  size_t start = *at;
  uint64_t value = 0;
  while (*at < line.size()) {
    char c = line[*at];
    int digit = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
    if (digit < 0)
      break;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) /
                    static_cast<uint64_t>(base))
      return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    ++*at;
  }
  *number = value;
  return *at > start;
}

static bool Expect(const std::string &line, size_t *at, char c) {
  if (*at >= line.size() || line[*at] != c)
    return false;
  ++*at;
  return true;
}

// One line, field by field, as the kernel writes it:
//   START-END PERMS OFFSET MAJOR:MINOR INODE [blanks PATHNAME]
// The path name is everything after the blanks that follow the inode; a file
// may be called anything, "[vsyscall]" included, but the kernel's own
// pseudo-mappings alone have no inode.
static bool ParseMapsLine(const std::string &line, MemoryMapping *mapping,
                          std::string *perms, uint64_t *inode,
                          std::string *pathname) {
  size_t at = 0;
  uint64_t start = 0, end = 0, number = 0;
  if (!ReadNumber(line, &at, 16, &start) || !Expect(line, &at, '-') ||
      !ReadNumber(line, &at, 16, &end) || !Expect(line, &at, ' '))
    return false;
  size_t permsEnd = line.find(' ', at);
  if (permsEnd == std::string::npos || permsEnd - at != 4)
    return false;
  *perms = line.substr(at, 4);
  at = permsEnd + 1;
  if (!ReadNumber(line, &at, 16, &number) || !Expect(line, &at, ' ') ||
      !ReadNumber(line, &at, 16, &number) || !Expect(line, &at, ':') ||
      !ReadNumber(line, &at, 16, &number) || !Expect(line, &at, ' ') ||
      !ReadNumber(line, &at, 10, inode))
    return false;
  if (at < line.size() && line[at] != ' ')
    return false;
  while (at < line.size() && line[at] == ' ')
    at++;
  *pathname = line.substr(at);
  mapping->start = start;
  mapping->end = end;
  return start < end;
}

std::vector<MemoryMapping> ReadableMappings(const std::string &maps) {
  std::vector<MemoryMapping> readable;
  size_t at = 0;
  while (at < maps.size()) {
    size_t end = maps.find('\n', at);
    if (end == std::string::npos)
      end = maps.size();
    std::string line = maps.substr(at, end - at);
    at = end + 1;
    MemoryMapping mapping;
    std::string perms, pathname;
    uint64_t inode = 0;
    if (!ParseMapsLine(line, &mapping, &perms, &inode, &pathname) ||
        perms[0] != 'r')
      continue;
    // The kernel's vsyscall page cannot be read through /proc/PID/mem.
    if (inode == 0 && pathname == "[vsyscall]")
      continue;
    readable.push_back(mapping);
  }
  return readable;
}

namespace {

// The kernel's PAGEMAP_SCAN interface (Linux 6.7), declared here for older
// headers.
struct PageRegion {
  uint64_t start, end, categories;
};
struct PageScan {
  uint64_t size, flags, start, end, walkEnd, vec, vecLength, maxPages;
  uint64_t categoryInverted, categoryMask, categoryAnyOfMask, returnMask;
};
const unsigned long PagemapScan = _IOWR('f', 16, PageScan);
const uint64_t PageIsPresent = 1 << 3, PageIsSwapped = 1 << 4;

// The largest block handed to libyara at once.
const uint64_t BlockLimit = 16u << 20;

struct Range {
  uint64_t start, end;
};

struct ProcessMemory {
  int memory = -1, pagemap = -1;
  std::vector<Range> readable; // the readable mappings, in address order
  size_t mapping = 0;          // the mapping being walked
  uint64_t next = 0;           // where the walk goes on in it
  std::vector<Range> pending;  // runs found and not yet handed out
  std::vector<uint8_t> data;
  YR_MEMORY_BLOCK block;
};

bool ReadMappings(DWORD pid, std::vector<Range> *readable) {
  std::string maps;
  int fd =
      OpenRegularFile("/proc/" + std::to_string(pid) + "/maps", O_RDONLY, 0);
  if (fd < 0)
    return false;
  bool read = ReadAll(fd, &maps);
  close(fd);
  if (!read)
    return false;
  for (const MemoryMapping &mapping : ReadableMappings(maps))
    readable->push_back({mapping.start, mapping.end});
  return true;
}

uint64_t PageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Appends the runs of held pages of [start, end) to *runs and returns where
// the walk stopped (the scan may stop early when its buffer is full).
uint64_t FindHeldPages(ProcessMemory *memory, uint64_t start, uint64_t end,
                       std::vector<Range> *runs) {
  PageRegion regions[256];
  PageScan scan = {};
  scan.size = sizeof scan;
  scan.start = start;
  scan.end = end;
  scan.vec = reinterpret_cast<uintptr_t>(regions);
  scan.vecLength = 256;
  scan.categoryAnyOfMask = PageIsPresent | PageIsSwapped;
  scan.returnMask = PageIsPresent | PageIsSwapped;
  int found = ioctl(memory->pagemap, PagemapScan, &scan);
  if (found >= 0) {
    for (int i = 0; i < found; i++)
      runs->push_back({regions[i].start, regions[i].end});
    return scan.walkEnd > start ? scan.walkEnd : end;
  }
  // Without PAGEMAP_SCAN: one 64-bit entry per page, bit 63 present, bit 62
  // swapped out.
  const uint64_t page = PageSize();
  uint64_t entries[4096];
  uint64_t count = std::min<uint64_t>((end - start) / page, 4096);
  ssize_t got = pread(memory->pagemap, entries, count * sizeof entries[0],
                      static_cast<off_t>(start / page * sizeof entries[0]));
  if (got <= 0)
    return end;
  count = static_cast<uint64_t>(got) / sizeof entries[0];
  for (uint64_t i = 0; i < count; i++) {
    if (!(entries[i] >> 62))
      continue;
    uint64_t address = start + i * page;
    if (!runs->empty() && runs->back().end == address)
      runs->back().end += page;
    else
      runs->push_back({address, address + page});
  }
  return start + count * page;
}

const uint8_t *FetchBlock(YR_MEMORY_BLOCK *block) {
  auto *memory = static_cast<ProcessMemory *>(block->context);
  memory->data.resize(block->size);
  ssize_t got = pread(memory->memory, memory->data.data(), block->size,
                      static_cast<off_t>(block->base));
  if (got != static_cast<ssize_t>(block->size))
    return nullptr; // gone meanwhile: nothing to scan in it
  return memory->data.data();
}

YR_MEMORY_BLOCK *NextBlock(YR_MEMORY_BLOCK_ITERATOR *iterator) {
  auto *memory = static_cast<ProcessMemory *>(iterator->context);
  iterator->last_error = ERROR_SUCCESS;
  while (memory->pending.empty()) {
    if (memory->mapping >= memory->readable.size())
      return nullptr;
    const Range &mapping = memory->readable[memory->mapping];
    if (memory->next < mapping.start)
      memory->next = mapping.start;
    if (memory->next >= mapping.end) {
      memory->mapping++;
      continue;
    }
    memory->next =
        FindHeldPages(memory, memory->next, mapping.end, &memory->pending);
    // Handed out from the lowest address up.
    std::reverse(memory->pending.begin(), memory->pending.end());
  }
  Range &run = memory->pending.back();
  memory->block.base = run.start;
  memory->block.size =
      static_cast<size_t>(std::min(run.end - run.start, BlockLimit));
  memory->block.context = memory;
  memory->block.fetch_data = FetchBlock;
  run.start += memory->block.size;
  if (run.start >= run.end)
    memory->pending.pop_back();
  return &memory->block;
}

YR_MEMORY_BLOCK *FirstBlock(YR_MEMORY_BLOCK_ITERATOR *iterator) {
  auto *memory = static_cast<ProcessMemory *>(iterator->context);
  memory->mapping = 0;
  memory->next = 0;
  memory->pending.clear();
  return NextBlock(iterator);
}

uint64_t NoFileSize(YR_MEMORY_BLOCK_ITERATOR *) { return YR_UNDEFINED; }

} // namespace

int ScanProcessMemory(YR_SCAN_CONTEXT *scanner, DWORD processId) {
  ProcessMemory memory;
  std::string base = "/proc/" + std::to_string(processId) + "/";
  memory.memory = OpenRegularFile(base + "mem", O_RDONLY, 0);
  memory.pagemap = OpenRegularFile(base + "pagemap", O_RDONLY, 0);
  int result = ERROR_COULD_NOT_ATTACH_TO_PROCESS;
  if (memory.memory >= 0 && memory.pagemap >= 0 &&
      ReadMappings(processId, &memory.readable)) {
    YR_MEMORY_BLOCK_ITERATOR iterator = {};
    iterator.context = &memory;
    iterator.first = FirstBlock;
    iterator.next = NextBlock;
    iterator.file_size = NoFileSize;
    iterator.last_error = ERROR_SUCCESS;
    // As yr_scanner_scan_proc does: the modules see process memory.
    int flags = scanner->flags;
    yr_scanner_set_flags(scanner, flags | SCAN_FLAGS_PROCESS_MEMORY);
    result = yr_scanner_scan_mem_blocks(scanner, &iterator);
    yr_scanner_set_flags(scanner, flags);
  }
  if (memory.memory >= 0)
    close(memory.memory);
  if (memory.pagemap >= 0)
    close(memory.pagemap);
  return result;
}
