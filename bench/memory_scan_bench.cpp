// The process scan's memory reads on POSIX: a child that reserves 8 GiB with
// MAP_NORESERVE and touches a few pages of it, scanned through the layer
// (held pages only) and through libyara's own reader (every readable page).
#include "platform/platform.h"
#include "rules/rules.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const size_t Reserved = size_t(8) << 30;

// A child holding the reservation, with 170 pages (about 696 kB) touched.
pid_t StartReserver() {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  pid_t child = fork();
  if (child == 0) {
    char *area = static_cast<char *>(
        mmap(nullptr, Reserved, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (area == MAP_FAILED)
      _exit(1);
    for (size_t page = 0; page < 170; page++)
      area[page * (Reserved / 170)] = 1;
    ssize_t told = write(ready[1], "r", 1);
    (void)told;
    pause();
    _exit(0);
  }
  char byte;
  ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  close(ready[1]);
  return got == 1 ? child : -1;
}

struct Scanner {
  Scanner() {
    yr_initialize();
    yr_compiler_create(&compiler);
    yr_compiler_add_string(compiler,
                           "rule Nothing { strings: $a = { 8F 1E 33 "
                           "C7 92 A4 5B 0D } condition: $a }",
                           nullptr);
    yr_compiler_get_rules(compiler, &rules);
    yr_scanner_create(rules, &scanner);
    yr_scanner_set_callback(scanner, Continue, nullptr);
  }
  static int Continue(YR_SCAN_CONTEXT *, int, void *, void *) {
    return CALLBACK_CONTINUE;
  }
  ~Scanner() {
    yr_scanner_destroy(scanner);
    yr_rules_destroy(rules);
    yr_compiler_destroy(compiler);
    yr_finalize();
  }
  YR_COMPILER *compiler = nullptr;
  YR_RULES *rules = nullptr;
  YR_SCANNER *scanner = nullptr;
};

void BM_ReservedMemory(benchmark::State &state, bool heldPagesOnly) {
  Scanner yara;
  pid_t child = StartReserver();
  if (child < 0) {
    state.SkipWithError("the reserving child did not start");
    return;
  }
  for (auto _ : state) {
    int result = heldPagesOnly ? ScanProcessMemory(yara.scanner,
                                                   static_cast<DWORD>(child))
                               : yr_scanner_scan_proc(yara.scanner, child);
    if (result != ERROR_SUCCESS) {
      state.SkipWithError(("libyara result " + std::to_string(result)).c_str());
      break;
    }
  }
  kill(child, SIGKILL); // the benchmark's own child
  waitpid(child, nullptr, 0);
}

} // namespace

BENCHMARK_CAPTURE(BM_ReservedMemory, HeldPagesOnly, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ReservedMemory, LibyaraReadsEveryPage, false)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
