// The POSIX registry store: reading an export of a services branch, and one
// deletion written back to it.
#include "platform/platform.h"
#include "regfile/reg_text.h"
#include "../tests/common/hive_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <string>
#include <unistd.h>

// An export as Windows writes it (UTF-16LE, CRLF) of a services branch with
// the given number of services, each with a few values and two subkeys.
static std::string ServicesExport(int services) {
  std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\r\n\r\n";
  char line[512];
  for (int i = 0; i < services; i++) {
    std::snprintf(
        line, sizeof line,
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc%04d]\r\n"
        "\"Type\"=dword:00000010\r\n\"Start\"=dword:00000003\r\n"
        "\"ErrorControl\"=dword:00000001\r\n"
        "\"DisplayName\"=\"Sample service %d\"\r\n"
        "\"ImagePath\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,"
        "6f,00,\\\r\n"
        "  "
        "6f,00,74,00,25,00,5c,00,73,00,76,00,63,00,2e,00,65,00,78,00,65,00,00,"
        "00\r\n"
        "\r\n",
        i, i);
    text += line;
    std::snprintf(
        line, sizeof line,
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc%"
        "04d\\Parameters]\r\n"
        "\"ServiceDll\"=hex(2):43,00,3a,00,5c,00,73,00,2e,00,64,00,6c,00,6c,00,"
        "00,00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc%"
        "04d\\Enum]\r\n"
        "\"0\"=\"Root\\\\LEGACY_SVC%04d\\\\0000\"\r\n\"Count\"=dword:"
        "00000001\r\n"
        "\r\n",
        i, i, i);
    text += line;
  }
  std::u16string wide;
  for (char c : text)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  std::string bytes = "\xFF\xFE";
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

static void BM_ParseServicesExport(benchmark::State &state) {
  std::string bytes = ServicesExport(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    RegText text;
    RegTextError error;
    if (!ParseRegText(bytes, &text, &error))
      state.SkipWithError("the generated export does not parse");
    benchmark::DoNotOptimize(text.sections.size());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseServicesExport)->Arg(1000)->Unit(benchmark::kMillisecond);

// One RegDeleteTreeW of a service: cut and checked against the keys above
// it, written, flushed and renamed. Restoring the file and opening the branch
// are not timed.
static void BM_DeleteServiceAndWriteBack(benchmark::State &state) {
  std::string bytes = ServicesExport(static_cast<int>(state.range(0)));
  std::string path = "/tmp/drel-bench-" + std::to_string(getpid()) + ".reg";
  setenv("DREL_REGISTRY", path.c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    HKEY services;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      u"System\\CurrentControlSet\\Services", 0, KEY_ALL_ACCESS,
                      &services) != ERROR_SUCCESS) {
      state.SkipWithError("the store cannot be opened");
      break;
    }
    state.ResumeTiming();
    LSTATUS status = RegDeleteTreeW(services, u"Svc0500");
    state.PauseTiming();
    RegCloseKey(services);
    if (status != ERROR_SUCCESS) {
      state.SkipWithError("the deletion failed");
      break;
    }
    state.ResumeTiming();
  }
  std::remove(path.c_str());
  unsetenv("DREL_REGISTRY");
}
BENCHMARK(BM_DeleteServiceAndWriteBack)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

// One RegDeleteTreeW of a service from a hive with the given number of
// services: the cells changed in a copy of the file, both trees walked to
// check the new file against the old, written, flushed and renamed, and the
// hive read again by libhivex. The hive is made once with hivexregedit;
// restoring it and opening the branch are not timed.
static void BM_DeleteServiceFromHive(benchmark::State &state) {
  int services = static_cast<int>(state.range(0));
  std::string base = "/tmp/drel-bench-" + std::to_string(getpid());
  std::string made = base + "-made.hive", path = base + "-SYSTEM";
  std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Default\"=dword:00000001\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\n\n";
  const std::string description(200, 'd');
  for (int i = 0; i < services; i++) {
    char name[64];
    std::snprintf(
        name, sizeof name,
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Svc%04d", i);
    text += std::string(name) +
            "]\n\"Type\"=dword:00000010\n\"Description\"=\"" + description +
            "\"\n\"ImagePath\"=\"C:\\\\Windows\\\\svc.exe\"\n\n" + name +
            "\\Parameters]\n\"ServiceDll\"=\"C:\\\\s.dll\"\n\n" + name +
            "\\Enum]\n\"Count\"=dword:00000001\n\n";
  }
  std::ofstream(made, std::ios::binary) << MinimalHive();
  std::ofstream(base + ".reg", std::ios::binary) << text;
  std::string merge =
      "hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" + made +
      "' '" + base + ".reg' 2>/dev/null";
  if (std::system(merge.c_str()) != 0) {
    state.SkipWithError("the hive cannot be made (hivexregedit)");
    return;
  }
  std::ifstream in(made, std::ios::binary);
  std::string hive((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  setenv("DREL_REGISTRY", path.c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(path.c_str());
    std::ofstream(path, std::ios::binary) << hive;
    HKEY branch;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      u"System\\CurrentControlSet\\Services", 0, KEY_ALL_ACCESS,
                      &branch) != ERROR_SUCCESS) {
      state.SkipWithError("the hive cannot be opened");
      break;
    }
    state.ResumeTiming();
    LSTATUS status = RegDeleteTreeW(branch, u"Svc0500");
    state.PauseTiming();
    RegCloseKey(branch);
    if (status != ERROR_SUCCESS) {
      state.SkipWithError("the deletion failed");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["hive_bytes"] = static_cast<double>(hive.size());
  for (const std::string &file : {made, path, base + ".reg"})
    std::remove(file.c_str());
  unsetenv("DREL_REGISTRY");
}
BENCHMARK(BM_DeleteServiceFromHive)->Arg(1000)->Unit(benchmark::kMillisecond);

// A store made mostly of blank lines, which once took some 80 bytes of memory
// per byte of file: the heap that parsing leaves in use, per byte of file,
// and the time it takes. (The parser holds no more than one line besides.)
static void BM_ParseBlankLines(benchmark::State &state) {
  std::string bytes =
      "Windows Registry Editor Version 5.00\r\n" +
      std::string(static_cast<size_t>(state.range(0)) << 20, '\n') +
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\A]\r\n";
  double perByte = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    RegText text;
    RegTextError error;
    if (!ParseRegText(bytes, &text, &error))
      state.SkipWithError("the blank-line store does not parse");
    perByte = static_cast<double>(mallinfo2().uordblks - before) /
              static_cast<double>(bytes.size());
    benchmark::DoNotOptimize(text.sections.size());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(bytes.size()));
  state.counters["heap_bytes_per_file_byte"] = perByte;
}
BENCHMARK(BM_ParseBlankLines)->Arg(64)->Unit(benchmark::kMillisecond);
