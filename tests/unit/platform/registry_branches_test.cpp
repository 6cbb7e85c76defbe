// Unit tests for the registry of an offline installation: SYSTEM, SOFTWARE
// and two users' NTUSER.DAT as one tree, each hive changed on its own, and
// RegDeleteValueW in both kinds of store. Hives are made and read back with
// hivexregedit, never with drel.
#ifndef _WIN32

#include "common/hive_fixture.h"
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs the command through the shell with its standard error discarded and collects all of its
// standard output. The status is the raw value from pclose, so 0 means exit 0. When popen fails,
// the output is empty and the status is -1.
std::string Command(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  char buffer[4096];
  size_t got;
  while (pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, got);
  int code = pipe != nullptr ? pclose(pipe) : -1;
  if (status != nullptr)
    *status = code;
  return out;
}

// Profile SIDs for the two users. The fixture gives each a ProfileList entry in SOFTWARE and its
// own user hive.
const char Ann[] = "S-1-5-21-1-2-3-1001";
const char Bob[] = "S-1-5-21-1-2-3-1002";
const char RunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string MachineRun =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Builds an offline volume under dir_/vol: Windows\System32\config holds SYSTEM and software, and
// Users holds ann and Bob, each folder with a user hive.
class BranchesTest : public ScratchDirectoryTest {
protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    // `command -v` prints nothing when the tool is absent, so an empty output means skip.
    if (Command("command -v hivexregedit").empty())
      GTEST_SKIP() << "hivexregedit (libwin-hivex-perl) is not installed";
    config_ = dir_ / "vol" / "Windows" / "System32" / "config";
    fs::create_directories(config_);
    fs::create_directories(dir_ / "vol" / "Users" / "ann");
    fs::create_directories(dir_ / "vol" / "Users" / "Bob");
    // Select\Current is 1, so the tests reach ControlSet001\Services\A through CurrentControlSet.
    Make(config_ / "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM",
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\A]\n"
         "\"Type\"=dword:00000010\n");
    // The SOFTWARE hive is written as lowercase "software". Ann's ProfileImagePath is an
    // expandable string with %SystemDrive%. Bob's is a plain string naming "bob", while his folder
    // is "Bob". S-1-5-21-9 names a folder that does not exist.
    Make(config_ / "software", "HKEY_LOCAL_MACHINE\\SOFTWARE",
         std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\"
                     "CurrentVersion\\Run]\n\"Updater\"=\"C:\\\\x.exe\"\n"
                     "\"Keep\"=\"C:\\\\k.exe\"\n\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\"
                     "CurrentVersion\\ProfileList\\") +
             Ann + "]\n\"ProfileImagePath\"=hex(2):" +
             HexText("%SystemDrive%\\Users\\ann") + "\n\n" +
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\"
             "CurrentVersion\\ProfileList\\" +
             Bob +
             "]\n\"ProfileImagePath\"=\"C:\\\\Users\\\\bob\"\n\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\"
             "CurrentVersion\\ProfileList\\S-1-5-21-9]\n"
             "\"ProfileImagePath\"=\"C:\\\\Users\\\\gone\"\n");
    // The two user hives are spelled NTUSER.DAT and ntuser.dat. Each holds one Run value named
    // after its user, for example "ann"="C:\ann.exe".
    for (const char *user : {"ann", "Bob"})
      Make(dir_ / "vol" / "Users" / user /
               (user[0] == 'a' ? "NTUSER.DAT" : "ntuser.dat"),
           "HKEY_CURRENT_USER",
           std::string("[HKEY_CURRENT_USER\\") + RunKey + "]\n\"" + user +
               "\"=\"C:\\\\" + user + ".exe\"\n");
    // Points drel at the SYSTEM hive and at the root of the volume.
    setenv("DREL_REGISTRY", (config_ / "SYSTEM").c_str(), 1);
    setenv("DREL_WINDOWS_ROOT", (dir_ / "vol").c_str(), 1);
  }
  // Unsets both variables so that the next test starts without them.
  void TearDown() override {
    unsetenv("DREL_REGISTRY");
    unsetenv("DREL_WINDOWS_ROOT");
    ScratchDirectoryTest::TearDown();
  }

  // Encodes ASCII text as UTF-16LE bytes for a hex(2) line, ending with a two-byte terminator. For
  // example, "C:" becomes "43,00,3a,00,00,00". Each character gets a zero high byte, so only ASCII
  // comes out right.
  static std::string HexText(const std::string &text) {
    std::string out;
    char byte[8];
    for (char c : text) {
      std::snprintf(byte, sizeof byte, "%02x,00,",
                    static_cast<unsigned char>(c));
      out += byte;
    }
    return out + "00,00";
  }

  // hivexregedit makes a key only below one it has: every key above one
  // that the text names gets a line of its own first.
  static std::string WithParents(const std::string &prefix,
                                 const std::string &text) {
    // seen starts with a newline, and every entry ends with one. A search for "\n" + parent + "\n"
    // therefore matches only whole paths, never a path that is a prefix of another.
    std::string out, seen = "\n";
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos)
        end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      // A header line "[path]" yields the path without its brackets. The size check leaves out
      // "[]".
      if (line.size() > 2 && line[0] == '[') {
        std::string path = line.substr(1, line.size() - 2);
        // The search for backslashes starts one past the prefix, so neither the prefix nor its own
        // parents get a line. For example, with prefix HKEY_LOCAL_MACHINE\SYSTEM (25 characters),
        // the path ...\SYSTEM\ControlSet001\Services\A first emits [..\ControlSet001] and then
        // [..\ControlSet001\Services].
        for (size_t slash = path.find('\\', prefix.size() + 1);
             slash != std::string::npos; slash = path.find('\\', slash + 1)) {
          std::string parent = path.substr(0, slash);
          if (seen.find("\n" + parent + "\n") == std::string::npos) {
            out += "[" + parent + "]\n\n";
            seen += parent + "\n";
          }
        }
        // The path itself is recorded as well, so a later key below it does not add it again.
        seen += path + "\n";
      }
      out += line + "\n";
    }
    return out;
  }

  // Each hive starts as MinimalHive and gets the text merged into it. The merge must exit with
  // status 0.
  void Make(const fs::path &hive, const std::string &prefix,
            const std::string &text) {
    WriteWholeFile(hive, MinimalHive());
    WriteWholeFile(dir_ / "in.reg", "Windows Registry Editor Version 5.00\n\n" +
                                        WithParents(prefix, text) + "\n");
    int status = 0;
    Command("hivexregedit --merge --prefix '" + prefix + "' '" + hive.string() +
                "' '" + (dir_ / "in.reg").string() + "'",
            &status);
    ASSERT_EQ(status, 0) << hive;
  }

  // Exports the whole hive from its root, with key names under the given prefix.
  static std::string Export(const fs::path &hive, const std::string &prefix) {
    return Command("hivexregedit --export --prefix '" + prefix + "' '" +
                   hive.string() + "' '\\'");
  }

  fs::path config_;
};

// The text of a value, or "(none)" when it cannot be read.
std::string Value(HKEY root, const std::string &path, const char *name) {
  // A key that cannot be opened gives "(no key)", which keeps it apart from a missing value.
  HKEY key;
  if (RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return "(no key)";
  // The buffer is zeroed and two bytes are held back, so the data always ends in a null WCHAR. For
  // example, dword 0x10 reads as the bytes 10 00 00 00, and Narrow yields "\x10".
  WCHAR data[256] = {};
  DWORD size = sizeof data - 2;
  LSTATUS status = RegQueryValueExW(key, Wide(name).c_str(), nullptr, nullptr,
                                    reinterpret_cast<BYTE *>(data), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? Narrow(data) : "(none)";
}

// Returns the open error unchanged, or else the result of the deletion. The key is closed after
// the deletion either way.
LSTATUS DeleteValue(HKEY root, const std::string &path, const char *name) {
  HKEY key;
  LSTATUS status =
      RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS)
    return status;
  status = RegDeleteValueW(key, Wide(name).c_str());
  RegCloseKey(key);
  return status;
}

} // namespace

TEST_F(BranchesTest, EveryHiveIsABranchOfOneTree) {
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\A",
                  "Type"),
            "\x10");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, MachineRun, "Updater"), "C:\\x.exe");
  EXPECT_EQ(Value(HKEY_USERS, std::string(Ann) + "\\" + RunKey, "ann"),
            "C:\\ann.exe");
  // ProfileList names the folder in another case than the volume's.
  EXPECT_EQ(Value(HKEY_USERS, std::string(Bob) + "\\" + RunKey, "Bob"),
            "C:\\Bob.exe");
  // S-1-5-21-9 points to a missing folder, so HKEY_USERS holds no branch for it.
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-21-9", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

// A value removed or set goes to the one hive that holds it; the others
// keep every byte.
TEST_F(BranchesTest, EachChangeGoesToItsOwnHive) {
  // Saves the bytes of every other hive, so the test can show that they stay unchanged.
  const fs::path ann = dir_ / "vol" / "Users" / "ann" / "NTUSER.DAT";
  const std::string system = ReadWholeFile(config_ / "SYSTEM");
  const std::string software = ReadWholeFile(config_ / "software");
  const std::string bob = ReadWholeFile(dir_ / "vol/Users/Bob/ntuser.dat");
  // "ANN" removes "ann" because names compare without case. The second call finds nothing, which
  // proves the value is gone from the store.
  EXPECT_EQ(DeleteValue(HKEY_USERS, std::string(Ann) + "\\" + RunKey, "ANN"),
            ERROR_SUCCESS);
  EXPECT_EQ(DeleteValue(HKEY_USERS, std::string(Ann) + "\\" + RunKey, "ann"),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Export(ann, "HKEY_CURRENT_USER").find("\"ann\""),
            std::string::npos);
  EXPECT_EQ(ReadWholeFile(config_ / "SYSTEM"), system);
  EXPECT_EQ(ReadWholeFile(config_ / "software"), software);
  EXPECT_EQ(ReadWholeFile(dir_ / "vol/Users/Bob/ntuser.dat"), bob);

  const std::string software64 = MachineRun;
  EXPECT_EQ(DeleteValue(HKEY_LOCAL_MACHINE, software64, "Updater"),
            ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(software64).c_str(), 0,
                          KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // Six bytes of UTF-16LE "C:" with a terminator. The export must show them as
  // hex(2):43,00,3a,00,00,00.
  const BYTE text[] = {'C', 0, ':', 0, 0, 0};
  EXPECT_EQ(
      RegSetValueExW(key, u"Updater", 0, REG_EXPAND_SZ, text, sizeof text),
      ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string exported =
      Export(config_ / "software", "HKEY_LOCAL_MACHINE\\SOFTWARE");
  EXPECT_NE(exported.find("\"Updater\"=hex(2):43,00,3a,00,00,00"),
            std::string::npos)
      << exported;
  // Keep, written by hivexregedit as a string, must still be there in the rewritten SOFTWARE hive.
  EXPECT_NE(exported.find("\"Keep\"=hex(1):43,00,3a,00,5c,00,6b,00"),
            std::string::npos)
      << exported;
  EXPECT_EQ(ReadWholeFile(config_ / "SYSTEM"), system);
}

// A dirty user hive is read, never written; the other hives are changed as
// usual.
TEST_F(BranchesTest, DirtyUserHiveRefusesItsOwnChangesOnly) {
  const fs::path bob = dir_ / "vol/Users/Bob/ntuser.dat";
  std::string bytes = ReadWholeFile(bob);
  // Sets the word at offset 8 one past the word at offset 4 and redoes the checksum. The hive
  // still reads, and the test treats it as dirty.
  Put32(bytes, 8, Get32(bytes, 4) + 1);
  Checksum(bytes);
  WriteWholeFile(bob, bytes);
  EXPECT_EQ(Value(HKEY_USERS, std::string(Bob) + "\\" + RunKey, "Bob"),
            "C:\\Bob.exe");
  EXPECT_EQ(DeleteValue(HKEY_USERS, std::string(Bob) + "\\" + RunKey, "Bob"),
            ERROR_ACCESS_DENIED);
  // The refused deletion left Bob's file byte for byte as it was.
  EXPECT_EQ(ReadWholeFile(bob), bytes);
  EXPECT_EQ(DeleteValue(HKEY_USERS, std::string(Ann) + "\\" + RunKey, "ann"),
            ERROR_SUCCESS);
}

// Without SOFTWARE (or with a damaged one) the SYSTEM hive is used alone;
// a damaged user hive leaves out that user only.
TEST_F(BranchesTest, MissingOrDamagedHivesLeaveOutOnlyWhatTheyHold) {
  // The file starts with "regf" but holds no hive.
  WriteWholeFile(dir_ / "vol/Users/Bob/ntuser.dat", "regf but no hive");
  EXPECT_EQ(Value(HKEY_USERS, std::string(Ann) + "\\" + RunKey, "ann"),
            "C:\\ann.exe");
  EXPECT_EQ(Value(HKEY_USERS, std::string(Bob) + "\\" + RunKey, "Bob"),
            "(no key)");
  // Without SOFTWARE, the ProfileList entries are gone too. Ann's branch disappears with them, as
  // the final check shows.
  fs::remove(config_ / "software");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\A",
                  "Type"),
            "\x10");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", "x"), "(no key)");
  EXPECT_EQ(Value(HKEY_USERS, std::string(Ann) + "\\" + RunKey, "ann"),
            "(no key)");
}

// RegDeleteValueW on a registry export: the value is gone when the file is
// read again, names with quotes and backslashes included; the others stay.
TEST_F(BranchesTest, ValueDeletedFromAnExportStaysDeleted) {
  const fs::path file = dir_ / "store.reg";
  // A value named a"b\c, written with escapes, sits next to a dword and the default value "@".
  WriteWholeFile(file, "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Run]\n"
                       "\"a\\\"b\\\\c\"=\"x\"\n\"keep\"=dword:00000001\n"
                       "@=\"default\"\n\n");
  // Switches the store to this registry text file instead of a hive.
  setenv("DREL_REGISTRY", file.c_str(), 1);
  // The name differs from a"b\c only in case. The empty name on the next call deletes the default
  // value.
  EXPECT_EQ(DeleteValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Run", "A\"B\\C"),
            ERROR_SUCCESS);
  EXPECT_EQ(DeleteValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Run", ""),
            ERROR_SUCCESS);
  EXPECT_EQ(DeleteValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Run", "missing"),
            ERROR_FILE_NOT_FOUND);
  // Someone else's change makes the store read anew from the file.
  std::string text = ReadWholeFile(file);
  WriteWholeFile(file, text + "\n");
  // After the reread, both deleted values are absent. keep still reads as "\x01", its dword 1 cut
  // at the first zero byte.
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SOFTWARE\\Run", "a\"b\\c"), "(none)");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SOFTWARE\\Run", ""), "(none)");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, "SOFTWARE\\Run", "keep"), "\x01");
}

#endif
