// Cost of the wide printer's formatting and of the code page conversions
// that every reported path goes through.
#include "console/console.h"

#include <benchmark/benchmark.h>

#include <vector>

static WString FormatOnce(const WCHAR *format, ...) {
  va_list args;
  va_start(args, format);
  WString text = FormatWide(format, args);
  va_end(args);
  return text;
}

static const WCHAR *const SamplePath = TEXT(
    "C:\\Users\\Public/Documents/Projects/2026/quarterly/report-final.docx");

static void BM_FormatFoundLine(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        FormatOnce(TEXT("\n\r[+]Found %-150s\n"), SamplePath));
}
BENCHMARK(BM_FormatFoundLine);

static void BM_PathToOemAndBack(benchmark::State &state) {
  std::vector<char> narrow(1024);
  std::vector<WCHAR> wide(1024);
  for (auto _ : state) {
    int bytes =
        WideCharToMultiByte(CP_OEMCP, 0, SamplePath, -1, narrow.data(),
                            static_cast<int>(narrow.size()), nullptr, nullptr);
    int units = MultiByteToWideChar(CP_ACP, 0, narrow.data(), bytes,
                                    wide.data(), static_cast<int>(wide.size()));
    benchmark::DoNotOptimize(units);
  }
}
BENCHMARK(BM_PathToOemAndBack);
