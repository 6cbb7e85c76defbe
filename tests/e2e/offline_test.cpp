// An offline run end to end: the POSIX build over the SYSTEM hive and the
// files of a Windows volume mounted below a folder, as a rescue system runs
// it. The hive is made from registry text with hivexregedit and read back
// with hivexregedit, never with drel's own reader.
#include "harness.h"
#include "common/hive_fixture.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string Shown = "System\\CurrentControlSet\\Services\\";
const char *const ImageMark = "DRELFX-OFFLINE-IMAGE-7d21";

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class OfflineTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    if (IsWine())
      GTEST_SKIP() << "an offline run is the POSIX build's, over a mounted "
                      "Windows volume";
    if (RunCommand({"sh", "-c", "command -v hivexregedit"}) != 0)
      GTEST_SKIP() << "hivexregedit (libwin-hivex-perl) is not installed";
    volume = root + "/volume";
    mkdir(volume.c_str(), 0755);
    hive = volume + "/Windows/System32/config/SYSTEM";
  }

  // Writes a file below the mounted volume.
  void Plant(const std::string &relative, const std::string &content) {
    std::string path = volume + "/" + relative;
    for (size_t slash = path.find('/', volume.size() + 1);
         slash != std::string::npos; slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << content;
  }

  // The hive from registry text (keys under HKEY_LOCAL_MACHINE\SYSTEM).
  void MakeHive(const std::string &text) {
    Plant("Windows/System32/config/SYSTEM", MinimalHive());
    std::string reg = root + "/fixture.reg";
    std::ofstream(reg, std::ios::binary) << text;
    ASSERT_EQ(RunCommand({"hivexregedit", "--merge", "--prefix",
                          "HKEY_LOCAL_MACHINE\\SYSTEM", hive, reg}),
              0);
  }

  std::string ExportHive(const std::string &key) {
    std::string out;
    RunCommand({"hivexregedit", "--export", "--prefix",
                "HKEY_LOCAL_MACHINE\\SYSTEM", hive, key},
               &out);
    return out;
  }

  std::string volume, hive;
};

std::string Key(const std::string &set, const std::string &below) {
  return "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\" + set + "\\Services" +
         (below.empty() ? "" : "\\" + below) + "]\n";
}

// The three passes, the image checks against the volume with names in other
// cases than the registry's, the file scan of a configured path in Windows
// form, and no process scan of the rescue system.
TEST_F(OfflineTest, CleansTheMountedVolume) {
  Plant("Windows/System32/drivers/DRELFXDRV.SYS",
        std::string("MZ") + ImageMark);
  Plant("Windows/System32/DrelfxSvc.DLL", std::string("MZ") + ImageMark);
  Plant("Windows/DRELFXCLEAN.EXE", "MZ clean");
  Plant("Users/Public/drelfx-dropper.tmp", "dropped");
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n"
      "\"Current\"=dword:00000002\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n" +
      Key("ControlSet001", "") + Key("ControlSet001", "drelfxHITold") +
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002]\n" +
      Key("ControlSet002", "") + Key("ControlSet002", "drelfxDrv") +
      "\"Type\"=dword:00000001\n"
      "\"ImagePath\"=\"\\\\SystemRoot\\\\System32\\\\drivers\\\\drelfxdrv."
      "sys\"\n" +
      Key("ControlSet002", "drelfxHIT1") + "\"drelfxVALx\"=dword:00000001\n" +
      Key("ControlSet002", "drelfxHIT1\\Enum") +
      Key("ControlSet002", "drelfxKeep") +
      "\"Type\"=dword:00000010\n"
      "\"ImagePath\"=\"C:\\\\Windows\\\\drelfxclean.exe\"\n" +
      Key("ControlSet002", "drelfxSvc") + "\"Type\"=dword:00000020\n" +
      Key("ControlSet002", "drelfxSvc\\Parameters") +
      "\"ServiceDll\"=hex(2):43,00,3a,00,5c,00,57,00,49,00,4e,00,44,"
      "00,4f,00,57,00,53,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,"
      "33,00,32,00,5c,00,64,00,72,00,65,00,6c,00,66,00,78,00,73,00,76,"
      "00,63,00,2e,00,64,00,6c,00,6c,00,00,00\n";
  MakeHive(text);
  environment.emplace_back("DREL_REGISTRY", hive);
  WriteConfig("SpecialFiles:\n  - drelfx-dropper\nScanPaths:\n  - C:\\Users\n"
              "DeleteFile: true\nTerminateProcess: true\n");
  WriteRules(
      "rule Image_Rule { strings: $m = \"DRELFX-OFFLINE-IMAGE-7d21\" "
      "condition: $m }\n",
      "rule Key_Rule { meta: author = \"IR\" strings: $m = \"drelfxHIT\" "
      "wide nocase condition: $m }\n"
      "rule Value_Rule { strings: $m = \"drelfxVAL\" wide nocase "
      "condition: $m }\n",
      "rule Every_Process { condition: true }\n");

  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  const std::string console = result.console;
  // No process of the rescue system is scanned, let alone terminated.
  EXPECT_EQ(console.find("[Process Scan]"), std::string::npos) << console;
  EXPECT_NE(result.report.find("ScanedProcess:\n  []"), std::string::npos)
      << result.report;
  const std::string expected =
      "Match Rule: Key_Rule\n  author: IR\nMatched Key Name, " + Shown +
      "drelfxHIT1\nMatch Rule: Value_Rule\nMatched Value Name, " + Shown +
      "drelfxHIT1 -> drelfxVALx\n"
      "Match Rule: Key_Rule\n  author: IR\nMatched Key Name, " +
      Shown + "drelfxHIT1\\Enum\nDelete " + Shown + "drelfxHIT1 success\n" +
      "Match Rule: Image_Rule\n[Type: 1][0], "
      "C:\\Windows\\System32\\drivers\\drelfxdrv.sys\n"
      "Image file malicious, " +
      Shown +
      "drelfxDrv -> \\SystemRoot\\System32\\drivers\\drelfxdrv.sys\n"
      "Delete " +
      Shown +
      "drelfxDrv success\n"
      "[Type: 16][0], C:\\Windows\\drelfxclean.exe\n"
      "Match Rule: Image_Rule\n[Type: 32][0], "
      "C:\\WINDOWS\\System32\\drelfxsvc.dll\n"
      "Image file malicious, " +
      Shown +
      "drelfxSvc -> C:\\WINDOWS\\System32\\drelfxsvc.dll\n"
      "Delete " +
      Shown + "drelfxSvc success\n";
  // Each deleted key is backed up first; the backup lines are left out here.
  std::string withoutBackups;
  size_t backups = 0;
  for (size_t start = 0; start < console.size();) {
    size_t end = console.find('\n', start);
    end = end == std::string::npos ? console.size() : end + 1;
    if (console.compare(start, 39, "[*]Backuped service key, location is : ") ==
        0)
      backups++;
    else
      withoutBackups.append(console, start, end - start);
    start = end;
  }
  EXPECT_EQ(backups, 3u) << console;
  EXPECT_NE(withoutBackups.find(expected), std::string::npos) << console;
  // The file scan walks C:\Users on the volume and shows it so.
  EXPECT_NE(console.find("C:\\Users/Public/drelfx-dropper.tmp"),
            std::string::npos)
      << console;
  EXPECT_NE(access((volume + "/Users/Public/drelfx-dropper.tmp").c_str(), F_OK),
            0);

  // The hive as hivex reads it: the three services gone from the current
  // set, the other one and the other set untouched.
  const std::string set2 = ExportHive("ControlSet002\\Services");
  EXPECT_EQ(set2.find("drelfxHIT1"), std::string::npos) << set2;
  EXPECT_EQ(set2.find("drelfxDrv"), std::string::npos) << set2;
  EXPECT_EQ(set2.find("drelfxSvc"), std::string::npos) << set2;
  EXPECT_NE(set2.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\"
                      "drelfxKeep]\n\"ImagePath\"="),
            std::string::npos)
      << set2;
  EXPECT_NE(ExportHive("ControlSet001\\Services").find("drelfxHITold"),
            std::string::npos);
}

// The volume is hostile: its links lead to the host's folders, to "/" and to
// /proc, and its image paths name host files without a drive letter. Nothing
// outside the volume is read as the volume's, changed or deleted; each link
// is said once and the rest of the volume is cleaned.
TEST_F(OfflineTest, NothingOutsideTheVolumeIsTouched) {
  const std::string host = root + "/host";
  mkdir(host.c_str(), 0755);
  std::ofstream(host + "/drelfx-dropper.tmp") << "the host's own file";
  std::ofstream(host + "/evil.sys") << "MZ" << ImageMark;
  Plant("Users/Public/drelfx-dropper.tmp", "dropped");
  Plant("Windows/System32/drivers/placeholder", "");
  ASSERT_EQ(symlink(host.c_str(), (volume + "/Users/Host").c_str()), 0);
  ASSERT_EQ(symlink("/", (volume + "/Users/Slash").c_str()), 0);
  ASSERT_EQ(symlink("/proc", (volume + "/ProgramData").c_str()), 0);
  ASSERT_EQ(symlink((host + "/evil.sys").c_str(),
                    (volume + "/Windows/System32/drivers/link.sys").c_str()),
            0);
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n" +
      Key("ControlSet001", "") + Key("ControlSet001", "HostPath") +
      "\"Type\"=dword:00000001\n\"ImagePath\"=\"" + host + "/evil.sys\"\n" +
      Key("ControlSet001", "HostLink") +
      "\"Type\"=dword:00000001\n"
      "\"ImagePath\"=\"\\\\SystemRoot\\\\System32\\\\drivers\\\\link.sys\"\n" +
      Key("ControlSet001", "OwnRules") +
      "\"Type\"=dword:00000010\n\"ImagePath\"=\"rules\\\\file.yar\"\n";
  MakeHive(text);
  environment.emplace_back("DREL_REGISTRY", hive);
  WriteConfig(
      "SpecialFiles:\n  - drelfx-dropper\nScanPaths:\n  - C:\\Users\n"
      "  - C:\\ProgramData\nDeleteFile: true\nTerminateProcess: false\n");
  WriteRules(
      "rule Image_Rule { strings: $m = \"DRELFX-OFFLINE-IMAGE-7d21\" "
      "condition: $m }\n",
      "rule Key_Rule { strings: $m = \"drelfxHIT\" wide condition: $m }\n", "");
  deadlineSeconds = 120;
  RunResult result = Run();
  ASSERT_FALSE(result.timedOut) << result.console;
  EXPECT_EQ(result.exitCode, 0) << result.console;
  // The host's files are where they were; the volume's dropper is gone.
  EXPECT_EQ(ReadFile(host + "/drelfx-dropper.tmp"), "the host's own file");
  EXPECT_EQ(access((volume + "/Users/Public/drelfx-dropper.tmp").c_str(), F_OK),
            -1);
  EXPECT_EQ(result.console.find("Host/drelfx-dropper"), std::string::npos)
      << result.console;
  EXPECT_EQ(result.console.find("Image file malicious"), std::string::npos)
      << result.console;
  EXPECT_EQ(result.console.find("Delete System"), std::string::npos)
      << result.console;
  const std::string services = ExportHive("ControlSet001\\Services");
  for (const char *name : {"HostPath", "HostLink", "OwnRules"})
    EXPECT_NE(services.find(name), std::string::npos) << name;
  for (const std::string link : {"/Users/Host", "/Users/Slash", "/ProgramData",
                                 "/Windows/System32/drivers/link.sys"})
    EXPECT_NE(result.errors.find("drel: the link " + volume + link +
                                 " on the Windows volume leads to "),
              std::string::npos)
        << link << "\n"
        << result.errors;
}

// A hive reached through a link out of the volume is not the volume's: it is
// neither read nor rewritten.
TEST_F(OfflineTest, HiveBehindALinkOutOfTheVolumeIsNotUsed) {
  MakeHive(
      "Windows Registry Editor Version 5.00\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n" +
      Key("ControlSet001", "") + Key("ControlSet001", "drelfxHIT"));
  const std::string host = root + "/host-config";
  ASSERT_EQ(rename((volume + "/Windows/System32/config").c_str(), host.c_str()),
            0);
  ASSERT_EQ(
      symlink(host.c_str(), (volume + "/Windows/System32/config").c_str()), 0);
  const std::string before = ReadFile(host + "/SYSTEM");
  environment.emplace_back("DREL_REGISTRY", hive);
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: false\n"
              "TerminateProcess: false\n");
  WriteRules(
      "", "rule Key_Rule { strings: $m = \"drelfxHIT\" wide condition: $m }\n",
      "");
  RunResult result = Run();
  EXPECT_EQ(result.console.find("Delete "), std::string::npos)
      << result.console;
  EXPECT_TRUE(ReadFile(host + "/SYSTEM") == before);
  EXPECT_NE(result.errors.find("lies through a link that leads out of the "
                               "Windows volume; the store is not used"),
            std::string::npos)
      << result.errors;
}

// Runs stopped by SIGKILL at random moments while they delete many services
// from a large hive: after each, the hive is the old one or a new one, whole
// and readable, with every service that is not malicious; what a stopped run
// left beside it is removed by the next; a last run completes the cleaning.
TEST_F(OfflineTest, KilledRunsLeaveAWholeHive) {
  if (CurrentLauncher().program.empty())
    GTEST_SKIP() << "no program to start";
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Default\"=dword:00000001\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n" +
      Key("ControlSet001", "");
  const std::string padding(400, 'p');
  for (int i = 0; i < 300; i++) {
    char name[32];
    std::snprintf(name, sizeof name, i % 3 == 0 ? "drelfxHIT%03d" : "Keep%03d",
                  i);
    text += Key("ControlSet001", name) + "\"Description\"=\"" + padding +
            "\"\n" + "\"Type\"=dword:00000010\n";
  }
  MakeHive(text);
  environment.emplace_back("DREL_REGISTRY", hive);
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: true\n"
              "TerminateProcess: false\n");
  WriteRules(
      "", "rule Key_Rule { strings: $m = \"drelfxHIT\" wide condition: $m }\n",
      "");
  const std::string config = volume + "/Windows/System32/config";
  auto check = [&](const std::string &after) {
    SCOPED_TRACE(after);
    std::string out;
    EXPECT_EQ(RunCommand({"hivexregedit", "--export", "--prefix",
                          "HKEY_LOCAL_MACHINE\\SYSTEM", hive,
                          "ControlSet001\\Services"},
                         &out),
              0);
    for (int i = 1; i < 300; i += 3) {
      char name[32];
      std::snprintf(name, sizeof name, "Services\\Keep%03d]", i);
      EXPECT_NE(out.find(name), std::string::npos) << name;
    }
    return out;
  };
  std::random_device seed;
  unsigned chosen = seed();
  std::mt19937 random(chosen);
  SCOPED_TRACE("seed " + std::to_string(chosen));
  for (int kill = 0; kill < 8; kill++) {
    std::uniform_int_distribution<int> milliseconds(20, 1500);
    int after = milliseconds(random);
    RunCommand({"sh", "-c",
                "cd '" + dir + "' && exec timeout -s KILL " +
                    std::to_string(after / 1000.0) + " '" +
                    CurrentLauncher().program + "' --batch </dev/null"});
    check("killed after " + std::to_string(after) + " ms");
  }
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0) << result.console << result.errors;
  std::string out = check("the last run");
  EXPECT_EQ(out.find("drelfxHIT"), std::string::npos) << out;
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(config))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"SYSTEM"});
}

// The hive whose bogus class-name offset made libhivex abort the run inside
// the deletion: the key is deleted, the file scan runs and the report is
// written; the hive reads whole afterwards.
TEST_F(OfflineTest, HiveThatAbortedTheDeletionIsCleaned) {
  Plant("Windows/System32/config/SYSTEM",
        ReadFile(DREL_TEST_FIXTURES "/hive-class-offset-abort.hive"));
  Plant("Users/Public/drelfx-dropper.tmp", "dropped");
  environment.emplace_back("DREL_REGISTRY", hive);
  WriteConfig("SpecialFiles:\n  - drelfx-dropper\nScanPaths:\n  - C:\\Users\n"
              "DeleteFile: true\nTerminateProcess: false\n");
  WriteRules(
      "rule Never { condition: false }\n",
      "rule evil_key { strings: $a = \"evil\" wide nocase condition: $a }\n",
      "");
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0) << result.console << result.errors;
  EXPECT_TRUE(result.hasReport);
  EXPECT_NE(result.console.find(
                "Delete System\\CurrentControlSet\\Services\\Evil success"),
            std::string::npos)
      << result.console;
  EXPECT_EQ(access((volume + "/Users/Public/drelfx-dropper.tmp").c_str(), F_OK),
            -1)
      << result.console;
  std::string out;
  EXPECT_EQ(RunCommand({"hivexregedit", "--export", "--prefix",
                        "HKEY_LOCAL_MACHINE\\SYSTEM", hive, "\\"},
                       &out),
            0);
  EXPECT_EQ(out.find("Services\\Evil]"), std::string::npos) << out;
  EXPECT_NE(out.find("Services\\Good]"), std::string::npos) << out;
}

// A hive cannot blind the scan: a key whose name is no text and a value
// larger than libhivex reads are each said, recorded as a skip and passed
// over, and the rest of the services is scanned and cleaned.
TEST_F(OfflineTest, UnreadableKeyOrValueSkipsOnlyItself) {
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Default\"=dword:00000001\n"
      "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n" +
      Key("ControlSet001", "") + Key("ControlSet001", "Aaaa") +
      "\"Blob\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c\n" +
      Key("ControlSet001", "Bbbb") + Key("ControlSet001", "drelfxHIT");
  MakeHive(text);
  std::string bytes = ReadFile(hive);
  size_t bbbb = FindKeyCell(bytes, "Bbbb");
  size_t aaaa = FindKeyCell(bytes, "Aaaa");
  ASSERT_NE(bbbb, 0u);
  ASSERT_NE(aaaa, 0u);
  // Bbbb's name as UTF-16 with a lone low surrogate; Aaaa's value claims
  // 9,000,000 bytes.
  bytes[bbbb + 6] = static_cast<char>(bytes[bbbb + 6] & ~0x20);
  bytes.replace(bbbb + 0x50, 4,
                std::string("\0\xDC"
                            "B\0",
                            4));
  Put32(bytes, ValueCell(bytes, aaaa, 0) + 8, 9000000);
  Checksum(bytes);
  Plant("Windows/System32/config/SYSTEM", bytes);
  environment.emplace_back("DREL_REGISTRY", hive);
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: true\n"
              "TerminateProcess: false\n");
  WriteRules(
      "", "rule Key_Rule { strings: $m = \"drelfxHIT\" wide condition: $m }\n",
      "");
  RunResult result = Run();
  EXPECT_NE(result.console.find(
                "Delete System\\CurrentControlSet\\Services\\drelfxHIT "
                "success"),
            std::string::npos)
      << result.console;
  for (const char *line :
       {"[!]Skip part of "
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services, it "
        "cannot be read\n",
        "[!]Skip part of "
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Aaaa, "
        "it cannot be read\n"})
    EXPECT_NE(result.console.find(line), std::string::npos)
        << line << result.console;
  const std::string record = ReadFile(dir + "/backup/journal.jsonl");
  EXPECT_NE(record.find("subkey 2: its name cannot be read"), std::string::npos)
      << record;
  EXPECT_NE(record.find("value 1 (Blob) cannot be read"), std::string::npos)
      << record;
}

// A hive that is no hive is refused with one clear line; the scan finds no
// registry and the run goes on.
TEST_F(OfflineTest, UnreadableHiveIsRefused) {
  Plant("Windows/System32/config/SYSTEM", "regf" + std::string(5000, '\x01'));
  environment.emplace_back("DREL_REGISTRY", hive);
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: false\n"
              "TerminateProcess: false\n");
  WriteRules("", "rule Key_Rule { strings: $m = \"S\" wide condition: $m }\n",
             "");
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.console.find("Delete "), std::string::npos);
  EXPECT_TRUE(ReadFile(hive) == "regf" + std::string(5000, '\x01'));
}

} // namespace
