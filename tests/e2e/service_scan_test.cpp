// The service registry scan end to end: services judged by their key paths,
// value names and image files, and the key of every malicious one deleted.
// Under wine the registry is the prefix's own, with wine's services in it;
// natively it is a store file named by DREL_REGISTRY. Both get the same
// registry export as their fixture.
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string ServicesRoot =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services";
// A key path as the scan prints it.
const std::string Shown = "System\\CurrentControlSet\\Services\\";
// Every fixture service carries this in its name, and every rule matches only
// text with it, so wine's own services are never matched.
const char *const Token = "drelfx";

const char *const Config = EmptyConfig;
const char *const RegistryRules =
    "rule Key_Rule { meta: author = \"IR\" strings: $m = \"drelfxHIT\" wide "
    "nocase condition: $m }\n"
    "rule Value_Rule { strings: $m = \"drelfxVAL\" wide nocase condition: $m "
    "}\n";
const char *const NoRegistryMatch = "rule Nothing { condition: false }\n";
const char *const ImageMark = "DRELFX-IMAGE-MARK-61c4";
const char *const FileRules =
    "rule Image_Rule { strings: $m = \"DRELFX-IMAGE-MARK-61c4\" condition: $m "
    "}\n";

std::string Lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Pieces of a registry export (LF line ends here; the fixture is written as
// Windows writes it).
std::string Key(const std::string &below) {
  return "\n[" + ServicesRoot + "\\" + below + "]\n";
}
std::string Text(const std::string &name, const std::string &value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"')
      escaped += '\\';
    escaped += c;
  }
  return "\"" + name + "\"=\"" + escaped + "\"\n";
}
std::string Dword(const std::string &name, unsigned value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", value);
  return "\"" + name + "\"=dword:" + digits + "\n";
}
// An expandable text given as UTF-16 units, for characters beyond ASCII.
std::string ExpandableText(const std::string &name,
                           const std::u16string &value) {
  std::string line = "\"" + name + "\"=hex(2):";
  char byte[8];
  for (char16_t unit : value + u'\0') {
    std::snprintf(byte, sizeof byte, "%02x,%02x,", unit & 0xFF, unit >> 8);
    line += byte;
  }
  line.pop_back();
  return line + "\n";
}

// UTF-16LE with a byte-order mark and CRLF line ends, as regedit exports.
std::string AsWindowsExport(const std::string &text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
      out += '\0';
    }
    out += c;
    out += '\0';
  }
  return out;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string BackupLine = "[*]Backuped service key, location is : ";

// A key backup's line with its folder as BACKUP\ and its random digits as
// XXXXXX; any other line as it is.
std::string NormalisedBackupLine(const std::string &line) {
  if (line.compare(0, BackupLine.size(), BackupLine) != 0)
    return line;
  size_t folder = line.rfind("\\backup\\");
  size_t digits = line.size() - 10;
  if (folder == std::string::npos || line.size() < 10 ||
      line.compare(line.size() - 4, 4, ".reg") != 0 || digits < folder)
    return line;
  return BackupLine + "BACKUP\\" +
         line.substr(folder + 8, digits - folder - 8) + "XXXXXX.reg";
}

// The console text of the scans: everything between the first pause and
// "Finished", less the image lines of services that are not the fixture's
// (wine has services of its own, whose images are all scanned).
std::string ScanText(const std::string &console) {
  const std::string pause = "Press Enter to continue...\n";
  size_t start = console.find(pause);
  // The file scan follows the registry scan when the file rules load.
  size_t end = console.find("[File Scan]\n");
  if (end == std::string::npos)
    end = console.rfind("Finished\n");
  if (start == std::string::npos || end == std::string::npos || end < start)
    return "(no scan section in: " + console + ")";
  std::istringstream lines(
      console.substr(start + pause.size(), end - start - pause.size()));
  std::string line, kept;
  while (std::getline(lines, line)) {
    // An empty path (a name the narrow conversion refused) is the fixture's:
    // wine's own image values are all ASCII.
    bool emptyPath =
        line.size() >= 2 && line.compare(line.size() - 2, 2, ", ") == 0;
    if (line.compare(0, 7, "[Type: ") == 0 && !emptyPath &&
        Lower(line).find(Token) == std::string::npos)
      continue;
    kept += NormalisedBackupLine(line) + "\n";
  }
  return kept;
}

// The report's documents that hold only a Rule entry.
std::vector<std::string> RuleDocuments(const std::string &report) {
  std::vector<std::string> documents;
  size_t start = 0;
  for (;;) {
    size_t end = report.find("\n---\n", start);
    std::string document = report.substr(start, end - start);
    if (document.compare(0, 6, "Rule: ") == 0)
      documents.push_back(document);
    if (end == std::string::npos)
      break;
    start = end + 5;
  }
  return documents;
}

class ServiceScanTest : public DrelTest {
protected:
  void TearDown() override {
    if (IsWine()) {
      if (!imported.empty()) {
        std::string removal = "Windows Registry Editor Version 5.00\n";
        for (const std::string &name : imported)
          removal += "\n[-" + ServicesRoot + "\\" + name + "]\n";
        ImportIntoWine(removal);
      }
      for (const std::string &path : placed)
        unlink(path.c_str());
    }
    DrelTest::TearDown();
  }

  // A unix path as wine's programs name it.
  static std::string WinePath(const std::string &path) {
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
  }

  bool ImportIntoWine(const std::string &text) {
    std::string path = root + "/import.reg";
    std::ofstream(path, std::ios::binary) << AsWindowsExport(text);
    return RunCommand({"wine", "reg", "import", WinePath(path)}) == 0;
  }

  // Makes a registry export (header included) the registry of the next runs:
  // imported into wine's registry, or the store file natively. The services
  // it names are removed from wine's registry again when the test ends.
  void LoadRegistry(const std::string &text) {
    if (!IsWine()) {
      store = root + "/services.reg";
      std::ofstream(store, std::ios::binary) << AsWindowsExport(text);
      environment.emplace_back("DREL_REGISTRY", store);
      return;
    }
    std::istringstream lines(text);
    std::string line, prefix = "[" + ServicesRoot + "\\";
    while (std::getline(lines, line)) {
      if (line.compare(0, prefix.size(), prefix) != 0)
        continue;
      std::string name = line.substr(prefix.size());
      name = name.substr(0, name.find_first_of("\\]"));
      if (std::find(imported.begin(), imported.end(), name) == imported.end())
        imported.push_back(name);
    }
    ASSERT_TRUE(ImportIntoWine(text));
  }

  // The names of the services in the registry, in lower case: read back with
  // "reg query" under wine, from the store file natively.
  std::set<std::string> Services() {
    std::set<std::string> names;
    std::string text;
    std::string prefix = Lower(ServicesRoot) + "\\";
    if (IsWine()) {
      RunCommand({"wine", "reg", "query", ServicesRoot}, &text);
    } else {
      std::string bytes = ReadFile(store);
      if (bytes.compare(0, 2, "\xFF\xFE") == 0)
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
          text += bytes[i];
      else
        text = bytes;
      prefix = "[" + prefix;
    }
    std::istringstream lines(Lower(text));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (line.compare(0, prefix.size(), prefix) != 0)
        continue;
      std::string name = line.substr(prefix.size());
      name = name.substr(0, name.find_first_of("\\]"));
      if (!name.empty())
        names.insert(name);
    }
    return names;
  }

  bool HasService(const std::string &name) {
    return Services().count(Lower(name)) > 0;
  }

  // Places an image file at a path under "C:\Windows\": in the prefix's
  // Windows folder under wine; natively the scan reads "\" as "/", so the
  // path is one below a "C:" folder in the working directory.
  void PlaceWindowsImage(const std::string &windowsPath,
                         const std::string &content) {
    if (!IsWine()) {
      std::string native = windowsPath;
      std::replace(native.begin(), native.end(), '\\', '/');
      WriteFile(native, content);
      return;
    }
    std::string relative = Lower(windowsPath.substr(3));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const char *prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr);
    std::string path = std::string(prefix) + "/drive_c/" + relative;
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_TRUE(access(path.c_str(), R_OK) == 0) << path;
    placed.push_back(path);
  }

  // Places an image file in the working directory and returns its full path
  // as the program names it.
  std::string PlacePlainImage(const std::string &name,
                              const std::string &content) {
    WriteFile(name, content);
    return ProgramDirectory() + (IsWine() ? "\\" : "/") + name;
  }

  std::vector<std::string> imported; // services to remove from wine's registry
  std::vector<std::string> placed;   // image files to remove from the prefix
  std::string store;                 // the native store file
};

std::string KeyMatch(const std::string &path) {
  return "Match Rule: Key_Rule\n  author: IR\nMatched Key Name, " + Shown +
         path + "\n";
}
std::string ValueMatch(const std::string &path, const std::string &value) {
  return "Match Rule: Value_Rule\nMatched Value Name, " + Shown + path +
         " -> " + value + "\n";
}
std::string BackedUp(const std::string &name) {
  return BackupLine + "BACKUP\\" + name + ".XXXXXX.reg\n";
}
std::string LongSkip(const std::string &path) {
  return "[!]Skip key, its path is longer than 254 characters:" + Shown + path +
         "\n";
}
std::string Deleted(const std::string &name) {
  return BackedUp(name) + "Delete " + Shown + name + " success\n";
}

} // namespace

// Key paths and value names. The file rules are left out, so the image passes
// do nothing at all, also for a driver whose image would match.
TEST_F(ServiceScanTest, KeyPathsMatchAndValueNamesOnlyShow) {
  WriteConfig(Config);
  WriteRules("", RegistryRules, "");
  PlaceWindowsImage("C:\\Windows\\System32\\drivers\\drelfxdrv.sys", ImageMark);
  const std::string longest = "drelfxHIT" + std::string(220 - 9, 'm');
  const std::string tooLong = "drelfxHIT" + std::string(221 - 9, 'n');
  const std::string unlisted = "drelfxHIT" + std::string(255 - 9, 'o');
  LoadRegistry(
      "Windows Registry Editor Version 5.00\n" +
      // Value names print, and delete nothing; a key's values come before
      // its subkeys. The unnamed value scans as an empty name.
      Key("drelfx3Val") + Text("drelfxVALname", "1") + "@=\"default\"\n" +
      Key("drelfx3Val\\S") + Text("plain", "1") + Text("drelfxVAL2", "2") +
      Key("drelfx4Keep\\Sub") + Text("Other", "drelfxHIT in data only") +
      Key("drelfx5Driver") + Dword("Type", 1) +
      Text("ImagePath", "\\SystemRoot\\System32\\drivers\\drelfxdrv.sys") +
      // Matched only several levels down.
      Key("drelfxH2Deep\\a\\b\\drelfxHITc") + Text("x", "y") +
      // Next to the one before, so it moves into the index of the key just
      // deleted. Matched by its own path, and so is every key below it; it
      // is deleted once, after its whole tree has been walked.
      Key("drelfxHIT1") + Dword("Type", 0x10) + Key("drelfxHIT1\\Inner") +
      // The longest service name whose path fits is scanned; one character
      // more is passed over and said; a name longer than a registry name
      // may be is never enumerated.
      Key(longest) + Key(tooLong) + Key(unlisted));
  ASSERT_TRUE(HasService("drelfxHIT1"));
  ASSERT_TRUE(HasService(unlisted));

  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(ScanText(result.console),
            ValueMatch("drelfx3Val", "drelfxVALname") +
                ValueMatch("drelfx3Val\\S", "drelfxVAL2") +
                KeyMatch("drelfxH2Deep\\a\\b\\drelfxHITc") +
                Deleted("drelfxH2Deep") + KeyMatch("drelfxHIT1") +
                KeyMatch("drelfxHIT1\\Inner") + Deleted("drelfxHIT1") +
                KeyMatch(longest) + Deleted(longest) + LongSkip(tooLong));
  std::set<std::string> services = Services();
  EXPECT_EQ(services.count("drelfxhit1"), 0u);
  EXPECT_EQ(services.count("drelfxh2deep"), 0u);
  EXPECT_EQ(services.count("drelfx3val"), 1u);
  EXPECT_EQ(services.count("drelfx4keep"), 1u);
  EXPECT_EQ(services.count("drelfx5driver"), 1u);
  EXPECT_EQ(services.count(Lower(longest)), 0u);
  EXPECT_EQ(services.count(Lower(tooLong)), 1u);
  EXPECT_EQ(services.count(Lower(unlisted)), 1u);
  EXPECT_TRUE(RuleDocuments(result.report).empty()) << result.report;
}

// Drivers and Win32 services judged by their image files: which types count,
// how the image value becomes a path, which value a Win32 service is judged
// by, and what is printed for each.
TEST_F(ServiceScanTest, ImageFilesJudgeDriversAndServices) {
  WriteConfig(Config);
  WriteRules(FileRules, NoRegistryMatch, "");
  const std::string bad = std::string("MZ...") + ImageMark + "...";
  PlaceWindowsImage("C:\\Windows\\System32\\drivers\\drelfxd1.sys", bad);
  PlaceWindowsImage("C:\\Windows\\system32\\drivers\\drelfxd2.sys", bad);
  PlaceWindowsImage("C:\\Windows\\System32\\drivers\\drelfxd3.sys", "clean");
  std::string plainBad = PlacePlainImage("drelfx-bad.bin", bad);
  std::string plainClean = PlacePlainImage("drelfx-clean.bin", "clean");
  std::string dll = PlacePlainImage("drelfx-svc.dll", bad);
  const std::u16string wide =
      u"C:\\drelfx\\\u0100.sys"; // a character above U+00FF
  const std::string longestPath = "drelfx" + std::string(16382 - 6, 'a');
  LoadRegistry(
      "Windows Registry Editor Version 5.00\n" + Key("drelfxD1") +
      Dword("Type", 1) +
      Text("ImagePath", "\\SystemRoot\\System32\\drivers\\drelfxd1.sys") +
      Key("drelfxD2") + Dword("Type", 2) +
      Text("ImagePath", "system32\\drivers\\drelfxd2.sys") + Key("drelfxD3") +
      Dword("Type", 1) +
      Text("ImagePath", "\\systemroot\\System32\\drivers\\drelfxd3.sys") +
      Key("drelfxD4") + Dword("Type", 1) + Text("ImagePath", plainBad) +
      Key("drelfxD5") + Dword("Type", 1) +
      Text("ImagePath", "%SystemRoot%\\drelfx.sys") + Key("drelfxD6") +
      Dword("Type", 1) + ExpandableText("ImagePath", wide) +
      // "Type" is read as 4 bytes whatever its registry type: a shorter
      // value is the number it holds, a longer one is not read at all.
      Key("drelfxD7") + "\"Type\"=hex:01\n" + Text("ImagePath", plainClean) +
      Key("drelfxD8") + "\"Type\"=hex:01,00,00,00,00\n" +
      Text("ImagePath", plainBad) +
      // The longest image path handled, and one unit more.
      Key("drelfxD9") + Dword("Type", 1) + Text("ImagePath", longestPath) +
      Key("drelfxDA") + Dword("Type", 1) +
      Text("ImagePath", longestPath + "a") + Key("drelfxS1") +
      Dword("Type", 0x10) + Text("ImagePath", plainBad) + Key("drelfxS2") +
      Dword("Type", 0x20) + Text("ImagePath", plainClean) +
      Key("drelfxS2\\Parameters") + Text("ServiceDll", dll) +
      // A Parameters key without ServiceDll: no check at all, though the
      // ImagePath names a malicious file.
      Key("drelfxS3") + Dword("Type", 0x20) + Text("ImagePath", plainBad) +
      Key("drelfxS3\\Parameters") + Text("Other", dll) +
      // An own-process service with the interactive bit: not examined.
      Key("drelfxS4") + Dword("Type", 0x110) + Text("ImagePath", plainBad) +
      Key("drelfxS5") + Dword("Type", 0x10));

  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  const std::string d1 = "C:\\Windows\\System32\\drivers\\drelfxd1.sys";
  const std::string d2 = "C:\\Windows\\system32\\drivers\\drelfxd2.sys";
  const std::string d3 = "C:\\Windows\\System32\\drivers\\drelfxd3.sys";
  auto malicious = [](const std::string &service, const std::string &raw) {
    return "Image file malicious, " + Shown + service + " -> " + raw + "\n";
  };
  EXPECT_EQ(ScanText(result.console),
            // The driver pass.
            "Match Rule: Image_Rule\n[Type: 1][0], " + d1 + "\n" +
                malicious("drelfxD1",
                          "\\SystemRoot\\System32\\drivers\\drelfxd1.sys") +
                Deleted("drelfxD1") + "Match Rule: Image_Rule\n[Type: 2][0], " +
                d2 + "\n" +
                malicious("drelfxD2", "system32\\drivers\\drelfxd2.sys") +
                Deleted("drelfxD2") + "[Type: 1][0], " + d3 + "\n" +
                "Match Rule: Image_Rule\n[Type: 1][0], " + plainBad + "\n" +
                malicious("drelfxD4", plainBad) + Deleted("drelfxD4") +
                "[Type: 1][3], %SystemRoot%\\drelfx.sys\n" +
                "[Type: 1][3], \n" + "[Type: 1][0], " + plainClean + "\n" +
                "[Type: 1][3], " + longestPath + "\n" +
                // The service pass.
                "Match Rule: Image_Rule\n[Type: 16][0], " + plainBad + "\n" +
                malicious("drelfxS1", plainBad) + Deleted("drelfxS1") +
                "Match Rule: Image_Rule\n[Type: 32][0], " + dll + "\n" +
                malicious("drelfxS2", dll) + Deleted("drelfxS2"));
  std::set<std::string> services = Services();
  for (const char *gone :
       {"drelfxd1", "drelfxd2", "drelfxd4", "drelfxs1", "drelfxs2"})
    EXPECT_EQ(services.count(gone), 0u) << gone;
  for (const char *kept :
       {"drelfxd3", "drelfxd5", "drelfxd6", "drelfxd7", "drelfxd8", "drelfxd9",
        "drelfxda", "drelfxs3", "drelfxs4", "drelfxs5"})
    EXPECT_EQ(services.count(kept), 1u) << kept;
  EXPECT_EQ(RuleDocuments(result.report),
            std::vector<std::string>(5, "Rule: Image_Rule"))
      << result.report;
}

// The deepest tree that the path limit lets the walk into: every level is
// visited, in order, and the key whose path would pass 254 characters is
// left out with everything below it.
TEST_F(ServiceScanTest, DeepestTreeIsWalkedWhole) {
  WriteConfig(Config);
  WriteRules("", RegistryRules, "");
  const std::string service = "drelfxHITZ";
  std::vector<std::string> paths = {service};
  while (Shown.size() + paths.back().size() + 2 <= 254)
    paths.push_back(paths.back() + "\\" +
                    static_cast<char>('a' + paths.size() % 26));
  ASSERT_EQ(Shown.size() + paths.back().size(), 254u);
  const std::string beyond = paths.back() + "\\x";
  LoadRegistry("Windows Registry Editor Version 5.00\n" + Key(paths.back()) +
               Text("drelfxVALbottom", "1") + Key(beyond) +
               Text("drelfxVALbeyond", "1"));

  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  std::string expected;
  for (const std::string &path : paths)
    expected += KeyMatch(path);
  expected += ValueMatch(paths.back(), "drelfxVALbottom");
  expected += LongSkip(beyond);
  expected += Deleted(service);
  EXPECT_EQ(ScanText(result.console), expected);
  EXPECT_EQ(paths.size(), 106u); // the service key and 105 levels below it
  EXPECT_FALSE(HasService(service));
}

// A registry rule that matches text of the branch's own path matches every
// service, and the pass deletes every one of them, however many are deleted
// in a row, but for the services Windows needs (wine's prefix holds some),
// each kept with its line.
TEST_F(ServiceScanTest, RuleOnTheCommonPrefixDeletesEveryService) {
  WriteConfig(Config);
  WriteRules(
      "",
      "rule Everything { strings: $m = \"CurrentControlSet\\\\Services\\\\\" "
      "wide condition: $m }\n",
      "");
  const std::string fixture = "Windows Registry Editor Version 5.00\n" +
                              Key("drelfxA") + Dword("Type", 1) +
                              Key("drelfxB\\Sub") + Key("drelfxC");
  if (IsWine()) {
    // Never in the shared prefix: a prefix of the test's own.
    ASSERT_TRUE(UseOwnWinePrefix());
    ASSERT_TRUE(ImportIntoWine(fixture));
  } else {
    LoadRegistry(fixture);
  }
  std::set<std::string> before = Services();
  ASSERT_GE(before.size(), 3u);

  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  std::string scan = ScanText(result.console);
  if (!IsWine()) {
    auto each = [](const std::string &path) {
      return "Match Rule: Everything\nMatched Key Name, " + Shown + path + "\n";
    };
    EXPECT_EQ(scan, each("drelfxA") + Deleted("drelfxA") + each("drelfxB") +
                        each("drelfxB\\Sub") + Deleted("drelfxB") +
                        each("drelfxC") + Deleted("drelfxC"));
  }
  size_t deletions = 0, kept = 0;
  for (size_t at = scan.find(" success\n"); at != std::string::npos;
       at = scan.find(" success\n", at + 1))
    deletions++;
  const std::string keptLine = ", a service Windows needs (";
  for (size_t at = scan.find(keptLine); at != std::string::npos;
       at = scan.find(keptLine, at + 1))
    kept++;
  EXPECT_EQ(deletions + kept, before.size()) << scan;
  EXPECT_EQ(scan.find(" fail\n"), std::string::npos) << scan;
  EXPECT_EQ(Services().size(), kept);
  for (const char *ours : {"drelfxa", "drelfxb", "drelfxc"})
    EXPECT_EQ(Services().count(ours), 0u) << ours;
}

// A deletion that fails is printed, changes nothing, and the pass goes on
// with the next service.
TEST_F(ServiceScanTest, RefusedDeletionIsPrintedAndThePassGoesOn) {
  if (IsWine())
    GTEST_SKIP() << "wine's registry lets an administrator delete any "
                    "service key; a refusal is shown over a store file";
  WriteConfig(Config);
  WriteRules("", RegistryRules, "");
  // The store is rewritten whole on a deletion; a file size limit below its
  // size makes that write fail, while the console and the report, far
  // smaller, are written as usual.
  std::string padding = "\"Data\"=hex:" + std::string(20000, '0');
  for (size_t i = 13; i < padding.size(); i += 3)
    padding[i] = ',';
  LoadRegistry("Windows Registry Editor Version 5.00\n" + Key("drelfxHITa") +
               Key("drelfxHITb") + Key("drelfxKeep") +
               "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\drelfxPadding]\n" + padding +
               "\n");
  const std::string before = ReadFile(store);
  ASSERT_GT(before.size(), 32768u);
  prepareProgram = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {16384, 16384};
    setrlimit(RLIMIT_FSIZE, &limit);
  };

  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(ScanText(result.console),
            KeyMatch("drelfxHITa") + BackedUp("drelfxHITa") + "Delete " +
                Shown + "drelfxHITa fail\n" + KeyMatch("drelfxHITb") +
                BackedUp("drelfxHITb") + "Delete " + Shown +
                "drelfxHITb fail\n");
  EXPECT_EQ(ReadFile(store), before);
}

// Letters up to U+00FF go to the rule engine in the 8-bit path, and the file
// they name is opened and scanned, offline and on POSIX as on Windows.
TEST_F(ServiceScanTest, ImagePathWithLatin1LettersIsScanned) {
  WriteConfig(Config);
  WriteRules(FileRules, NoRegistryMatch, "");
  const std::string bad = std::string("MZ...") + ImageMark + "...";
  // The names on disk in UTF-8; the registry text is taken one byte to a
  // character, so the values name them in Latin-1.
  std::string driver = PlacePlainImage("drelfx-r\xC3\xA9seau.sys", bad);
  std::string service = PlacePlainImage("drelfx-\xC3\x9F\xC3\xBF.dll", bad);
  auto latin1 = [](const std::string &utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
      unsigned char c = static_cast<unsigned char>(utf8[i]);
      if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size())
        out += static_cast<char>((c & 3) << 6 | (utf8[++i] & 0x3F));
      else
        out += static_cast<char>(c);
    }
    return out;
  };
  LoadRegistry("Windows Registry Editor Version 5.00\n" + Key("drelfxL1") +
               Dword("Type", 1) + Text("ImagePath", latin1(driver)) +
               Key("drelfxL2") + Dword("Type", 0x10) +
               Text("ImagePath", latin1(service)));
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  // The lines that show the paths are in the console's code page, which
  // differs under wine; the detections and deletions are the same.
  const std::string console = ScanText(result.console);
  EXPECT_NE(console.find("Match Rule: Image_Rule\n"), std::string::npos)
      << console;
  EXPECT_NE(console.find(Deleted("drelfxL1")), std::string::npos) << console;
  EXPECT_NE(console.find(Deleted("drelfxL2")), std::string::npos) << console;
  if (!IsWine()) {
    EXPECT_NE(console.find("Image file malicious, " + Shown + "drelfxL1 -> " +
                           driver + "\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("Image file malicious, " + Shown + "drelfxL2 -> " +
                           service + "\n"),
              std::string::npos)
        << console;
  }
  std::set<std::string> services = Services();
  EXPECT_EQ(services.count("drelfxl1"), 0u);
  EXPECT_EQ(services.count("drelfxl2"), 0u);
}

// An image value that names a FIFO or a device is refused unopened: opening
// a FIFO would block the run, and opening a device may make it act.
TEST_F(ServiceScanTest, ImageThatIsNoRegularFileIsRefused) {
  if (IsWine())
    GTEST_SKIP() << "FIFOs and devices are POSIX file system objects; "
                    "Windows paths do not name them";
  WriteConfig(Config);
  WriteRules(FileRules, NoRegistryMatch, "");
  std::string fifo = dir + "/drelfx-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string device = dir + "/drelfx-device";
  ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
  LoadRegistry("Windows Registry Editor Version 5.00\n" + Key("drelfxF1") +
               Dword("Type", 1) + Text("ImagePath", fifo) + Key("drelfxF2") +
               Dword("Type", 1) + Text("ImagePath", device));
  RunResult result = Run();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(ScanText(result.console),
            "[Type: 1][3], " + fifo + "\n[Type: 1][3], " + device + "\n");
}

// An image file whose scan takes longer than ScanTimeout is a skip, said
// and recorded, whatever it would match: its service is neither detected
// nor deleted, and the pass goes on to the next service.
TEST_F(ServiceScanTest, ImageScanThatTimesOutJudgesNothing) {
  WriteConfig(std::string(Config) + "ScanTimeout: 1\n");
  WriteRules(
      std::string(FileRules) +
          "rule Slow { condition: uint32(0) == 0x574F4C53 and\n"
          "  for all i in (0..0x7FFFFFFF) : (for all j in (0..0x7FFFFFFF) "
          ": (i + j >= 0)) }\n",
      NoRegistryMatch, "");
  std::string slow =
      PlacePlainImage("drelfx-slow.bin", std::string("SLOW") + ImageMark);
  std::string bad =
      PlacePlainImage("drelfx-bad.bin", std::string("MZ") + ImageMark);
  LoadRegistry("Windows Registry Editor Version 5.00\n" + Key("drelfxT1") +
               Dword("Type", 1) + Text("ImagePath", slow) + Key("drelfxT2") +
               Dword("Type", 1) + Text("ImagePath", bad));
  RunResult result = Run();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(ScanText(result.console),
            "[Type: 1][26], " + slow +
                "\n[!]Skip image file, its scan took longer than ScanTimeout "
                "(1 s):" +
                slow +
                "\n"
                "Match Rule: Image_Rule\n[Type: 1][0], " +
                bad +
                "\n"
                "Image file malicious, " +
                Shown + "drelfxT2 -> " + bad + "\n" + Deleted("drelfxT2"));
  EXPECT_TRUE(HasService("drelfxT1"));
  EXPECT_FALSE(HasService("drelfxT2"));
  std::string record = ReadFile(dir + "/backup/journal.jsonl");
  std::string target = slow;
  for (size_t at = target.find('\\'); at != std::string::npos;
       at = target.find('\\', at + 2))
    target.insert(at, "\\");
  EXPECT_NE(record.find("\"event\":\"skip\",\"kind\":\"image\",\"target\":\"" +
                        target + "\",\"reason\":\"timeout\""),
            std::string::npos)
      << record;
}

// A deleted key is first written whole into the backup folder as a registry
// file, in the form that "reg export" writes: every type, and the byte counts
// that a text form could not give back (an odd count, an embedded NUL, no
// terminator, a control character) in hex. Importing it gives back the key
// exactly, through "reg import" and through drel --restore.
TEST_F(ServiceScanTest, DeletedKeyIsBackedUpWholeAndComesBack) {
  WriteConfig(Config);
  WriteRules("", RegistryRules, "");
  const std::string service = "drelfxHITbackup";
  // In the writer's own form, so that the backup must equal it byte for byte.
  const std::string section =
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service +
      "]\n"
      "@=\"default\"\n"
      "\"Type\"=dword:00000010\n"
      "\"Text\"=\"C:\\\\x.dll\"\n"
      "\"Odd\"=hex(1):41,00,42\n"
      "\"Embedded\"=hex(1):41,00,00,00,42,00,00,00\n"
      "\"Unended\"=hex(1):41,00,42,00\n"
      "\"Control\"=hex(1):41,00,07,00,00,00\n"
      "\"Expand\"=hex(2):25,00,73,00,25,00,00,00\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"Binary\"=hex:01,02,03\n"
      "\"Empty\"=hex:\n"
      "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\n"
      "\"Other\"=hex(4d2):ff,00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" +
      service +
      "\\Parameters]\n"
      "\"ServiceDll\"=\"C:\\\\y.dll\"\n"
      "\n";
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  std::string fixture = header + section;
  if (IsWine()) {
    ASSERT_TRUE(UseOwnWinePrefix());
    ASSERT_TRUE(ImportIntoWine(fixture));
  } else {
    LoadRegistry(fixture);
  }
  std::string keyPath = ServicesRoot + "\\" + service;
  auto exportKey = [&](std::string *text) {
    std::string file = root + "/export.reg";
    unlink(file.c_str());
    if (RunCommand({"wine", "reg", "export", keyPath, WinePath(file), "/y"}) !=
        0)
      return false;
    *text = ReadFile(file);
    return true;
  };
  std::string before;
  if (IsWine()) {
    ASSERT_TRUE(exportKey(&before));
  }

  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(HasService(service));
  // The backup, named after the service, is the key in the export form.
  std::string console = ScanText(result.console);
  EXPECT_NE(console.find(BackedUp(service) + "Delete " + Shown + service +
                         " success\n"),
            std::string::npos)
      << console;
  std::string listing;
  RunCommand(
      {"sh", "-c", "cd '" + dir + "/backup' && ls " + service + ".*.reg"},
      &listing);
  ASSERT_FALSE(listing.empty()) << "no backup";
  std::string backupName = listing.substr(0, listing.find('\n'));
  EXPECT_EQ(backupName.size(), service.size() + 11) << backupName;
  // Natively the store holds the fixture as written; wine's "reg import"
  // orders values its own way and pads some odd byte counts, so there the
  // round trip below is the test.
  if (!IsWine()) {
    EXPECT_EQ(ReadFile(dir + "/backup/" + backupName),
              AsWindowsExport(fixture));
  }
  // The record names what went and where its backup is.
  std::string record = ReadFile(dir + "/backup/journal.jsonl");
  EXPECT_NE(
      record.find("\"kind\":\"service\",\"target\":\"HKEY_LOCAL_MACHINE\\\\"
                  "SYSTEM\\\\CurrentControlSet\\\\Services\\\\" +
                  service + "\""),
      std::string::npos)
      << record;

  if (IsWine()) {
    // "reg import" of the backup gives back the key exactly.
    ASSERT_EQ(RunCommand({"wine", "reg", "import",
                          WinePath(dir + "/backup/" + backupName)}),
              0);
    std::string imported;
    ASSERT_TRUE(exportKey(&imported));
    EXPECT_EQ(imported, before);
  } else {
    // Natively the store is put back as it was, through --restore below.
    LoadRegistry(fixture);
    before = ReadFile(store);
    // A key back exactly as its backup holds it counts as restored.
    arguments = {"--restore"};
    RunResult already = Run();
    EXPECT_EQ(already.exitCode, 0) << already.console;
    EXPECT_NE(already.console.find("[*]Already restored:HKEY_LOCAL_MACHINE\\"),
              std::string::npos)
        << already.console;
    LoadRegistry(fixture + "\"drelExtra\"=dword:00000001\n");
  }
  if (IsWine()) {
    ASSERT_EQ(RunCommand({"wine", "reg", "add", keyPath, "/v", "drelExtra",
                          "/t", "REG_DWORD", "/d", "1", "/f"}),
              0);
  }
  // drel --restore does the same, and never over a key that is there.
  arguments = {"--restore"};
  RunResult refused = Run();
  EXPECT_EQ(refused.exitCode, 4) << refused.console;
  EXPECT_NE(refused.console.find("[!]Not restored, the key exists now:"),
            std::string::npos)
      << refused.console;
  if (IsWine()) {
    ASSERT_EQ(RunCommand({"wine", "reg", "delete", keyPath, "/f"}), 0);
  } else {
    LoadRegistry("Windows Registry Editor Version 5.00\n\n");
  }
  RunResult restore = Run();
  EXPECT_EQ(restore.exitCode, 0) << restore.console;
  EXPECT_NE(restore.console.find("[+]Restored HKEY_LOCAL_MACHINE\\SYSTEM\\"
                                 "CurrentControlSet\\Services\\" +
                                 service + "\n"),
            std::string::npos)
      << restore.console;
  EXPECT_TRUE(HasService(service));
  if (IsWine()) {
    std::string restored;
    ASSERT_TRUE(exportKey(&restored));
    EXPECT_EQ(restored, before);
  } else {
    // The store now holds the key again, value for value, byte for byte:
    // backed up once more, it gives the same registry file.
    arguments.clear();
    RunResult again = Run();
    EXPECT_EQ(again.exitCode, 0);
    std::string listing2;
    RunCommand(
        {"sh", "-c",
         "cd '" + dir + "/backup' && ls -t " + service + ".*.reg | head -1"},
        &listing2);
    EXPECT_EQ(
        ReadFile(dir + "/backup/" + listing2.substr(0, listing2.find('\n'))),
        AsWindowsExport(fixture));
  }
}

// A key whose backup cannot be written is not deleted.
TEST_F(ServiceScanTest, KeyWithoutABackupIsKept) {
  if (WineIsEmulated())
    GTEST_SKIP() << "an emulated wine takes the file size limit's signal over "
                    "and ends the program; the limit is tried natively and "
                    "under wine64";
  WriteConfig(Config);
  WriteRules("", RegistryRules, "");
  // A value far larger than the run may write, so that the key's backup
  // cannot be completed while the record's short lines still can.
  std::string big = "\"Blob\"=hex:";
  for (int i = 0; i < 96 * 1024; i++)
    big += i + 1 < 96 * 1024 ? "00," : "00";
  LoadRegistry("Windows Registry Editor Version 5.00\n" + Key("drelfxHITkept") +
               Dword("Type", 1) + big + "\n");
  prepareProgram = [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  std::string scan = ScanText(result.console);
  const std::string kept = KeyMatch("drelfxHITkept") + "Delete " + Shown +
                           "drelfxHITkept fail\n"
                           "[!]Key kept: its backup could not be written, "
                           "ERROR CODE:";
  size_t at = scan.find(kept);
  ASSERT_NE(at, std::string::npos) << scan;
  std::string code = scan.substr(at + kept.size());
  EXPECT_TRUE(code.size() > 1 && code.find('\n') == code.size() - 1 &&
              code.find_first_not_of("0123456789\n") == std::string::npos)
      << code;
  EXPECT_TRUE(HasService("drelfxHITkept"));
}

// A key backup costs at most a fixed part and a part in proportion to what
// the tree holds: a small tree of deep paths, whose text would name each of
// its keys by a path of 125,000 characters, is kept with the error of a file
// too large; a tree that holds much costs what it holds and is backed up
// and deleted. Natively only: wine's registry holds no such keys.
TEST_F(ServiceScanTest, BackupCostsInProportionToWhatTheKeyHolds) {
  if (IsWine())
    GTEST_SKIP() << "wine's registry does not take keys 500 levels deep";
  WriteConfig(Config);
  WriteRules("", RegistryRules, "");
  std::string deep = "drelfxHITdeep";
  for (int level = 0; level < 500; level++)
    deep += "\\" + std::string(250, static_cast<char>('a' + level % 26));
  std::string big = "\"Blob\"=hex:";
  for (int i = 0; i < (3 << 20); i++)
    big += i + 1 < (3 << 20) ? "5a," : "5a";
  LoadRegistry("Windows Registry Editor Version 5.00\n" + Key(deep) +
               Key("drelfxHITlarge") + big + "\n");
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  std::string scan = ScanText(result.console);
  EXPECT_NE(scan.find("Delete " + Shown +
                      "drelfxHITdeep fail\n"
                      "[!]Key kept: its backup could not be written, "
                      "ERROR CODE:223\n"),
            std::string::npos)
      << scan.substr(0, 2000);
  EXPECT_NE(scan.find(Deleted("drelfxHITlarge")), std::string::npos)
      << scan.substr(0, 2000);
  EXPECT_TRUE(HasService("drelfxHITdeep"));
  EXPECT_FALSE(HasService("drelfxHITlarge"));
}

// A registry store that is missing or refused: the service scan says once
// (not once per pass) why it has no branch to scan and records the skip;
// everything else of the run goes on as before. Natively only: wine's
// prefix always has the branch, and the run is an administrator there.
TEST_F(ServiceScanTest, BranchThatCannotBeOpenedIsSaidOnceAndRecorded) {
  if (IsWine())
    GTEST_SKIP() << "wine's prefix always has the services branch, and the "
                    "run opens it as an administrator";
  struct Case {
    const char *name;
    const char *store;   // DREL_REGISTRY below the test's folder; null: unset
    const char *content; // of that file; null: none, "/": a folder
    int error;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, nullptr, 2,
       "The system cannot find the file specified."},
      {"missing", "none.reg", nullptr, 2,
       "The system cannot find the file specified."},
      {"a folder", "folder.reg", "/", 5, "Access is denied."},
      {"damaged", "damaged.reg", "regf and nothing a hive holds", 1009,
       "The configuration registry database is corrupt."},
  };
  const std::string tree = root + "/tree";
  WriteFile("../tree/evil.bin", ImageMark);
  WriteConfig(ConfigText("[]", "['" + tree + "']", false, false));
  WriteRules(FileRules, RegistryRules, "");
  const std::string branch =
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    environment.clear();
    RunCommand({"rm", "-rf", dir + "/backup"});
    if (row.store != nullptr) {
      std::string path = root + "/" + row.store;
      if (row.content != nullptr && std::string(row.content) == "/")
        mkdir(path.c_str(), 0755);
      else if (row.content != nullptr)
        std::ofstream(path, std::ios::binary) << row.content;
      environment.emplace_back("DREL_REGISTRY", path);
    }
    RunResult result = Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(ScanText(result.console),
              "ERROR CODE:" + std::to_string(row.error) +
                  "\nERROR MESSAGE:" + row.message +
                  "\r\n\n[!]Skip service scan, the services "
                  "branch cannot be opened:" +
                  branch + "\n");
    // The file scan after it runs as ever.
    EXPECT_NE(result.console.find("[File Scan]\n"), std::string::npos);
    EXPECT_NE(
        result.report.find("- MalwareFileLocation: " + tree + "/evil.bin"),
        std::string::npos)
        << result.report;
    std::string record = ReadFile(dir + "/backup/journal.jsonl");
    std::istringstream lines(record);
    std::string line;
    int skips = 0;
    while (std::getline(lines, line)) {
      // The rules left out and a damaged hive have skips of their own.
      if (line.find("\"event\":\"skip\"") == std::string::npos ||
          line.find("\"kind\":\"registry\"") == std::string::npos)
        continue;
      skips++;
      EXPECT_NE(line.find("\"target\":\"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\"
                          "CurrentControlSet\\\\Services\""),
                std::string::npos)
          << line;
      EXPECT_NE(
          line.find("\"reason\":\"the services branch cannot be opened\""),
          std::string::npos)
          << line;
      EXPECT_NE(line.find("\"error\":" + std::to_string(row.error)),
                std::string::npos)
          << line;
    }
    EXPECT_EQ(skips, 1) << record;
  }
}

// Service keys whose names hold a NUL, or are only "\", as an attacker makes
// them with the native calls or in a hive: each key is reached by its whole
// name, never by the name cut at the NUL (which is another service, "Beep"
// for "Beep<NUL>evil") or by a path that reopens its parent (a walk that
// never ends). A key that no backup file can name is kept and said so, and
// nothing in the store changes.
TEST_F(ServiceScanTest, NamesWithANulOrABackslashAreNeverCut) {
  if (IsWine())
    GTEST_SKIP()
        << "reg import makes no key whose name holds a NUL or a \"\\\"; "
           "the unit tests open such keys under wine";
  const std::string cannotName =
      "[!]A key or value name in it holds a NUL, a \"\\\" or nothing, which no "
      "backup file can name\n[!]Key kept: its backup could not be written, "
      "ERROR CODE:123\n";
  struct Case {
    const char *fixture;
    std::string lines; // in the scan's output, in this order
  } cases[] = {
      {"nul-name-deletes-other-service.reg",
       "Matched Key Name, " + Shown + "Beep\\x00evil\nDelete " + Shown +
           "Beep\\x00evil fail\n" + cannotName},
      {"nul-name-hang-middle.reg",
       "Delete " + Shown + "A\\x00evil fail\n" + cannotName},
      {"nul-name-hang-leading.reg",
       "Delete " + Shown + "\\x00evil fail\n" + cannotName},
      {"restore-value-name-nul.reg",
       "Delete " + Shown + "Evil fail\n" + cannotName},
      {"hive-backslash-names-hang.hive",
       "[!]Skip key, its name cannot be opened as one key:" + Shown},
  };
  WriteConfig(Config);
  WriteRules(
      "",
      "rule evil_key { strings: $a = \"evil\" wide nocase condition: $a }\n",
      "");
  for (const Case &row : cases) {
    SCOPED_TRACE(row.fixture);
    const std::string name = row.fixture;
    store = root + "/" + name;
    const std::string bytes = ReadFile(DREL_TEST_FIXTURES "/" + name);
    ASSERT_FALSE(bytes.empty());
    std::ofstream(store, std::ios::binary) << bytes;
    environment.clear();
    environment.emplace_back("DREL_REGISTRY", store);
    RunResult result = Run();
    ASSERT_FALSE(result.timedOut) << "the service scan never ended";
    EXPECT_EQ(result.exitCode, 0) << result.console;
    EXPECT_NE(ScanText(result.console).find(row.lines), std::string::npos)
        << ScanText(result.console);
    EXPECT_EQ(result.console.find("success\n"), std::string::npos)
        << result.console;
    EXPECT_EQ(ReadFile(store), bytes) << "the store changed";
  }
}

// A service name that takes more bytes than a file name may hold (220
// letters of two UTF-8 bytes each) is still backed up, under its start, and
// deleted.
TEST_F(ServiceScanTest, LongNameIsBackedUpUnderItsStart) {
  if (IsWine())
    GTEST_SKIP() << "a Windows file name holds 255 UTF-16 units, which such a "
                    "name fits; the limit of 255 bytes is the POSIX build's";
  WriteConfig(Config);
  WriteRules("", RegistryRules, "");
  const std::string name = "drelfxHIT" + std::string(211, '\xE9');
  LoadRegistry("Windows Registry Editor Version 5.00\n" + Key(name) +
               Dword("Type", 1));
  ASSERT_TRUE(HasService(name));
  RunResult result = Run();
  EXPECT_EQ(result.exitCode, 0);
  std::string scan = ScanText(result.console);
  EXPECT_NE(scan.find(BackupLine), std::string::npos) << scan;
  EXPECT_NE(scan.find(" success\n"), std::string::npos) << scan;
  EXPECT_EQ(scan.find("ERROR CODE:206"), std::string::npos) << scan;
  EXPECT_FALSE(HasService(name));
}
