// The key-name pass of the service registry scan over about 2,000 services,
// shaped like the services branch of a Windows machine: in an export store
// and in a hive.
#include "../tests/common/hive_fixture.h"
#include "app/output.h"
#include "action/key_backup.h"
#include "rules/rules.h"
#include "scan/service_scan.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

const int ServiceCount = 2000;

// One service: its values, a Parameters and an Enum subkey, as most have.
std::string ServiceText(int index, bool marked) {
  char name[64];
  std::snprintf(name, sizeof name, "%sService%04d", marked ? "Evil" : "",
                index);
  std::string key =
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" +
      std::string(name);
  return "\r\n" + key +
         "]\r\n\"Type\"=dword:00000010\r\n\"Start\"=dword:00000003\r\n"
         "\"ErrorControl\"=dword:00000001\r\n"
         "\"ImagePath\"=\"%SystemRoot%\\\\System32\\\\svchost.exe -k "
         "netsvcs\"\r\n"
         "\"DisplayName\"=\"" +
         name + "\"\r\n\"ObjectName\"=\"LocalSystem\"\r\n" + "\r\n" + key +
         "\\Parameters]\r\n"
         "\"ServiceDll\"=\"%SystemRoot%\\\\System32\\\\" +
         name +
         ".dll\"\r\n"
         "\r\n" +
         key + "\\Enum]\r\n\"Count\"=dword:00000001\r\n";
}

std::string StoreText(int step) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  for (int i = 0; i < ServiceCount; i++)
    text += ServiceText(i, step > 0 && i % step == 0);
  return text;
}

// Writes the store; every step-th service carries the marker the rules match.
void WriteStore(const std::string &path, int step) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << StoreText(step);
}

// The same services in a SYSTEM hive (control set 1, the current one), made
// once with hivexregedit and copied for every round.
const std::string &HiveBytes(int step) {
  static std::string bytes;
  if (!bytes.empty())
    return bytes;
  std::string text = StoreText(step);
  const std::string from = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet";
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at))
    text.replace(at, from.size(), "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001");
  text.insert(text.find("\r\n") + 2,
              "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\r\n"
              "\"Current\"=dword:00000001\r\n"
              "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\r\n"
              "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\r\n");
  std::string base = "/tmp/drel-bench-hive-" + std::to_string(getpid());
  std::ofstream(base, std::ios::binary) << MinimalHive();
  std::ofstream(base + ".reg", std::ios::binary) << text;
  std::string command =
      "hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' " + base +
      " " + base + ".reg";
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(base, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
  }
  unlink(base.c_str());
  unlink((base + ".reg").c_str());
  return bytes;
}

struct Setup {
  std::string store, rules, output;
  Setup() {
    std::string base =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
        "/drel-bench-" + std::to_string(getpid());
    store = base + ".reg";
    rules = base + ".yar";
    // The keys that a pass deletes are backed up first, into out/backup.
    output = base + "-out";
    mkdir(output.c_str(), 0755);
    SetOutputDirectory(WString(output.begin(), output.end()));
    std::ofstream(rules) << "rule Evil_Service { strings: $a = \"EvilService\" "
                            "wide condition: $a }\n"
                            "rule Dropper { strings: $a = \"dropper\" wide "
                            "nocase condition: $a }\n"
                            "rule Hex_Name { strings: $a = /[0-9a-f]{32}/ wide "
                            "condition: $a }\n";
    setenv("DREL_REGISTRY", store.c_str(), 1);
    yr_initialize();
    LoadRuleSet(rules.c_str(), RegistryRules, ConsoleMatchCallback);
  }
  ~Setup() {
    unlink(store.c_str());
    unlink(rules.c_str());
    std::string remove = "rm -rf '" + output + "'";
    if (std::system(remove.c_str()) != 0)
      std::fprintf(stderr, "could not remove %s\n", output.c_str());
  }
};

Setup &Shared() {
  static Setup setup;
  return setup;
}

} // namespace

// Nothing matches: every key and value name of the branch is scanned.
static void BM_KeyNamesPass(benchmark::State &state) {
  Setup &setup = Shared();
  WriteStore(setup.store, 0);
  for (auto _ : state)
    ScanServices(KeyNames);
  state.SetItemsProcessed(state.iterations() * ServiceCount);
}
BENCHMARK(BM_KeyNamesPass)->Unit(benchmark::kMillisecond);

// One service in a hundred matches and is deleted: each deletion writes the
// store back whole before the pass goes on.
static void BM_KeyNamesPassDeleting(benchmark::State &state) {
  Setup &setup = Shared();
  // The pass prints its matches and deletions; they go nowhere here.
  std::fflush(stdout);
  int console = dup(1);
  int null = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    state.PauseTiming();
    WriteStore(setup.store, 100);
    dup2(null, 1);
    state.ResumeTiming();
    ScanServices(KeyNames);
    state.PauseTiming();
    std::fflush(stdout);
    dup2(console, 1);
    state.ResumeTiming();
  }
  close(null);
  close(console);
  state.SetItemsProcessed(state.iterations() * ServiceCount);
}
BENCHMARK(BM_KeyNamesPassDeleting)->Unit(benchmark::kMillisecond);

// The backup made before a deletion: one service key of the branch (its
// values and two subkeys) read through the registry calls and written as a
// registry file, flushed to disk.
static void BM_BackupServiceKey(benchmark::State &state) {
  Setup &setup = Shared();
  WriteStore(setup.store, 0);
  const WString key = TEXT("System\\CurrentControlSet\\Services\\Service1000");
  for (auto _ : state) {
    WString backup;
    if (BackupServiceKey(key, &backup) != ERROR_SUCCESS) {
      state.SkipWithError("backup failed");
      break;
    }
    state.PauseTiming();
    DeleteFileW(backup.c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BackupServiceKey)->Unit(benchmark::kMillisecond);

// The same pass, 20 deletions, over the hive: each deletion commits the hive
// to a new file, flushed and renamed over the old one.
static void BM_KeyNamesPassDeletingInHive(benchmark::State &state) {
  Setup &setup = Shared();
  const std::string &hive = HiveBytes(100);
  if (hive.empty()) {
    state.SkipWithError("hivexregedit could not make the hive");
    return;
  }
  std::string path = setup.store + ".hive";
  setenv("DREL_REGISTRY", path.c_str(), 1);
  std::fflush(stdout);
  int console = dup(1);
  int null = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << hive;
    dup2(null, 1);
    state.ResumeTiming();
    ScanServices(KeyNames);
    state.PauseTiming();
    std::fflush(stdout);
    dup2(console, 1);
    state.ResumeTiming();
  }
  close(null);
  close(console);
  unlink(path.c_str());
  setenv("DREL_REGISTRY", setup.store.c_str(), 1);
  state.SetItemsProcessed(state.iterations() * ServiceCount);
}
BENCHMARK(BM_KeyNamesPassDeletingInHive)->Unit(benchmark::kMillisecond);
