// The autostart scan over an offline volume whose SOFTWARE hive is shaped
// like a Windows machine's (Run values, a few hundred Image File Execution
// Options keys, Winlogon, AppInit_DLLs, two users), nothing removed: the
// registry reads, the launch-string resolution with its file lookups, and
// the rule scans of the images that exist.
#include "../tests/common/hive_fixture.h"
#include "app/load_status.h"
#include "app/output.h"
#include "config/config.h"
#include "rules/rules.h"
#include "scan/autostart_scan.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int RunValues = 200;
const int DebuggerKeys = 400;

void MakeFolders(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
}

void Plant(const std::string &path, const std::string &content) {
  MakeFolders(path);
  std::ofstream(path, std::ios::binary) << content;
}

// hivexregedit makes a key only below one it has, so every key is listed
// after its parent.
std::string SoftwareText() {
  const std::string cv =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  const std::string nt =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::string text = "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft]\n\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows]\n\n" +
                     cv + "]\n\n" + cv + "\\Run]\n";
  for (int i = 0; i < RunValues; i++)
    text += "\"App" + std::to_string(i) +
            "\"=\"\\\"C:\\\\Program Files\\\\Vendor" + std::to_string(i % 20) +
            "\\\\app" + std::to_string(i) + ".exe\\\" /background\"\n";
  text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT]\n\n" + nt +
          "]\n\n" + nt +
          "\\Winlogon]\n"
          "\"Userinit\"=\"C:\\\\Windows\\\\system32\\\\userinit.exe,\"\n"
          "\"Shell\"=\"explorer.exe\"\n\n" +
          nt + "\\Windows]\n\"AppInit_DLLs\"=\"\"\n\n" + nt +
          "\\Image File Execution Options]\n\n";
  for (int i = 0; i < DebuggerKeys; i++) {
    text += nt + "\\Image File Execution Options\\tool" + std::to_string(i) +
            ".exe]\n\"DisableHeapLookaside\"=dword:00000001\n";
    if (i % 50 == 0)
      text +=
          "\"Debugger\"=\"C:\\\\Windows\\\\System32\\\\vsjitdebugger.exe\"\n";
    text += "\n";
  }
  return text;
}

struct Setup {
  std::string volume, rules, output;
  Setup() {
    std::string base =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
        "/drel-bench-autostart-" + std::to_string(getpid());
    volume = base + "/volume";
    std::string config = volume + "/Windows/System32/config";
    Plant(config + "/SYSTEM", MinimalHive());
    Plant(config + "/SOFTWARE", MinimalHive());
    Plant(base + "/system.reg",
          "Windows Registry Editor Version 5.00\n\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n");
    Plant(base + "/software.reg", SoftwareText());
    for (int i = 0; i < RunValues; i += 2)
      Plant(volume + "/Program Files/Vendor" + std::to_string(i % 20) + "/app" +
                std::to_string(i) + ".exe",
            std::string(64 * 1024, 'x'));
    Plant(volume + "/Windows/System32/userinit.exe",
          std::string(32 * 1024, 'u'));
    Plant(volume + "/Windows/explorer.exe", std::string(256 * 1024, 'e'));
    std::string merge =
        "hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
        config + "/SYSTEM' '" + base +
        "/system.reg' && "
        "hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SOFTWARE' '" +
        config + "/SOFTWARE' '" + base + "/software.reg'";
    if (std::system(merge.c_str()) != 0)
      volume.clear();
    rules = base + "/rules.yar";
    output = base + "/out";
    mkdir(output.c_str(), 0755);
    SetOutputDirectory(WString(output.begin(), output.end()));
    Plant(
        rules,
        "rule Payload { strings: $a = \"DRELFX-NEVER-THERE\" condition: $a }\n"
        "rule Name { strings: $a = \"drelfx-never\" wide nocase condition: $a "
        "}\n");
    setenv("DREL_REGISTRY", (config + "/SYSTEM").c_str(), 1);
    setenv("DREL_WINDOWS_ROOT", volume.c_str(), 1);
    yr_initialize();
    LoadRuleSet(rules.c_str(), FileRules, ReportingMatchCallback);
    LoadRuleSet(rules.c_str(), RegistryRules, ConsoleMatchCallback);
    YARALoadStatus.File = YARALoadStatus.Reg = true;
    isDeleteAutostart = false;
  }
  ~Setup() {
    std::string remove = "rm -rf '" + output.substr(0, output.size() - 4) + "'";
    if (std::system(remove.c_str()) != 0)
      std::fprintf(stderr, "could not remove the bench folder\n");
  }
};

} // namespace

static void BM_AutostartScanOfflineSoftwareHive(benchmark::State &state) {
  static Setup setup;
  if (setup.volume.empty()) {
    state.SkipWithError("hivexregedit could not make the hives");
    return;
  }
  std::fflush(stdout);
  int console = dup(1);
  int null = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    dup2(null, 1);
    ScanAutostarts();
    std::fflush(stdout);
    dup2(console, 1);
  }
  close(null);
  close(console);
  state.SetItemsProcessed(state.iterations() * (RunValues + DebuggerKeys));
}
BENCHMARK(BM_AutostartScanOfflineSoftwareHive)->Unit(benchmark::kMillisecond);
