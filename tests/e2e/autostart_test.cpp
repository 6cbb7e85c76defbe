// The autostart scan end to end on a planted offline volume: SYSTEM,
// SOFTWARE and two users' NTUSER.DAT made with hivexregedit, payloads in
// place; every place found and cleaned with a backup, put back by
// --restore, left alone by a detect-only run and by a run without the key.
// The hives are read back with hivexregedit, never with drel's own reader.
#include "harness.h"
#include "test_files.h"
#include "common/hive_fixture.h"
#include "open_gate.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The bytes the Payload rule matches: every file planted with them counts as malicious, and the
// files holding only "MZ clean" do not.
const char *const Mark = "DRELFX-AUTOSTART-PAYLOAD-5e1c";
// ProfileList keys in SOFTWARE map these SIDs to the users' folders, so each user's hive appears
// in the console as HKEY_USERS followed by the SID, as the first test expects for ann.
const char Ann[] = "S-1-5-21-7-7-7-1001";
const char Bob[] = "S-1-5-21-7-7-7-1002";

// Registry text for hex(2): a REG_EXPAND_SZ with its terminator.
std::string Expandable(const std::string &text) {
  // Each ASCII character becomes a little-endian UTF-16 pair, its code and then 00; e.g. "A" gives
  // "hex(2):41,00,00,00", the last two bytes being the terminator.
  std::string out = "hex(2):";
  char byte[8];
  for (char c : text) {
    // The cast keeps a byte above 0x7f from widening to a negative int, which %02x would print as
    // eight digits.
    std::snprintf(byte, sizeof byte, "%02x,00,", static_cast<unsigned char>(c));
    out += byte;
  }
  return out + "00,00";
}

// ASCII text as UTF-16LE, with or without a byte-order mark.
std::string Utf16(const std::string &text, bool bom) {
  // Correct only for ASCII text: each character gets a zero high byte. The mark FF FE is the
  // little-endian byte-order mark.
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// A task's XML as the scheduler writes it, starting one program.
std::string TaskXml(const std::string &command, const std::string &arguments) {
  // The Arguments element is left out when arguments are empty, and lines end in CRLF.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\" "
         "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <Actions Context=\"Author\">\r\n    <Exec>\r\n      <Command>" +
         command + "</Command>\r\n" +
         (arguments.empty()
              ? ""
              : "      <Arguments>" + arguments + "</Arguments>\r\n") +
         "    </Exec>\r\n  </Actions>\r\n</Task>\r\n";
}

// hivexregedit makes a key only below one it has: every key above one that
// the text names gets a line of its own first.
std::string WithParents(const std::string &prefix, const std::string &text) {
  // seen starts and ends every entry with a newline, so the search at the parent check matches
  // only a whole recorded path and never a prefix of a longer one.
  std::string out, seen = "\n";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only key lines, "[path]", are looked at; value lines and blank lines pass through unchanged.
    if (line.size() > 2 && line[0] == '[') {
      // Drops the brackets, so the line must end in ']' with no trailing CR.
      std::string path = line.substr(1, line.size() - 2);
      // The search starts past the prefix, so the prefix and any backslash inside it never get
      // lines of their own; e.g. prefix "HKEY_CURRENT_USER" and key
      // "HKEY_CURRENT_USER\Software\Microsoft\Run" emit "HKEY_CURRENT_USER\Software" and then
      // "HKEY_CURRENT_USER\Software\Microsoft".
      for (size_t slash = path.find('\\', prefix.size() + 1);
           slash != std::string::npos; slash = path.find('\\', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (seen.find("\n" + parent + "\n") == std::string::npos) {
          out += "[" + parent + "]\n\n";
          seen += parent + "\n";
        }
      }
      // The key itself is recorded, so a deeper key later in the text does not emit it again.
      seen += path + "\n";
    }
    out += line + "\n";
  }
  return out;
}

// Plants an offline Windows volume under root/volume, with its hives built by hivexregedit and its
// payload files in place, and points the program at it through DREL_REGISTRY.
class AutostartTest : public DrelTest {
protected:
  void SetUp() override {
    DrelTest::SetUp();
    // The planted volume is read only by the POSIX build, so the wine run skips this fixture.
    if (IsWine())
      GTEST_SKIP() << "the planted volume is the POSIX build's offline run";
    if (RunCommand({"sh", "-c", "command -v hivexregedit"}) != 0)
      GTEST_SKIP() << "hivexregedit (libwin-hivex-perl) is not installed";
    volume = root + "/volume";
    mkdir(volume.c_str(), 0755);
    config = volume + "/Windows/System32/config";
    annHive = volume + "/Users/ann/NTUSER.DAT";
    bobHive = volume + "/Users/bob/NTUSER.DAT";
    // Every planted file starting "MZ " followed by Mark is an image the Payload rule flags.
    const std::string bad = std::string("MZ ") + Mark;
    // Each of these paths is named by an autostart value or task below; agent.exe, userinit.exe
    // and explorer.exe are clean, so the values naming them must survive.
    Plant("ProgramData/Updater/UpdSvc.exe", bad);
    Plant("Program Files/Vendor/agent.exe", "MZ clean");
    Plant("Windows/System32/userinit.exe", "MZ clean");
    Plant("Windows/explorer.exe", "MZ clean");
    Plant("evil/implant.exe", bad);
    Plant("Windows/System32/sethcdbg.exe", bad);
    Plant("Windows/System32/appinit.dll", bad);
    Plant("Users/ann/AppData/Roaming/m.exe", bad);
    Plant("ProgramData/Microsoft/Windows/Start Menu/Programs/StartUp/drop.bat",
          std::string("@echo ") + Mark);
    // The arguments hold "&amp;", which the scan is expected to print decoded as "& more".
    Plant("Windows/System32/Tasks/DrelfxTask",
          Utf16(TaskXml("C:\\evil\\implant.exe", "-q &amp; more"), true));
    // This task reaches the payload through %windir%\.., yet it sits under Microsoft\Windows and
    // must be kept as one of Windows' own tasks.
    Plant("Windows/System32/Tasks/Microsoft/Windows/Defrag/ScheduledDefrag",
          Utf16(TaskXml("%windir%\\..\\evil\\implant.exe", ""), true));
    // A task file that the scheduler has no entry for.
    Plant("Windows/System32/Tasks/Stray",
          TaskXml("C:\\Windows\\System32\\sethcdbg.exe", ""));
    // SYSTEM holds only Select\Current=1 and an empty ControlSet001\Services, enough for the scan
    // to pick its control set and find no services.
    MakeHive(
        config + "/SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\n");
    // Begins with '[', so each use below opens a key line below CurrentVersion.
    const std::string nt =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // SOFTWARE holds one case for each place: Run with a payload, a clean program and a binary
    // value; a Wow6432Node RunOnce; a Winlogon Userinit naming two programs; a debugger;
    // AppInit_DLLs; the DrelfxTask's Tree, Tasks and Logon keys, all under one Id; the Defrag
    // task's Tree key; and both users' ProfileList entries.
    MakeHive(
        config + "/SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE",
        "[HKEY_LOCAL_"
        "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n"
        "\"Updater\"=" +
            Expandable("\"%ProgramData%\\Updater\\UpdSvc.exe\" -run") +
            "\n"
            "\"Agent\"=\"C:\\\\Program Files\\\\Vendor\\\\agent.exe -x\"\n"
            "\"Blob\"=hex:01,02,03\n\n" +
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\"
            "CurrentVersion\\RunOnce]\n\"Once\"=\"C:\\\\evil\\\\implant."
            "exe\"\n\n" +
            nt +
            "\\Winlogon]\n"
            "\"Userinit\"=\"C:\\\\Windows\\\\system32\\\\userinit.exe,"
            "C:\\\\evil\\\\implant.exe,\"\n\"Shell\"=\"explorer.exe\"\n\n" +
            nt +
            "\\Image File Execution Options\\sethc.exe]\n"
            "\"Debugger\"=\"C:\\\\Windows\\\\System32\\\\sethcdbg.exe\"\n"
            "\"Other\"=dword:00000001\n\n" +
            nt +
            "\\Windows]\n"
            "\"AppInit_DLLs\"=\"C:\\\\Windows\\\\System32\\\\appinit."
            "dll\"\n\n" +
            nt +
            "\\Schedule\\TaskCache\\Tree\\DrelfxTask]\n"
            "\"Id\"=\"{0D0E0F00-1111-2222-3333-444455556666}\"\n\n" +
            nt +
            "\\Schedule\\TaskCache\\Tasks\\{0D0E0F00-1111-2222-3333-"
            "444455556666}]\n"
            "\"Path\"=\"\\\\DrelfxTask\"\n\n" +
            nt +
            "\\Schedule\\TaskCache\\Logon\\{0D0E0F00-1111-2222-3333-"
            "444455556666}]\n\n" +
            nt +
            "\\Schedule\\TaskCache\\Tree\\Microsoft\\Windows\\Defrag\\Scheduled"
            "Defrag]\n"
            "\"Id\"=\"{0A0A0A0A-1111-2222-3333-444455556666}\"\n\n" +
            nt + "\\ProfileList\\" + Ann + "]\n\"ProfileImagePath\"=" +
            Expandable("%SystemDrive%\\Users\\ann") + "\n\n" + nt +
            "\\ProfileList\\" + Bob +
            "]\n\"ProfileImagePath\"=\"C:\\\\Users\\\\bob\"\n");
    // ann's Run holds a payload reached through %APPDATA% and a clean value whose name the Name
    // rule matches.
    MakeHive(annHive, "HKEY_CURRENT_USER",
             "[HKEY_CURRENT_"
             "USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\n"
             "\"m\"=" +
                 Expandable("%APPDATA%\\m.exe") +
                 "\n"
                 "\"drelfxRegName\"=\"C:\\\\Windows\\\\explorer.exe\"\n");
    // bob's hive names only a clean file, so the first test expects it byte for byte unchanged.
    MakeHive(bobHive, "HKEY_CURRENT_USER",
             "[HKEY_CURRENT_"
             "USER\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\n"
             "\"clean\"=\"C:\\\\Windows\\\\explorer.exe\"\n");
    environment.emplace_back("DREL_REGISTRY", config + "/SYSTEM");
    // The first rule set flags the payload bytes; the second matches the value name drelfxRegName,
    // as UTF-16 and in any case.
    WriteRules("rule Payload { strings: $m = \"" + std::string(Mark) +
                   "\" condition: $m }\n",
               "rule Name { strings: $m = \"drelfxRegName\" wide nocase "
               "condition: $m }\n",
               "");
  }

  void Plant(const std::string &relative, const std::string &content) {
    std::string path = volume + "/" + relative;
    // The search starts past the volume path, so only folders inside the volume are made; mkdir
    // failing on a folder that already exists is harmless.
    for (size_t slash = path.find('/', volume.size() + 1);
         slash != std::string::npos; slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    // The temporary stream writes the content and closes at the end of the statement, before any
    // later step reads the file.
    std::ofstream(path, std::ios::binary) << content;
  }

  void MakeHive(const std::string &path, const std::string &prefix,
                const std::string &text) {
    // The path must lie under volume. The hive file is replaced by MinimalHive each time, so a
    // second MakeHive on the same path drops everything merged before.
    Plant(path.substr(volume.size() + 1), MinimalHive());
    std::string reg = root + "/fixture.reg";
    // The header line is required before the keys, whose parents WithParents adds first.
    std::ofstream(reg, std::ios::binary)
        << "Windows Registry Editor Version 5.00\n\n" +
               WithParents(prefix, text);
    // A failed merge ends only MakeHive, not the calling test, but it is still reported as a
    // failure.
    ASSERT_EQ(
        RunCommand({"hivexregedit", "--merge", "--prefix", prefix, path, reg}),
        0)
        << path;
  }

  // Exports the whole hive from its root, with every key named under prefix, and returns the
  // captured text.
  std::string Export(const std::string &hive, const std::string &prefix) {
    std::string out;
    RunCommand({"hivexregedit", "--export", "--prefix", prefix, hive, "\\"},
               &out);
    return out;
  }
  std::string Software() {
    return Export(config + "/SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE");
  }
  std::string User(const std::string &hive) {
    return Export(hive, "HKEY_CURRENT_USER");
  }

  void Configure(const std::string &extra) {
    // No special files and no scan paths, so only the autostart places and what they name are
    // scanned; files may be deleted and processes are never terminated.
    WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: true\n"
                "TerminateProcess: false\n" +
                extra);
  }

  std::string volume, config, annHive, bobHive;
};

} // namespace

// Every place: found, backed up and removed (a Winlogon program taken out of
// its value, the rest kept), and put back by --restore.
TEST_F(AutostartTest, EveryPlaceIsCleanedAndRestored) {
  Configure("ScanAutostarts: true\n");
  // Snapshots taken before the run: SOFTWARE and ann as exported text, to compare after --restore;
  // bob and SYSTEM as raw bytes, since they must not change at all.
  const std::string software = Software(), ann = User(annHive),
                    bob = ReadFile(bobHive),
                    system = ReadFile(config + "/SYSTEM");
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0) << result.console;
  const std::string &console = result.console;
  EXPECT_NE(console.find("[Autostart Scan]\n"), std::string::npos) << console;
  // Updater's %ProgramData% is shown expanded, Agent is reported clean, the binary Blob is
  // skipped, and the Defrag task is kept with its reason.
  for (const char *line : {
           "Image file malicious, "
           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\"
           "CurrentVersion\\Run\\Updater -> "
           "C:\\ProgramData\\Updater\\UpdSvc.exe\n",
           "Delete "
           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
           "Run\\Updater success\n",
           "[Autostart][0], HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\"
           "CurrentVersion\\Run\\Agent -> C:\\Program Files\\Vendor\\agent.exe "
           "-x\n",
           "[!]Autostart value is not text, not "
           "scanned:HKEY_LOCAL_MACHINE\\SOFTWARE\\"
           "Microsoft\\Windows\\CurrentVersion\\Run\\Blob\n",
           "Delete "
           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\"
           "CurrentVersion\\RunOnce\\Once success\n",
           "Delete HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows "
           "NT\\CurrentVersion\\"
           "Winlogon\\Userinit success\n",
           "Delete HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows "
           "NT\\CurrentVersion\\"
           "Image File Execution Options\\sethc.exe\\Debugger success\n",
           "Delete HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows "
           "NT\\CurrentVersion\\"
           "Windows\\AppInit_DLLs success\n",
           "Matched Value Name, "
           "HKEY_USERS\\S-1-5-21-7-7-7-1001\\Software\\Microsoft\\"
           "Windows\\CurrentVersion\\Run -> drelfxRegName\n",
           "Image file malicious, "
           "HKEY_USERS\\S-1-5-21-7-7-7-1001\\Software\\Microsoft\\"
           "Windows\\CurrentVersion\\Run\\m -> "
           "C:\\Users\\ann\\AppData\\Roaming\\m.exe\n",
           "[*]Startup folder added to the file "
           "scan:C:\\ProgramData\\Microsoft\\"
           "Windows\\Start Menu\\Programs\\StartUp\n",
           "[Autostart][0], HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows "
           "NT\\"
           "CurrentVersion\\Schedule\\TaskCache\\Tree\\DrelfxTask -> "
           "C:\\evil\\implant.exe -q & more\n",
           "Delete HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows "
           "NT\\CurrentVersion\\"
           "Schedule\\TaskCache\\Tree\\DrelfxTask success\n",
           "[*]Kept HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows "
           "NT\\CurrentVersion\\"
           "Schedule\\TaskCache\\Tree\\Microsoft\\Windows\\Defrag\\ScheduledDef"
           "rag, "
           "Windows needs it: a task of Windows' own\n",
           "[*]Task file without its TaskCache "
           "entry:C:\\Windows\\System32\\Tasks\\Stray\n",
           "Delete C:\\Windows\\System32\\Tasks\\Stray success\n",
       })
    EXPECT_NE(console.find(line), std::string::npos) << line << "\n" << console;
  // The clean explorer.exe named by ann's and bob's values is never deleted as a file.
  EXPECT_EQ(console.find("explorer.exe success"), std::string::npos);

  const std::string after = Software();
  EXPECT_EQ(after.find("\"Updater\""), std::string::npos) << after;
  EXPECT_EQ(after.find("\"Once\""), std::string::npos) << after;
  EXPECT_EQ(after.find("\"Debugger\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"Agent\""), std::string::npos) << after;
  // hivexregedit exports the binary value as hex(3), so this shows Blob's bytes untouched.
  EXPECT_NE(after.find("\"Blob\"=hex(3):01,02,03"), std::string::npos) << after;
  EXPECT_NE(after.find("\"Other\"=dword:00000001"), std::string::npos) << after;
  // userinit.exe stays in Userinit, the planted program is gone.
  EXPECT_NE(after.find("\"Userinit\"=" +
                       Expandable("C:\\Windows\\system32\\userinit.exe,")
                           .replace(0, 7, "hex(1):")),
            std::string::npos)
      << after;
  // AppInit_DLLs is kept but emptied to its terminator, not removed.
  EXPECT_NE(after.find("\"AppInit_DLLs\"=hex(1):00,00"), std::string::npos)
      << after;
  const std::string annAfter = User(annHive);
  EXPECT_EQ(annAfter.find("\"m\""), std::string::npos) << annAfter;
  EXPECT_EQ(annAfter.find("drelfxRegName"), std::string::npos) << annAfter;
  // The task's Tree key and its Tasks and Logon keys under the Id starting {0D0E0F00 are removed
  // together.
  EXPECT_EQ(after.find("DrelfxTask"), std::string::npos) << after;
  EXPECT_EQ(after.find("{0D0E0F00"), std::string::npos) << after;
  EXPECT_NE(after.find("ScheduledDefrag"), std::string::npos) << after;
  const std::string tasks = volume + "/Windows/System32/Tasks/";
  const std::string taskXml =
      Utf16(TaskXml("C:\\evil\\implant.exe", "-q &amp; more"), true);
  EXPECT_NE(access((tasks + "DrelfxTask").c_str(), F_OK), 0);
  EXPECT_NE(access((tasks + "Stray").c_str(), F_OK), 0);
  EXPECT_EQ(access((tasks + "Microsoft/Windows/Defrag/ScheduledDefrag").c_str(),
                   F_OK),
            0);
  EXPECT_EQ(ReadFile(bobHive), bob);
  EXPECT_EQ(ReadFile(config + "/SYSTEM"), system);
  // drop.bat is deleted by the file scan that the Startup folder was added to.
  EXPECT_NE(
      access((volume + "/ProgramData/Microsoft/Windows/Start Menu/Programs/"
                       "StartUp/drop.bat")
                 .c_str(),
             F_OK),
      0);
  // The journal names the place of each backup; Winlogon's entry shows the partial edit was
  // recorded.
  const std::string record = ReadFile(dir + "/backup/journal.jsonl");
  EXPECT_NE(record.find("\"kind\":\"autostart\",\"place\":\"winlogon\""),
            std::string::npos)
      << record;

  // The same configuration is run again, now with --restore, which reads the backups the cleaning
  // run wrote.
  arguments = {"--restore"};
  RunResult restore = Run();
  EXPECT_EQ(restore.exitCode, 0) << restore.console;
  // After restoring, both exports must equal the snapshots taken before the first run.
  EXPECT_EQ(Software(), software);
  EXPECT_EQ(User(annHive), ann);
  EXPECT_EQ(ReadFile(volume + "/ProgramData/Microsoft/Windows/Start Menu/"
                              "Programs/StartUp/drop.bat"),
            std::string("@echo ") + Mark);
  // The task file comes back byte for byte, byte-order mark included.
  EXPECT_EQ(ReadFile(tasks + "DrelfxTask"), taskXml);
  EXPECT_EQ(ReadFile(tasks + "Stray"),
            TaskXml("C:\\Windows\\System32\\sethcdbg.exe", ""));
}

// Detect-only finds the same and changes nothing; a run without the key
// does not look at the places at all.
TEST_F(AutostartTest, DetectOnlyAndRunsWithoutTheKeyChangeNothing) {
  // scans says whether the autostart scan must appear in the console for this row.
  struct Case {
    const char *what;
    std::string extra;
    std::vector<std::string> arguments;
    bool scans;
  };
  const std::vector<Case> cases = {
      {"detect-only", "ScanAutostarts: true\n", {"--detect-only"}, true},
      {"DeleteAutostart false",
       "ScanAutostarts: true\nDeleteAutostart: false\n",
       {},
       true},
      {"no key", "", {}, false},
      {"key false", "ScanAutostarts: false\n", {}, false},
  };
  // Raw bytes of all four hives, compared after each row.
  std::vector<std::string> hives = {config + "/SOFTWARE", config + "/SYSTEM",
                                    annHive, bobHive};
  std::vector<std::string> before;
  for (const std::string &hive : hives)
    before.push_back(ReadFile(hive));
  // All rows share one volume, so each row relies on the rows before it having changed nothing.
  for (const Case &row : cases) {
    SCOPED_TRACE(row.what);
    Configure(row.extra);
    arguments = row.arguments;
    RunResult result = Run();
    EXPECT_EQ(result.console.find("[Autostart Scan]") != std::string::npos,
              row.scans)
        << result.console;
    if (!row.scans) {
      // Without the key, not even a mention of autostarts may appear.
      EXPECT_EQ(result.console.find("Autostart"), std::string::npos)
          << result.console;
    }
    if (row.scans) {
      // When deletion is off, the payload's value is found and reported as kept.
      EXPECT_NE(
          result.console.find("[*]Kept HKEY_LOCAL_MACHINE\\SOFTWARE\\"
                              "Microsoft\\Windows\\CurrentVersion\\Run\\"
                              "Updater, autostart entries are not removed"),
          std::string::npos)
          << result.console;
    }
    // No deletion of any kind succeeds in any row.
    EXPECT_EQ(result.console.find(" success\n"), std::string::npos)
        << result.console;
    for (size_t i = 0; i < hives.size(); i++)
      EXPECT_EQ(ReadFile(hives[i]), before[i]) << hives[i];
  }
}

// Launch strings that name nothing sound: each said, none a crash, nothing
// but the matching entry changed.
TEST_F(AutostartTest, BadLaunchStringsAreSaidAndLeftAlone) {
  // 32 * 1024 is 32768 characters, one past the 32767 limit in the expected message.
  const std::string huge(32 * 1024, 'a');
  // Rebuilds SOFTWARE from a fresh hive, so only these values exist: empty, a lone opening quote,
  // arguments only, too long, ".." steps back to the payload, UNC, device, a quoted folder, and a
  // Tree key whose Id has no task behind it.
  MakeHive(config + "/SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE",
           "[HKEY_LOCAL_"
           "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n"
           "\"Empty\"=\"\"\n\"Quote\"=\"\\\"C:\\\\evil\\\\implant.exe\"\n"
           "\"Args\"=\" -k netsvcs\"\n\"Huge\"=\"" +
               huge +
               "\"\n"
               "\"Dots\"=\"C:\\\\Windows\\\\..\\\\..\\\\evil\\\\implant.exe\"\n"
               "\"Unc\"=\"\\\\\\\\server\\\\share\\\\x.exe\"\n"
               "\"Device\"=\"\\\\\\\\.\\\\PhysicalDrive0\"\n"
               "\"Folder\"=\"\\\"C:\\\\evil\\\"\"\n\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows "
               "NT\\CurrentVersion\\"
               "Schedule\\TaskCache\\Tree\\Orphan]\n\"Id\"=\"{00000000-0000-"
               "0000-0000-000000000001}\"\n");
  const std::string tasks = "Windows/System32/Tasks/";
  // The length is given because the literal holds a NUL, at which a plain string would stop.
  Plant(tasks + "Junk", std::string("\x00\x01\xFF garbage \x80", 13));
  // Without a byte-order mark the UTF-16 XML must still be read: the expected output deletes this
  // file.
  Plant(tasks + "NoBom", Utf16(TaskXml("C:\\evil\\implant.exe", ""), false));
  // 10 << 20 spaces make the file about 10 MiB, above the 1 MiB limit.
  Plant(tasks + "Huge", "<Task>" + std::string(10 << 20, ' ') + "</Task>");
  // A task whose only action is a ComHandler names no program.
  Plant(tasks + "NoExec", "<Task><Actions><ComHandler><ClassId>{x}</ClassId>"
                          "</ComHandler></Actions></Task>");
  Configure("ScanAutostarts: true\n");
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0) << result.console;
  const std::string run =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\";
  // The Quote and Dots values are deleted, since both resolve to the payload; each other bad
  // string gets its own reason and stays.
  for (const std::string &line : {
           "[!]Autostart image not scanned, " + run +
               "Empty: the launch string is empty\n",
           "[!]Autostart image not scanned, " + run +
               "Unc: a UNC path, which is not opened\n",
           "[!]Autostart image not scanned, " + run +
               "Device: a device path, which is not opened\n",
           "[!]Autostart image not scanned, " + run +
               "Folder: the launch string names a folder\n",
           "[!]Autostart image not scanned, " + run +
               "Huge: the launch string is longer than 32767 characters\n",
           "Delete " + run + "Quote success\n",
           std::string("[!]Task without its XML, its program is not known:"
                       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\"
                       "CurrentVersion\\Schedule\\TaskCache\\Tree\\Orphan\n"),
           std::string(
               "[!]Task not scanned, C:\\Windows\\System32\\Tasks\\Junk: "
               "the task's file is not task XML\n"),
           std::string(
               "[!]Task not scanned, C:\\Windows\\System32\\Tasks\\Huge: "
               "the task's XML is larger than 1 MiB\n"),
           std::string("[*]Task starts no program (no Exec):"
                       "C:\\Windows\\System32\\Tasks\\NoExec\n"),
           std::string("Delete C:\\Windows\\System32\\Tasks\\NoBom success\n"),
           "Delete " + run + "Dots success\n",
       })
    EXPECT_NE(result.console.find(line), std::string::npos)
        << line << result.console;
  const std::string after = Software();
  for (const char *kept : {"\"Empty\"", "\"Args\"", "\"Huge\"", "\"Unc\"",
                           "\"Device\"", "\"Folder\""})
    EXPECT_NE(after.find(kept), std::string::npos) << kept;
  EXPECT_NE(after.find("Orphan"), std::string::npos);
  // Task files that could not be read, or start no program, stay on the volume.
  for (const char *kept : {"Junk", "Huge", "NoExec"})
    EXPECT_EQ(access((volume + "/" + tasks + kept).c_str(), F_OK), 0) << kept;
  EXPECT_EQ(after.find("\"Quote\""), std::string::npos);
  EXPECT_EQ(after.find("\"Dots\""), std::string::npos);
}

// The folder of a task's XML is swapped for a link to another folder holding
// a file of the same name right when the scan opens the XML to read it: the
// file that was read is the one copied and deleted, through the folder that
// was opened, and the file beyond the link stays.
TEST_F(AutostartTest, TaskFolderSwappedAfterTheReadDeletesNothingOutside) {
  const std::string tasks = volume + "/Windows/System32/Tasks";
  const std::string scanned = Utf16(TaskXml("C:\\evil\\implant.exe", ""), true);
  const std::string unrelated = "an unrelated file outside the tasks folder";
  // On the volume, where the offline paths may lead.
  const std::string outside = volume + "/Users/Public";
  Plant("Windows/System32/Tasks/Drelfx/Job", scanned);
  // Same file name as the task, but content the scan must never copy or delete.
  Put(outside + "/Job", unrelated);
  Configure("ScanAutostarts: true\n");
  const std::string folder = tasks + "/Drelfx";
  const std::string job = folder + "/Job";
  OpenGate gate;
  bool swapped = false;
  // Without root, or when the watch cannot be set, the swap cannot be timed, so the test is
  // skipped.
  if (geteuid() != 0 ||
      !gate.Watch(
          folder,
          [&] {
            // Swaps only on the first matching open; later opens of the same path go on without a
            // second swap.
            if (swapped)
              return;
            swapped = true;
            // The folder that was opened moves to root/moved, and a link to outside takes its old
            // name, so the same path now leads to outside's Job.
            rename(folder.c_str(), (root + "/moved").c_str());
            symlink(outside.c_str(), folder.c_str());
          },
          [job](int fd) {
            // Resolves the held descriptor's path through /proc; readlink adds no terminator, so
            // only n bytes are used, and one byte is kept spare.
            char target[4096];
            std::string link = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            // Only an open of the task's Job in its original folder counts.
            return n > 0 && std::string(target, static_cast<size_t>(n)) == job;
          }))
    GTEST_SKIP() << "holding the program's opens takes fanotify, as root";
  RunResult result = Run();
  gate.Stop();
  ASSERT_FALSE(result.timedOut);
  ASSERT_TRUE(swapped) << "the task's XML was never opened";
  // Removes just the link, not the folder it points at, before the checks below.
  unlink(folder.c_str());
  EXPECT_NE(result.console.find(
                "Delete C:\\Windows\\System32\\Tasks\\Drelfx\\Job success\n"),
            std::string::npos)
      << result.console;
  EXPECT_EQ(ReadFile(outside + "/Job"), unrelated) << result.console;
  // The Job that was read was deleted from the folder that was opened, which now lies at
  // root/moved.
  EXPECT_FALSE(PathExists(root + "/moved/Job")) << result.console;
  // The one copy of the task is what was read.
  int copies = 0;
  DIR *backups = opendir((dir + "/backup").c_str());
  ASSERT_NE(backups, nullptr);
  while (struct dirent *entry = readdir(backups)) {
    const std::string content = ReadFile(dir + "/backup/" + entry->d_name);
    EXPECT_NE(content, unrelated) << entry->d_name;
    // Each backup holding the scanned XML adds one; the unrelated file must never appear.
    copies += content == scanned;
  }
  closedir(backups);
  EXPECT_EQ(copies, 1);
}

namespace {

// UTF-16LE with a byte-order mark and CRLF line ends, as "reg export"
// writes; the text is ASCII.
std::string Utf16Export(const std::string &text) {
  // A newline becomes the pair "\r\0" first, given a length since the literal holds a NUL; e.g.
  // "A\n" yields FF FE 41 00 0D 00 0A 00.
  std::string out = "\xFF\xFE";
  for (char c : text) {
    if (c == '\n')
      out += std::string("\r\0", 2);
    out += c;
    out += '\0';
  }
  return out;
}

// Runs against wine's own registry through wine reg import and export, not a planted volume.
class AutostartWineTest : public DrelTest {
protected:
  // Puts a POSIX path on wine's Z: drive, turning slashes to backslashes; e.g. /tmp/x.reg becomes
  // Z:\tmp\x.reg.
  static std::string WinePath(const std::string &path) {
    std::string windows = "Z:" + path;
    for (char &c : windows)
      c = c == '/' ? '\\' : c;
    return windows;
  }
  bool Import(const std::string &text) {
    // In the form "reg export" writes (UTF-16): wine reads the hex(2) bytes
    // of an 8-bit file as 8-bit text.
    std::string path = root + "/import.reg";
    std::ofstream(path, std::ios::binary) << Utf16Export(text);
    // True only when wine reg import exits with 0.
    return RunCommand({"wine", "reg", "import", WinePath(path)}) == 0;
  }
  std::string ExportKey(const std::string &key) {
    std::string file = root + "/export.reg";
    // The old export is removed first, so a failed export can never hand back the previous key's
    // text.
    unlink(file.c_str());
    if (RunCommand({"wine", "reg", "export", key, WinePath(file), "/y"}) != 0)
      return "(no key)";
    return ReadFile(file);
  }
};

} // namespace

// The prefix's own registry: a Run value of the machine and of the user and
// a debugger, each pointing at a planted payload, found and removed with a
// backup, and put back as "reg export" saw them.
TEST_F(AutostartWineTest, PrefixRegistryIsCleanedAndRestored) {
  if (!IsWine())
    GTEST_SKIP() << "the registry of a wine prefix is wine's";
  // The test works in a prefix of its own, so its registry edits leave every other run's registry
  // untouched.
  ASSERT_TRUE(UseOwnWinePrefix());
  const std::string drive = root + "/wine/drive_c";
  mkdir((drive + "/drelfx").c_str(), 0755);
  std::ofstream(drive + "/drelfx/upd.exe", std::ios::binary) << "MZ " << Mark;
  std::ofstream(drive + "/drelfx/dbg.exe", std::ios::binary) << "MZ " << Mark;
  // The task file goes in the prefix's tasks folder, outside the registry, and must be deleted and
  // put back too.
  const std::string task = drive + "/windows/system32/tasks/DrelfxTask";
  const std::string taskXml = Utf16(TaskXml("C:\\drelfx\\upd.exe", "/q"), true);
  std::ofstream(task, std::ios::binary) << taskXml;
  const std::string run = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\"
                          "CurrentVersion\\Run";
  const std::string userRun =
      "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\"
      "CurrentVersion\\Run";
  const std::string ifeo =
      "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\"
      "CurrentVersion\\Image File Execution Options\\sethc.exe";
  // The machine value quotes its path and adds -x, the user value is REG_EXPAND_SZ through
  // %SystemDrive%, and a debugger is set for sethc.exe; all three name a payload.
  ASSERT_TRUE(Import(
      "Windows Registry Editor Version 5.00\n\n[" + run +
      "]\n\"DrelfxUpdater\"=\"\\\"C:\\\\drelfx\\\\upd.exe\\\" -x\"\n\n[" +
      userRun +
      "]\n\"DrelfxUser\"=" + Expandable("%SystemDrive%\\drelfx\\upd.exe") +
      "\n\n[" + ifeo + "]\n\"Debugger\"=\"C:\\\\drelfx\\\\dbg.exe\"\n\n"));
  // Exports taken before the run, compared after --restore.
  const std::string before[] = {ExportKey(run), ExportKey(userRun),
                                ExportKey(ifeo)};
  // The Name rule's text appears in no value name here, so only the Payload rule can fire.
  WriteRules(
      "rule Payload { strings: $m = \"" + std::string(Mark) +
          "\" condition: $m }\n",
      "rule Name { strings: $m = \"drelfx-never\" wide condition: $m }\n", "");
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: true\n"
              "TerminateProcess: false\nScanAutostarts: true\n");
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0) << result.console;
  // The user's line is matched from \Software on, leaving out how the user's hive is named.
  for (const char *line :
       {"Delete "
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
        "Run\\DrelfxUpdater success\n",
        "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\DrelfxUser "
        "success\n",
        "Image File Execution Options\\sethc.exe\\Debugger success\n",
        "\\Tasks\\DrelfxTask success\n"})
    EXPECT_NE(result.console.find(line), std::string::npos)
        << line << result.console;
  EXPECT_EQ(ExportKey(run).find("DrelfxUpdater"), std::string::npos);
  EXPECT_EQ(ExportKey(userRun).find("DrelfxUser"), std::string::npos);
  EXPECT_EQ(ExportKey(ifeo).find("Debugger"), std::string::npos);
  // The task file must be gone after the cleaning run.
  EXPECT_NE(access(task.c_str(), F_OK), 0);

  arguments = {"--restore"};
  RunResult restore = Run();
  EXPECT_EQ(restore.exitCode, 0) << restore.console;
  // Each key must export exactly as it did before the cleaning run.
  EXPECT_EQ(ExportKey(run), before[0]);
  EXPECT_EQ(ExportKey(userRun), before[1]);
  EXPECT_EQ(ExportKey(ifeo), before[2]);
  EXPECT_EQ(ReadFile(task), taskXml);
}

// A value whose name holds a NUL is never removed: the registry calls would
// take the name up to the NUL and remove the other value of that name.
TEST_F(DrelTest, AutostartValueNamedWithANulIsKept) {
  if (IsWine())
    GTEST_SKIP() << "the NUL is written into a store file of the POSIX build";
  // A .reg text store, given through DREL_REGISTRY, stands for the registry in the POSIX build.
  const std::string store = root + "/store.reg";
  std::ofstream(store, std::ios::binary)
      << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_"
         "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n"
         "\"drelfx\"=\"keep.exe\"\n\"drelfx\\0Nul\"=\"other.exe\"\n\n";
  environment.emplace_back("DREL_REGISTRY", store);
  WriteConfig("SpecialFiles: []\nScanPaths: []\nDeleteFile: false\n"
              "TerminateProcess: false\nScanAutostarts: true\n");
  // The rule matches "Nul" in the value name as UTF-16, so only the second value is flagged.
  WriteRules("", "rule Nul { strings: $m = \"Nul\" wide condition: $m }\n", "");
  const std::string before = ReadFile(store);
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0) << result.console;
  // The flagged value is kept, named here up to its NUL, and the console gives the reason.
  EXPECT_NE(
      result.console.find("[!]Kept HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\"
                          "Windows\\CurrentVersion\\Run\\drelfx"),
      std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find(", its name holds a NUL\n"), std::string::npos)
      << result.console;
  // The store file is byte for byte unchanged, so neither value was removed.
  EXPECT_EQ(ReadFile(store), before);
}
