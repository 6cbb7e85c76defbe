// Launch strings resolved to the file Windows starts, over a made-up machine
// whose files are a fixed list.
#include "scan/launch_string.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Widens one byte to one unit with no decoding, so bytes above 0x7F become U+0080..U+00FF. Every
// table in this file is ASCII.
WString W(const char *text) {
  WString out;
  for (; *text != 0; text++)
    out += static_cast<WCHAR>(static_cast<unsigned char>(*text));
  return out;
}

// Narrows unit by unit and writes '?' for any unit at or above 0x80, so results compare against
// the ASCII expectations and a stray non-ASCII unit shows up as '?'.
std::string N(const WString &text) {
  std::string out;
  for (WCHAR unit : text)
    out += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out;
}

// ASCII-lowercases the narrowed path. The fake machine keys its sets on this form, so
// C:\windows\system32\msiexec.exe finds C:\Windows\system32\msiexec.exe.
std::string Folded(const WString &path) {
  std::string out = N(path);
  for (char &c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Windows compares names without regard to case, so the machine does too.
LaunchContext Machine(const std::set<std::string> &files,
                      const std::set<std::string> &folders) {
  LaunchContext context;
  // Bare names and relative paths are resolved under this folder. The tables expect System32 below
  // it to be tried first, then the folder itself, so a relative driver path such as drivers\x.sys
  // lands directly under C:\Windows.
  context.systemRoot = W("C:\\Windows");
  // These are the only names ExpandVariables can replace. Names match without regard to case, so
  // %systemroot% and %SYSTEMDRIVE% expand too, and any other name is left as written.
  context.variables = {
      {W("SystemRoot"), W("C:\\Windows")},
      {W("windir"), W("C:\\Windows")},
      {W("SystemDrive"), W("C:")},
      {W("ProgramFiles"), W("C:\\Program Files")},
      {W("ProgramData"), W("C:\\ProgramData")},
      {W("APPDATA"), W("C:\\Users\\ann\\AppData\\Roaming")},
  };
  // Both sets are folded once here, so each lookup folds only the path it is asked about.
  std::set<std::string> lowerFiles, lowerFolders;
  for (const std::string &f : files)
    lowerFiles.insert(Folded(W(f.c_str())));
  for (const std::string &f : folders)
    lowerFolders.insert(Folded(W(f.c_str())));
  // The lambdas capture the folded sets by value, so the returned context keeps answering after
  // this function's locals are gone.
  context.isFile = [lowerFiles](const WString &path) {
    return lowerFiles.count(Folded(path)) > 0;
  };
  // isFolder lets the resolver tell a folder from a file: a launch string naming C:\Tools gives a
  // problem, not an image.
  context.isFolder = [lowerFolders](const WString &path) {
    return lowerFolders.count(Folded(path)) > 0;
  };
  return context;
}

const std::set<std::string> Files = {
    "C:\\ProgramData\\Updater\\UpdSvc.exe",
    "C:\\Program Files\\Vendor\\agent.exe",
    "C:\\Windows\\System32\\evilsvc.dll",
    "C:\\Windows\\system32\\msiexec.exe",
    "C:\\Windows\\System32\\svchost.exe",
    "C:\\Windows\\System32\\drivers\\x.sys",
    "C:\\Windows\\System32\\rundll32.exe",
    "C:\\Windows\\System32\\userinit.exe",
    "C:\\Windows\\explorer.exe",
    "C:\\Windows\\System32\\shell32.dll",
    "C:\\Users\\ann\\AppData\\Roaming\\m.exe",
    "C:\\Hijack\\Program.exe",
    "C:\\Hijack\\Program Files\\App\\app.exe",
    "C:\\evil.exe",
};
const std::set<std::string> Folders = {
    "C:\\Windows",
    "C:\\Windows\\System32",
    "C:\\Program Files",
    "C:\\Tools",
};

} // namespace

TEST(ResolveLaunchString, NamesTheFileWindowsStarts) {
  struct Case {
    const char *text;
    LaunchKind kind;
    // Whether %NAME% variables are expanded, as for a REG_EXPAND_SZ value. With false,
    // %SystemRoot%\System32\evilsvc.dll is taken as a relative name and placed under
    // C:\Windows\System32.
    bool expand;
    const char *image; // "" when there is none
    // Whether the machine's isFile found the resolved image.
    bool exists;
    // Whether image.problem must be non-empty. Each row that expects a problem also expects an
    // empty image, and each row that expects an image expects no problem.
    bool problem;
  };
  // Short names keep each table row on one or two lines.
  const LaunchKind Cmd = LaunchKind::CommandLine, Dll = LaunchKind::ModulePath,
                   Drv = LaunchKind::DriverPath;
  const std::vector<Case> cases = {
      // Quotes, with and without arguments.
      {"\"C:\\ProgramData\\Updater\\UpdSvc.exe\" -service", Cmd, false,
       "C:\\ProgramData\\Updater\\UpdSvc.exe", true, false},
      {"\"C:\\Program Files\\Vendor\\agent.exe\"", Cmd, false,
       "C:\\Program Files\\Vendor\\agent.exe", true, false},
      {"  \"C:\\Program Files\\Vendor\\agent\" /x", Cmd, false,
       "C:\\Program Files\\Vendor\\agent.exe", true, false},
      // An unterminated quote runs to the end.
      {"\"C:\\Program Files\\Vendor\\agent.exe", Cmd, false,
       "C:\\Program Files\\Vendor\\agent.exe", true, false},
      // Arguments after an unquoted image.
      {"C:\\windows\\system32\\msiexec.exe /V", Cmd, false,
       "C:\\windows\\system32\\msiexec.exe", true, false},
      // An unquoted path with spaces, tried at each space: the file that
      // exists first wins, even the planted shorter one.
      {"C:\\Program Files\\Vendor\\agent.exe -k", Cmd, false,
       "C:\\Program Files\\Vendor\\agent.exe", true, false},
      {"C:\\Hijack\\Program Files\\App\\app.exe", Cmd, false,
       "C:\\Hijack\\Program.exe", true, false},
      {"C:\\Nowhere\\a b.exe -x", Cmd, false, "C:\\Nowhere\\a.exe", false,
       false},
      // System variables of REG_EXPAND_SZ, and only there.
      {"%SystemRoot%\\System32\\evilsvc.dll", Dll, true,
       "C:\\Windows\\System32\\evilsvc.dll", true, false},
      {"%systemroot%\\System32\\evilsvc.dll", Dll, true,
       "C:\\Windows\\System32\\evilsvc.dll", true, false},
      {"%windir%\\System32\\svchost.exe -k netsvcs", Cmd, true,
       "C:\\Windows\\System32\\svchost.exe", true, false},
      {"\"%ProgramFiles%\\Vendor\\agent.exe\" -s", Cmd, true,
       "C:\\Program Files\\Vendor\\agent.exe", true, false},
      {"%APPDATA%\\m.exe", Cmd, true, "C:\\Users\\ann\\AppData\\Roaming\\m.exe",
       true, false},
      {"%SystemRoot%\\System32\\evilsvc.dll", Dll, false,
       "C:\\Windows\\System32\\%SystemRoot%\\System32\\evilsvc.dll", false,
       false},
      {"%Unknown%\\x.exe", Cmd, true, "C:\\Windows\\System32\\%Unknown%\\x.exe",
       false, false},
      // The NT forms of drivers and the relative ones.
      {"\\SystemRoot\\System32\\drivers\\x.sys", Drv, false,
       "C:\\Windows\\System32\\drivers\\x.sys", true, false},
      {"\\systemroot\\system32\\drivers\\x.sys", Drv, false,
       "C:\\Windows\\system32\\drivers\\x.sys", true, false},
      {"\\??\\C:\\Windows\\System32\\drivers\\x.sys", Drv, false,
       "C:\\Windows\\System32\\drivers\\x.sys", true, false},
      {"system32\\drivers\\x.sys", Drv, false,
       "C:\\Windows\\system32\\drivers\\x.sys", true, false},
      {"System32\\drivers\\x.sys", Cmd, false,
       "C:\\Windows\\System32\\drivers\\x.sys", true, false},
      {"drivers\\x.sys", Drv, false, "C:\\Windows\\drivers\\x.sys", false,
       false},
      // Bare names: System32, then the Windows folder; ".exe" or ".dll"
      // supplied.
      {"svchost -k netsvcs", Cmd, false, "C:\\Windows\\System32\\svchost.exe",
       true, false},
      {"userinit.exe,", Cmd, false, "C:\\Windows\\System32\\userinit.exe,",
       false, false},
      {"explorer.exe", Cmd, false, "C:\\Windows\\explorer.exe", true, false},
      {"shell32", Dll, false, "C:\\Windows\\System32\\shell32.dll", true,
       false},
      {"rundll32.exe C:\\x.dll,Start", Cmd, false,
       "C:\\Windows\\System32\\rundll32.exe", true, false},
      // "..", "/" and the dots and spaces Windows drops.
      {"C:\\Windows\\Temp\\..\\..\\..\\..\\evil.exe", Cmd, false,
       "C:\\evil.exe", true, false},
      {"C:/evil.exe", Cmd, false, "C:\\evil.exe", true, false},
      {"\"C:\\evil.exe. \"", Cmd, false, "C:\\evil.exe", true, false},
      {"\\evil.exe", Cmd, false, "\\evil.exe", false, false},
      {"/tmp/x.bin -a", Cmd, false, "/tmp/x.bin", false, false},
      {"C:evil.exe", Cmd, false, "C:\\evil.exe", true, false},
      // What is never opened, and what names nothing.
      {"\\\\server\\share\\x.exe -a", Cmd, false, "", false, true},
      {"\\??\\UNC\\server\\share\\x.sys", Drv, false, "", false, true},
      {"\\\\.\\PhysicalDrive0", Cmd, false, "", false, true},
      {"\\\\?\\GLOBALROOT\\Device\\x", Cmd, false, "", false, true},
      {"\\\\?\\C:\\evil.exe", Cmd, false, "C:\\evil.exe", true, false},
      {"", Cmd, false, "", false, true},
      {"   \t ", Cmd, false, "", false, true},
      {"\"\"", Cmd, false, "", false, true},
      {"\"C:\\Tools\"", Cmd, false, "", false, true},
      {"C:\\Tools", Dll, false, "", false, true},
  };
  LaunchContext machine = Machine(Files, Folders);
  for (const Case &row : cases) {
    SCOPED_TRACE(row.text);
    // Each row is checked for path, existence and whether there is a problem. The problem text is
    // printed if that last check fails.
    LaunchImage image =
        ResolveLaunchString(W(row.text), row.kind, row.expand, machine);
    EXPECT_EQ(N(image.path), row.image);
    EXPECT_EQ(image.exists, row.exists);
    EXPECT_EQ(!image.problem.empty(), row.problem) << image.problem;
  }
}

TEST(ResolveLaunchString, LongAndOnlyArgumentStringsEndCleanly) {
  LaunchContext machine = Machine(Files, Folders);
  // 40000 units with no space, quote or file behind them: the resolver must give no path and must
  // report a problem.
  WString huge(40000, WCHAR('a'));
  LaunchImage image =
      ResolveLaunchString(huge, LaunchKind::CommandLine, false, machine);
  EXPECT_TRUE(image.path.empty());
  EXPECT_FALSE(image.problem.empty());
  // 32 KiB of one space-separated argument list: each space tried once.
  WString spaced;
  // 16000 pairs of "a " make 32000 units. No prefix names a file, so the first candidate, a under
  // System32 with .exe added, is the one reported.
  for (int i = 0; i < 16000; i++)
    spaced += TEXT("a ");
  image = ResolveLaunchString(spaced, LaunchKind::CommandLine, false, machine);
  EXPECT_FALSE(image.exists);
  EXPECT_EQ(N(image.path), "C:\\Windows\\System32\\a.exe");
  // A string that holds only arguments: whatever image it resolves to must not exist.
  image = ResolveLaunchString(W("-k netsvcs"), LaunchKind::CommandLine, false,
                              machine);
  EXPECT_FALSE(image.exists);
}

TEST(ExpandVariables, ReplacesKnownNamesAndLeavesTheRest) {
  LaunchContext machine = Machine(Files, Folders);
  struct Case {
    const char *text, *expanded;
  };
  // A lone percent sign and an empty name are kept as written. When a name is unknown, its closing
  // percent sign can open the next name: %nope%windir% gives %nope followed by the expanded
  // windir.
  const std::vector<Case> cases = {
      {"%SystemRoot%\\x", "C:\\Windows\\x"},
      {"%SYSTEMDRIVE%%ProgramFiles%", "C:C:\\Program Files"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"%nope%%windir%", "%nope%C:\\Windows"},
      {"%nope%windir%", "%nopeC:\\Windows"},
      {"a%b", "a%b"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(N(ExpandVariables(W(row.text), machine)), row.expanded);
  }
}
