// Unit tests for the registry store of the POSIX layer: export texts against
// what the registry calls return, the Win32 buffer rules, deletion written
// back, and stores that are refused. (The Windows build has the real
// registry, so none of this is compiled there.)
#ifndef _WIN32

#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/fs.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The path below HKEY_LOCAL_MACHINE that most tests open and dump. The store spells it "SYSTEM",
// so opening it shows that lookups ignore case; Dump prints this spelling as its first line and
// the stored spelling for everything below.
const char *const ServicesPath = "System\\CurrentControlSet\\Services";

// Converts a counted UTF-16 span, which may hold embedded NULs, to UTF-8 in two calls: the first,
// with no buffer, measures the output, and the second fills a string of exactly that size. A zero
// length returns at once without calling the converter.
std::string Narrow(const WCHAR *text, size_t length) {
  if (length == 0)
    return std::string();
  int needed = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                   nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0],
                      needed, nullptr, nullptr);
  return out;
}

// The UTF-16LE file with a byte-order mark that regedit writes for a text.
std::string Utf16File(const std::string &utf8) {
  // Each UTF-16 code unit is written low byte first after the FF FE mark, so 'A' (0x0041) becomes
  // the bytes 41 00; a character outside the BMP comes out as two units.
  WString wide = Wide(utf8);
  std::string bytes = "\xFF\xFE";
  for (WCHAR c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb"; the line count stays the same, which the
// refused-store cases rely on when they check line numbers in both forms.
std::string ToCrlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// Two lowercase digits per byte, high nibble first, with no separators: the DWORD 16 stored
// little-endian {10,00,00,00} gives "10000000", and size 0 gives "".
std::string Hex(const BYTE *data, DWORD size) {
  static const char Digits[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < size; i++) {
    out += Digits[data[i] >> 4];
    out += Digits[data[i] & 15];
  }
  return out;
}

// Everything below a key, as the registry calls report it: one line per key
// (its path below the start) and one per value ("  name type:bytes").
void DumpKey(HKEY key, const std::string &path, std::string &out) {
  // ASSERT_* in this void helper returns only from the helper, so a failed call leaves out partial
  // and the calling EXPECT_EQ reports the mismatch.
  DWORD subkeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr,
                             nullptr, &values, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  out += path + "\n";
  // For each value the first call, with no data buffer, learns the type and size, and the second
  // reads the data.
  for (DWORD i = 0; i < values; i++) {
    std::vector<WCHAR> name(16384);
    DWORD nameLength = 16384, type = 0, size = 0;
    ASSERT_EQ(RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type,
                            nullptr, &size),
              ERROR_SUCCESS);
    // One byte more than needed, so data() is a real buffer even when size is 0 and the second
    // call reads data instead of asking only for the size.
    std::vector<BYTE> data(size + 1);
    DWORD got = size;
    // The first call overwrote nameLength with the name's length; without this reset the second
    // call would get a buffer that looks too small and fail with ERROR_MORE_DATA.
    nameLength = 16384;
    ASSERT_EQ(RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type,
                            data.data(), &got),
              ERROR_SUCCESS);
    // The default value has an empty name, so its line starts with three blanks, as in "   1:..."
    // in the expected dumps.
    out += "  " + Narrow(name.data(), nameLength) + " " + std::to_string(type) +
           ":" + Hex(data.data(), got) + "\n";
  }
  for (DWORD i = 0; i < subkeys; i++) {
    // 256 WCHARs hold the longest key name the tests use, 255 characters, plus its terminator.
    WCHAR name[256];
    DWORD length = 256;
    ASSERT_EQ(RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr,
                            nullptr),
              ERROR_SUCCESS);
    // char_traits length stops at the first NUL. When it is shorter than the reported length, the
    // name has a NUL inside it, and no NUL-terminated path can reach that key, so it is listed and
    // not descended into.
    if (std::char_traits<WCHAR>::length(name) != length) {
      // A name with a NUL in it: no path can name it.
      out += path + "\\" + Narrow(name, length) + " (not to be opened)\n";
      continue;
    }
    HKEY child;
    ASSERT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, &child), ERROR_SUCCESS);
    // Recursion makes the dump pre-order: a key's line, then its values, then each subkey's whole
    // subtree in enumeration order.
    DumpKey(child, path + "\\" + Narrow(name, length), out);
    RegCloseKey(child);
  }
}

// A failed open returns a text naming the status instead of asserting, so the caller's EXPECT_EQ
// shows it. An empty path on a root opens the root itself, and that gives the empty first line
// seen in some expected dumps.
std::string Dump(HKEY root, const std::string &path) {
  HKEY key;
  LSTATUS status = RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS)
    return "open failed " + std::to_string(status);
  std::string out;
  DumpKey(key, path, out);
  RegCloseKey(key);
  return out;
}

std::string ReadAll(const fs::path &path) {
  // Binary mode returns the bytes exactly, with BOM and CRs intact; a file that cannot be opened
  // reads as "".
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Sets or clears FS_IMMUTABLE_FL by reading the inode flags and writing them back, so other flags
// are kept. Returns false if the open or either ioctl fails, for example on a file system without
// these flags or without the right to change them.
bool SetImmutable(const fs::path &path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// Each test gets a fresh directory and a store path inside it; the store is handed to the registry
// layer through the DREL_REGISTRY environment variable.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid keeps separate test processes apart, and the serial keeps tests within one process
    // apart.
    static std::atomic<int> serial{0};
    dir_ = fs::temp_directory_path() /
           ("drel-registry-" + std::to_string(getpid()) + "-" +
            std::to_string(serial++));
    std::error_code ignored;
    // Clears anything left by an earlier process with the same pid before the directory is
    // created.
    fs::remove_all(dir_, ignored);
    ASSERT_TRUE(fs::create_directory(dir_));
    store_ = dir_ / "services.reg";
  }

  // Unsets the variable first so a later test never reads a store that is about to be deleted. The
  // immutable flag is cleared before removal because an immutable file cannot be deleted, not even
  // by root. The owner gets full rights on the directory so remove_all can list and delete inside
  // it.
  void TearDown() override {
    unsetenv("DREL_REGISTRY");
    SetImmutable(store_, false);
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Makes bytes the store.
  void Use(const std::string &bytes) {
    // The temporary stream is destroyed at the end of this statement, so the file is complete and
    // closed before the variable points the layer at it; trunc makes the file hold exactly these
    // bytes.
    std::ofstream(store_, std::ios::binary | std::ios::trunc) << bytes;
    setenv("DREL_REGISTRY", store_.c_str(), 1);
  }

  // Names in the store's directory other than the store itself.
  std::vector<std::string> Leftovers() const {
    // Used after a write-back to check that nothing else was left beside the store.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_)) {
      if (entry.path() != store_)
        names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
  fs::path store_;
};

const char *const Header = "Windows Registry Editor Version 5.00\n\n";
// Left open without its closing bracket so each case appends "\\Name]" to make a section line
// below the services key.
const char *const Svc =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// ---- Export texts against what the calls return
// -------------------------------

struct TextCase {
  // Label for SCOPED_TRACE so a failing row can be told apart.
  const char *what;
  std::string body; // after the header line and a blank line
  std::string dump; // of the services key
};

// Each row pairs an export body with the Dump of the services key that the registry calls must
// give for it.
std::vector<TextCase> TextCases() {
  // The store spells the section path "SYSTEM"; the dump shows the spelling of the opened path
  // instead.
  const std::string s = Svc;
  // Every dump starts with this line, because Dump prints the path it was given before the keys
  // below it.
  const std::string top = "System\\CurrentControlSet\\Services\n";
  // Worked cases: dword:1F is padded to four bytes little-endian, giving 1f000000. hex(b) is type
  // 11, hex(a) is 10, and hex(100000) is 0x100000 = 1048576. "e"="" gives only a two-byte
  // terminator. In the ordering row, '_' (0x5F) sorts after 'C' (0x43) but would sort before 'b'
  // (0x62) if names were lowercased, so the expected order shows names compared in upper case.
  return {
      {"strings with escapes and the default value",
       s + "\\A]\n\"Path\"=\"C:\\\\x \\\"q\\\"\"\n@=\"d\"\n\"e\"=\"\"\n",
       top + "System\\CurrentControlSet\\Services\\A\n"
             "  Path 1:43003a005c00780020002200710022000000\n"
             "   1:64000000\n"
             "  e 1:0000\n"},
      {"dwords and every hex type, continued over lines",
       s + "\\A]\n\"Type\"=dword:00000010\n\"Short\"=dword:1F\n"
           "\"Bin\"=hex:de,ad,\\\n  be,ef\n\"Empty\"=hex:\n"
           "\"Exp\"=hex(2):25,00,53,00,\\\n    00,00\n"
           "\"Multi\"=hex(7):61,00,00,00,00,00\n\"Q\"=hex(b):01,00,00,00,00,00,"
           "00,00\n"
           "\"None\"=hex(0):\n\"Ten\"=hex(a):ff\n\"Big\"=hex(100000):01\n",
       top + "System\\CurrentControlSet\\Services\\A\n"
             "  Type 4:10000000\n  Short 4:1f000000\n  Bin 3:deadbeef\n"
             "  Empty 3:\n  Exp 2:250053000000\n  Multi 7:610000000000\n"
             "  Q 11:0100000000000000\n  None 0:\n  Ten 10:ff\n"
             "  Big 1048576:01\n"},
      {"comments, blank lines and blanks around the equals sign",
       "; exported\n\n" + s + "\\A]\n; a comment\n  \"x\" = dword:1\n\n\n" + s +
           "\\B]  \n",
       top + "System\\CurrentControlSet\\Services\\A\n  x 4:01000000\n" +
           "System\\CurrentControlSet\\Services\\B\n"},
      {"a key implies its ancestors; names keep their first spelling",
       s + "\\Svc\\Deep\\Er]\n" + s + "\\SVC]\n\"v\"=dword:2\n",
       top + "System\\CurrentControlSet\\Services\\Svc\n  v 4:02000000\n" +
           "System\\CurrentControlSet\\Services\\Svc\\Deep\n" +
           "System\\CurrentControlSet\\Services\\Svc\\Deep\\Er\n"},
      {"subkeys in case-insensitive order, values in stored order",
       s + "\\b]\n" + s + "\\_x]\n" + s +
           "\\A]\n\"z\"=dword:1\n\"a\"=dword:2\n" + s + "\\C]\n" + s +
           "\\\xc3\xa9]\n" + s + "\\\xc3\x89z]\n",
       top +
           "System\\CurrentControlSet\\Services\\A\n  z 4:01000000\n"
           "  a 4:02000000\n" +
           "System\\CurrentControlSet\\Services\\b\n" +
           "System\\CurrentControlSet\\Services\\C\n" +
           "System\\CurrentControlSet\\Services\\_x\n" +
           "System\\CurrentControlSet\\Services\\\xc3\xa9\n" +
           "System\\CurrentControlSet\\Services\\\xc3\x89z\n"},
      {"a value stored again keeps its place and takes the new data; =- and "
       "[-key] remove",
       s +
           "\\A]\n\"one\"=dword:1\n\"two\"=dword:2\n\"ONE\"=dword:3\n"
           "\"gone\"=dword:4\n\"gone\"=-\n" +
           s +
           "\\Old\\Sub]\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
           "Services\\old]\n" +
           s +
           "\\Back\\Again]\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
           "Services\\Back\\Again]\n",
       top +
           "System\\CurrentControlSet\\Services\\A\n  one 4:03000000\n"
           "  two 4:02000000\n" +
           "System\\CurrentControlSet\\Services\\Back\n"},
      {"Wine's escapes, a NUL in a key name, # comments",
       "# by hand\n" + s + "\\A]\n\"v\"=\"a\\nb\\tc\"\n" + s +
           std::string("\\N\0l]\n", 6),
       top +
           "System\\CurrentControlSet\\Services\\A\n"
           "  v 1:61000a00620074006300"
           "0000\n" +
           std::string("System\\CurrentControlSet\\Services\\N\0l (not to be "
                       "opened)\n",
                       57)},
      {"short root names; keys under other roots stay apart",
       "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\S]\n"
       "[HKEY_CURRENT_USER\\SYSTEM\\CurrentControlSet\\Services\\U]\n",
       top + "System\\CurrentControlSet\\Services\\S\n"},
      {"a key name of 255 characters and a name with characters beyond ASCII",
       s + "\\" + std::string(255, 'k') + "]\n" + s +
           "\\\xe2\x82\xac\xf0\x9f\x98\x80]\n\"\xc3\xa4\"=\"\xc3\xbc\"\n",
       top + "System\\CurrentControlSet\\Services\\" + std::string(255, 'k') +
           "\n" +
           "System\\CurrentControlSet\\Services\\\xe2\x82\xac\xf0\x9f\x98\x80\n"
           "  \xc3\xa4 1:fc000000\n"},
  };
}

// The three forms in which a store file comes: as regedit writes it in
// UTF-16LE, and in UTF-8 with or without a byte-order mark.
struct Form {
  // Shown in SCOPED_TRACE next to the case label.
  const char *name;
  // Turns LF-ended UTF-8 text into the bytes of the file in this form.
  std::string (*make)(const std::string &);
};
// Each form starts from the same LF text, so a row must give the same dump whichever encoding and
// line ending the file uses.
std::vector<Form> StoreForms() {
  return {
      {"UTF-8, LF", [](const std::string &t) { return t; }},
      {"UTF-8 with BOM, CRLF",
       [](const std::string &t) { return "\xEF\xBB\xBF" + ToCrlf(t); }},
      {"UTF-16LE with BOM, CRLF",
       [](const std::string &t) { return Utf16File(ToCrlf(t)); }},
  };
}

// The store is rewritten for every row and form, so each Dump relies on the layer reading the
// store again when its contents change.
TEST_F(RegistryTest, ExportTextsReadAsStored) {
  const std::vector<Form> forms = StoreForms();
  for (const TextCase &row : TextCases()) {
    for (const Form &form : forms) {
      SCOPED_TRACE(std::string(row.what) + " / " + form.name);
      Use(form.make(Header + row.body));
      EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ServicesPath), row.dump);
    }
  }
  // A store with keys under HKEY_CURRENT_USER, opened under another spelling: the dump starts with
  // the path as given and lists U under its stored spelling.
  Use(std::string(Header) + "[HKEY_CURRENT_USER\\Software\\U]\n\"v\"=\"1\"\n");
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, "software"),
            "software\nsoftware\\U\n  v 1:31000000\n");
}

TEST_F(RegistryTest, Regedit4TextIsAnsi) {
  // REGEDIT4 stores hex(2) and hex(7) text in the ANSI code page (UTF-8 on
  // POSIX); the registry holds UTF-16.
  Use("REGEDIT4\r\n\r\n" + std::string(Svc) +
      "\\A]\r\n\"Exp\"=hex(2):25,41,c3,a4,00\r\n\"Bin\"=hex:25,41\r\n"
      "\"S\"=\"\xc3\xa4\"\r\n");
  // hex(2) bytes are read as ANSI text and widened, so five bytes become four UTF-16 units, eight
  // bytes in all. hex stays as raw bytes (Bin 3:2541), and the quoted string is widened in the
  // same way.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ServicesPath),
            "System\\CurrentControlSet\\Services\n"
            "System\\CurrentControlSet\\Services\\A\n"
            "  Exp 2:25004100e4000000\n  Bin 3:2541\n  S 1:e4000000\n");
}

// ---- Stores that are refused
// --------------------------------------------------

TEST_F(RegistryTest, BadStoreIsRefusedWholeWithOneMessage) {
  const std::string s = Svc;
  struct Bad {
    // The store text, plus the line number the refusal message must name.
    std::string text;
    size_t line;
  };
  const std::vector<Bad> cases = {
      {"REGEDIT5\n" + s + "\\A]\n", 1},
      {"", 1},
      {std::string(Header) + "\"v\"=dword:1\n", 3},
      {std::string(Header) + s + "\\A\n", 3},
      {std::string(Header) + s + "\\A]x\n", 3},
      {std::string(Header) + "[HKEY_NOWHERE\\A]\n", 3},
      {std::string(Header) + s + "\\\\A]\n", 3},
      {std::string(Header) + s + "\\" + std::string(256, 'k') + "]\n", 3},
      {std::string(Header) + s + "\\A]\n\"v\"=\"open\n", 4},
      {std::string(Header) + s + "\\A]\n\"v=\"x\"\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=dword:xyz\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=dword:123456789\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=dword:1 2\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=hex:0g\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=hex:00,,01\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=hex(2x):00\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=hex:00,\\\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=\"x\" junk\n", 4},
      {std::string(Header) + s + "\\A]\n\"v\"=str:x\n", 4},
      {std::string(Header) + s + "\\A]\njunk\n", 4},
      {std::string(Header) + "[-" + s.substr(1) + "\\A]\n\"v\"=dword:1\n", 4},
      {std::string(Header) + "[-HKEY_LOCAL_MACHINE]\n", 3},
      {std::string(Header) + "[HKEY_LOCAL_MACHINE" +
           [] {
             // Builds 513 nested "\\a" levels under the root, which must be refused at the line
             // that names them.
             std::string deep;
             for (int i = 0; i < 513; i++)
               deep += "\\a";
             return deep;
           }() +
           "]\n",
       3},
  };
  for (const Bad &row : cases) {
    for (bool utf16 : {false, true}) {
      // The UTF-16 form must name the same line, since Utf16File changes the encoding but not the
      // line breaks.
      std::string bytes = utf16 ? Utf16File(row.text) : row.text;
      SCOPED_TRACE(row.text + (utf16 ? " (UTF-16)" : ""));
      Use(bytes);
      // Two opens under one capture: both must fail, but the message may be printed only once.
      std::string message = CaptureStderr([] {
        for (int i = 0; i < 2; i++) {
          // Starts as a valid-looking handle so the check below shows that the failed open wrote
          // nullptr.
          HKEY key = HKEY_CLASSES_ROOT;
          EXPECT_EQ(
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &key),
              ERROR_BADDB);
          EXPECT_EQ(key, nullptr);
        }
      });
      EXPECT_NE(message.find(store_.string()), std::string::npos) << message;
      EXPECT_NE(message.find("line " + std::to_string(row.line) + ":"),
                std::string::npos)
          << message;
      // The first newline is the last character, so the captured text is exactly one line; with
      // the find above, this also means the message is not empty.
      EXPECT_EQ(message.find('\n'), message.size() - 1) << "once: " << message;
      // Refusing a store never writes to it.
      EXPECT_EQ(ReadAll(store_), bytes);
    }
  }
  // Half a UTF-16 character at the end.
  Use(Utf16File(std::string(Header) + s + "\\A]\n") + "x");
  std::string message = CaptureStderr([] {
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &key),
              ERROR_BADDB);
  });
  EXPECT_NE(message.find("half a UTF-16 character"), std::string::npos)
      << message;
}

// With no store named, or with a name that does not exist, every call reports ERROR_FILE_NOT_FOUND
// and prints nothing, even a query on the predefined root handle.
TEST_F(RegistryTest, NoStoreMeansNoRegistry) {
  std::string message = CaptureStderr([&] {
    HKEY key = HKEY_CLASSES_ROOT;
    unsetenv("DREL_REGISTRY");
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    // An empty value counts the same as an unset one.
    setenv("DREL_REGISTRY", "", 1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // Asking for full access to a missing file gives the same result as asking to read it.
    setenv("DREL_REGISTRY", (dir_ / "missing.reg").c_str(), 1);
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_ALL_ACCESS, &key),
        ERROR_FILE_NOT_FOUND);
    DWORD count;
    EXPECT_EQ(RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr,
                               &count, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
  });
  EXPECT_EQ(message, "");

  // A directory or a FIFO is not read (a FIFO would block).
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // An empty name appended to dir_ names the directory itself; a FIFO is refused before any read,
  // since reading one would block.
  for (const char *name : {"", "fifo"}) {
    setenv("DREL_REGISTRY", (dir_ / name).c_str(), 1);
    message = CaptureStderr([] {
      HKEY key;
      EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &key),
                ERROR_SUCCESS);
    });
    EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
  }
}

// ---- The Win32 calling conventions
// ----------------------------------------------

TEST_F(RegistryTest, BuffersAndErrorsAsOnWindows) {
  // AB has five values, the default one last. The second subkey has a 255-character name, the
  // longest a key name may be.
  Use(std::string(Header) + Svc +
      "\\AB]\n\"sz\"=\"x\"\n\"empty\"=hex:\n"
      "\"nul\"=hex(1):61,00\n\"Type\"=dword:1\n@=\"default\"\n" +
      Svc + "\\" + std::string(255, 'k') + "]\n");
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\currentcontrolset\\"
                          u"SERVICES",
                          0, KEY_READ, &services),
            ERROR_SUCCESS);

  // Subkey names: the buffer must hold the name and its terminator; the
  // length returned leaves the terminator out; too small a buffer leaves
  // the length as it was.
  WCHAR name[300];
  // Index 0 is AB, two characters long: a buffer of 2 cannot hold the terminator, so the call
  // gives ERROR_MORE_DATA and leaves the length at 2; a buffer of 3 succeeds and returns 2. Index
  // 1 needs 256, and index 2 is past the end, so the length there is left as it was.
  struct {
    DWORD index, buffer;
    LSTATUS status;
    DWORD length;
  } keys[] = {{0, 2, ERROR_MORE_DATA, 2},
              {0, 3, ERROR_SUCCESS, 2},
              {1, 255, ERROR_MORE_DATA, 255},
              {1, 256, ERROR_SUCCESS, 255},
              {2, 256, ERROR_NO_MORE_ITEMS, 256}};
  for (const auto &row : keys) {
    SCOPED_TRACE(testing::Message() << row.index << " " << row.buffer);
    DWORD length = row.buffer;
    EXPECT_EQ(RegEnumKeyExW(services, row.index, name, &length, nullptr,
                            nullptr, nullptr, nullptr),
              row.status);
    EXPECT_EQ(length, row.length);
  }
  // The longest subkey name is counted without its terminator: 255, not 256.
  DWORD count = 0, longest = 0;
  EXPECT_EQ(RegQueryInfoKeyW(services, nullptr, nullptr, nullptr, &count,
                             &longest, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(longest, 255u);

  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(services, u"ab", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD values = 0, longestName = 0, largest = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &values, &longestName, &largest, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 5u);
  EXPECT_EQ(longestName, 5u); // "empty"
  EXPECT_EQ(largest, 16u);    // "default" and its terminator

  // Value names follow the subkey rules.
  DWORD nameLength = 2;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, nullptr, nullptr,
                          nullptr),
            ERROR_MORE_DATA);
  EXPECT_EQ(nameLength, 2u);
  nameLength = 3;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, nullptr, nullptr,
                          nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(nameLength, 2u);
  EXPECT_EQ(WString(name), u"sz");
  nameLength = 16;
  // Index 4 is the default value, added last by the "@=" line, so its name length is 0.
  EXPECT_EQ(RegEnumValueW(key, 4, name, &nameLength, nullptr, nullptr, nullptr,
                          nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(nameLength, 0u); // the default value
  nameLength = 16;
  EXPECT_EQ(RegEnumValueW(key, 5, name, &nameLength, nullptr, nullptr, nullptr,
                          nullptr),
            ERROR_NO_MORE_ITEMS);

  // Value data: no buffer gives the size; a buffer too small (size 0
  // included) gives ERROR_MORE_DATA and the size; data as stored.
  struct {
    const char16_t *value;
    bool buffer;
    DWORD size;
    LSTATUS status;
    DWORD reported, type;
    const char *data;
  } reads[] = {
      {u"sz", true, 0, ERROR_MORE_DATA, 4, REG_SZ, ""},
      {u"SZ", false, 0, ERROR_SUCCESS, 4, REG_SZ, ""},
      {u"sz", true, 3, ERROR_MORE_DATA, 4, REG_SZ, ""},
      {u"sz", true, 4, ERROR_SUCCESS, 4, REG_SZ, "78000000"},
      {u"sz", true, 64, ERROR_SUCCESS, 4, REG_SZ, "78000000"},
      {u"empty", true, 0, ERROR_SUCCESS, 0, REG_BINARY, ""},
      {u"nul", true, 64, ERROR_SUCCESS, 2, REG_SZ, "6100"},
      {u"Type", true, 4, ERROR_SUCCESS, 4, REG_DWORD, "01000000"},
      {nullptr, true, 64, ERROR_SUCCESS, 16, REG_SZ,
       "640065006600610075006c0074000000"},
      {u"", true, 64, ERROR_SUCCESS, 16, REG_SZ,
       "640065006600610075006c0074000000"},
      {u"missing", true, 64, ERROR_FILE_NOT_FOUND, 64, 99, ""},
  };
  for (const auto &row : reads) {
    SCOPED_TRACE(testing::Message()
                 << (row.value ? Narrow(row.value, WString(row.value).size())
                               : "(null)")
                 << " size " << row.size);
    // type starts at 99, a value no call returns, so the row for a missing name can show it was
    // left untouched.
    BYTE data[64] = {};
    DWORD size = row.size, type = 99;
    EXPECT_EQ(RegQueryValueExW(key, row.value, nullptr, &type,
                               row.buffer ? data : nullptr, &size),
              row.status);
    EXPECT_EQ(size, row.reported);
    EXPECT_EQ(type, row.type);
    // Data is compared only when the call returned some; on failure the buffer holds nothing
    // defined.
    if (row.status == ERROR_SUCCESS && row.buffer) {
      EXPECT_EQ(Hex(data, size), row.data);
    }
  }
  BYTE data[8];
  DWORD size = 8;
  nameLength = 16;
  // &(size = 1) stores 1 and passes its address. A one-byte data buffer is too small for the four
  // bytes of "sz", so the call reports ERROR_MORE_DATA and the size it needs.
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, nullptr, data,
                          &(size = 1)),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  // A data buffer without a size to say how large it is is rejected outright.
  EXPECT_EQ(RegQueryValueExW(key, u"sz", nullptr, nullptr, data, nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);

  // Paths and handles.
  EXPECT_EQ(RegOpenKeyExW(services, u"\\AB", 0, KEY_READ, &key),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"System\\\\CurrentControlSet\\"
                          u"Services\\AB\\",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(services, u"AB\\none", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // An empty subkey on a predefined root gives back the root handle itself.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(key, HKEY_LOCAL_MACHINE);
  // A null subkey on an open key gives a new handle to the same key, distinct from the first.
  EXPECT_EQ(RegOpenKeyExW(services, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_NE(key, services);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A handle closed twice and a null handle are both invalid, while closing a predefined root is
  // accepted and has no effect.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // key was closed just above, so using it fails.
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &(nameLength = 16), nullptr, nullptr,
                          nullptr, nullptr),
            ERROR_INVALID_HANDLE);
  // Rights a handle was not opened with.
  ASSERT_EQ(RegOpenKeyExW(services, u"AB", 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  // KEY_QUERY_VALUE does not allow enumerating subkeys.
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &(nameLength = 16), nullptr, nullptr,
                          nullptr, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  RegCloseKey(services);
}

// ---- Deletion written back
// --------------------------------------------------------

const std::string Export =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "; services of host X, exported for the scan\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Alpha]\n"
    "\"Type\"=dword:00000010\n"
    "\"ImagePath\"=hex(2):43,00,3a,00,5c,00,61,00,2e,00,65,00,78,00,65,00,\\\n"
    "  00,00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]\n"
    "\"Type\"=dword:00000001\n"
    "\"ImagePath\"=\"\\\\SystemRoot\\\\evil.sys\"\n"
    "\n"
    "[HKEY_LOCAL_"
    "MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil\\Parameters]\n"
    "\"ServiceDll\"=\"C:\\\\evil.dll\"\n"
    "\n"
    ";   Zeta keeps its comment\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Zeta]\n"
    "@=\"z\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EVIL\\Enum]\n"
    "\"0\"=\"Root\\\\LEGACY\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Evil]\n"
    "\"keep\"=dword:1\n";

// The same text with the lines of Evil and everything below it cut out.
const std::string ExportWithoutEvil =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "; services of host X, exported for the scan\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Alpha]\n"
    "\"Type\"=dword:00000010\n"
    "\"ImagePath\"=hex(2):43,00,3a,00,5c,00,61,00,2e,00,65,00,78,00,65,00,\\\n"
    "  00,00\n"
    "\n"
    ";   Zeta keeps its comment\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Zeta]\n"
    "@=\"z\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Evil]\n"
    "\"keep\"=dword:1\n";

// The store is given mode 0640 before the deletion, so the check after the write-back shows that
// the rewritten file keeps its mode.
TEST_F(RegistryTest, DeletionCutsOnlyTheKeysLines) {
  const std::vector<Form> forms = StoreForms();
  for (const Form &form : forms) {
    SCOPED_TRACE(form.name);
    Use(form.make(Export));
    fs::permissions(store_, fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read);
    HKEY services, parameters, alpha;
    // Handles are opened before the deletion so the test can see how each behaves afterwards.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(ServicesPath).c_str(), 0,
                            KEY_ALL_ACCESS, &services),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegOpenKeyExW(services, u"evil\\parameters", 0, KEY_READ, &parameters),
        ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(services, u"Alpha", 0, KEY_READ, &alpha),
              ERROR_SUCCESS);
    std::string before = Dump(HKEY_LOCAL_MACHINE, ServicesPath);

    // "EVIL" matches the sections spelled Evil and EVIL, and all of their lines go,
    // Evil\Parameters and EVIL\Enum included. The key of the same name under HKEY_CURRENT_USER
    // stays, as does Zeta's comment. The file keeps its form, BOM and CRLF included.
    EXPECT_EQ(RegDeleteTreeW(services, u"EVIL"), ERROR_SUCCESS);
    EXPECT_EQ(ReadAll(store_), form.make(ExportWithoutEvil));
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    EXPECT_EQ(fs::status(store_).permissions(), fs::perms::owner_read |
                                                    fs::perms::owner_write |
                                                    fs::perms::group_read);

    // The open handles: the deleted key's says so, the others go on.
    DWORD count = 0;
    // A handle to a key inside the deleted tree reports ERROR_KEY_DELETED but can still be closed.
    EXPECT_EQ(RegQueryInfoKeyW(parameters, nullptr, nullptr, nullptr, &count,
                               nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(parameters), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryInfoKeyW(services, nullptr, nullptr, nullptr, &count,
                               nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // Alpha and Zeta are left.
    EXPECT_EQ(count, 2u);
    DWORD type = 0, size = 4;
    BYTE data[4];
    EXPECT_EQ(RegQueryValueExW(alpha, u"Type", nullptr, &type, data, &size),
              ERROR_SUCCESS);
    // The key is already gone, so a second deletion fails.
    EXPECT_EQ(RegDeleteTreeW(services, u"Evil"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(alpha);
    RegCloseKey(services);

    // What the calls report now is what the file says.
    std::string after = Dump(HKEY_LOCAL_MACHINE, ServicesPath);
    // Dump order is Alpha, Evil, Zeta, so the new dump is the old one cut where Evil starts,
    // followed by Zeta's lines.
    EXPECT_EQ(after, before.substr(0, before.find("System\\CurrentControlSet\\"
                                                  "Services\\Evil\n")) +
                         "System\\CurrentControlSet\\Services\\Zeta\n"
                         "   1:7a000000\n");
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, "Software\\Evil"),
              "Software\\Evil\n  keep 4:01000000\n");
  }
}

// The store path is a symbolic link: the file it points to is rewritten, the link remains a link,
// and the real directory holds only that one file afterwards.
TEST_F(RegistryTest, StoreNamedThroughALinkIsRewrittenWhereItLies) {
  fs::create_directory(dir_ / "real");
  fs::path real = dir_ / "real" / "services.reg";
  std::ofstream(real, std::ios::binary) << Export;
  fs::create_symlink(real, store_);
  setenv("DREL_REGISTRY", store_.c_str(), 1);
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(ServicesPath).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(services, u"Evil"), ERROR_SUCCESS);
  RegCloseKey(services);
  EXPECT_TRUE(fs::is_symlink(store_));
  EXPECT_EQ(ReadAll(real), ExportWithoutEvil);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"),
                          fs::directory_iterator()),
            1);
}

TEST_F(RegistryTest, DeletingTheLastKeyKeepsItsParent) {
  // The services key exists only through its one subkey's line; a line for
  // it takes that line's place so that it is still there when read again.
  Use(std::string(Header) + "; x\n" + Svc +
      "\\Only]\n\"v\"=dword:1\n\n; end\n");
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(ServicesPath).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  // Deleting "only" leaves no line that names Services, so a line for Services takes the place of
  // Only's section and its blank line. Without it the key would no longer exist when the file is
  // read again.
  EXPECT_EQ(RegDeleteTreeW(services, u"only"), ERROR_SUCCESS);
  RegCloseKey(services);
  EXPECT_EQ(ReadAll(store_),
            std::string(Header) + "; x\n" + Svc + "]\n; end\n");
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ServicesPath),
            "System\\CurrentControlSet\\Services\n");
}

TEST_F(RegistryTest, DeletionWithoutSubkeyNameEmptiesTheKey) {
  // A's section, to which the cases add its value lines.
  const std::string a = std::string(Svc) + "\\A]\n";
  // B's section, which must come through unchanged.
  const std::string b = std::string(Svc) + "\\B]\n\"keep\"=dword:1\n";
  struct {
    std::string text, after;
  } cases[] = {
      {a + "\"v\"=dword:1\n; note\n\"w\"=dword:2\n\n" + Svc +
           "\\A\\Sub]\n\"x\"=dword:3\n\n" + b,
       a + b},
      // A exists only through its subkey's line; a line for it takes its place.
      {std::string(Svc) + "\\A\\Sub]\n\n" + b, a + b},
  };
  for (const auto &row : cases) {
    // A null subkey and an empty one both mean the key itself: its contents go, and the key stays.
    for (const char16_t *none : {static_cast<const char16_t *>(nullptr), u""}) {
      SCOPED_TRACE(row.text);
      Use(Header + row.text);
      HKEY key, sub;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                              Wide(std::string(ServicesPath) + "\\A").c_str(),
                              0, KEY_ALL_ACCESS, &key),
                ERROR_SUCCESS);
      ASSERT_EQ(RegOpenKeyExW(key, u"sub", 0, KEY_READ, &sub), ERROR_SUCCESS);
      EXPECT_EQ(RegDeleteTreeW(key, none), ERROR_SUCCESS);
      EXPECT_EQ(ReadAll(store_), Header + row.after);
      // Both start at 9, so a sum of 0 shows that the call wrote both counts.
      DWORD subkeys = 9, values = 9;
      EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys,
                                 nullptr, nullptr, &values, nullptr, nullptr,
                                 nullptr, nullptr),
                ERROR_SUCCESS);
      EXPECT_EQ(subkeys + values, 0u);
      // Sub lay inside the emptied key, so its handle now reports ERROR_KEY_DELETED.
      EXPECT_EQ(RegQueryInfoKeyW(sub, nullptr, nullptr, nullptr, &subkeys,
                                 nullptr, nullptr, &values, nullptr, nullptr,
                                 nullptr, nullptr),
                ERROR_KEY_DELETED);
      RegCloseKey(sub);
      RegCloseKey(key);
      EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ServicesPath),
                "System\\CurrentControlSet\\Services\n"
                "System\\CurrentControlSet\\Services\\A\n"
                "System\\CurrentControlSet\\Services\\B\n  keep 4:01000000\n");
    }
  }
}

TEST_F(RegistryTest, KeyThatCannotBeCutIsWrittenOutWhole) {
  // Cutting P\K would leave P spelled as the later line spells it, and no
  // inserted line can come before that one: the whole tree is written out.
  Use(std::string(Header) + Svc + "\\P\\K]\n\"v\"=dword:1\n\n" + Svc +
      "\\p\\Z]\n\"nl\"=hex(1):61,00,0a,00,00,00\n\"s\"=\"a \\\"b\\\"\"\n"
      "@=dword:5\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n\n" +
      Svc + "\\P\\K\\x]\n; end\n");
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(ServicesPath).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  std::string before = Dump(HKEY_LOCAL_MACHINE, "");
  // "p\\k" names P\K in any case. The file comes back in canonical form: the header, one section
  // for each key from SYSTEM down, each followed by a blank line, and dwords written as eight
  // digits (5 becomes 00000005). The "; end" comment and both P\K sections are gone, and P keeps
  // the spelling of its first line.
  EXPECT_EQ(RegDeleteTreeW(services, u"p\\k"), ERROR_SUCCESS);
  RegCloseKey(services);
  const std::string h = "[HKEY_LOCAL_MACHINE\\SYSTEM";
  EXPECT_EQ(ReadAll(store_),
            "Windows Registry Editor Version 5.00\n\n" + h + "]\n\n" + h +
                "\\CurrentControlSet]\n\n" + h +
                "\\CurrentControlSet\\Services]\n\n" + h +
                "\\CurrentControlSet\\Services\\P]\n\n" + h +
                "\\CurrentControlSet\\Services\\P\\Z]\n"
                "\"nl\"=hex(1):61,00,0a,00,00,00\n\"s\"=\"a \\\"b\\\"\"\n"
                "@=dword:00000005\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n\n");
  std::string after = Dump(HKEY_LOCAL_MACHINE, "");
  // The dump starts at the root opened with an empty path, hence the empty first line and the
  // paths that begin with a backslash.
  EXPECT_EQ(after, "\n\\SYSTEM\n\\SYSTEM\\CurrentControlSet\n"
                   "\\SYSTEM\\CurrentControlSet\\Services\n"
                   "\\SYSTEM\\CurrentControlSet\\Services\\P\n"
                   "\\SYSTEM\\CurrentControlSet\\Services\\P\\Z\n"
                   "  nl 1:61000a000000\n  s 1:6100200022006200220000"
                   "00\n"
                   "   4:05000000\n  q 11:0102030405060708\n");
  // A copy at another path is read from scratch, so this compares what the rewritten file says
  // with what the calls reported.
  fs::path copy = dir_ / "copy.reg";
  fs::copy_file(store_, copy);
  setenv("DREL_REGISTRY", copy.c_str(), 1);
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ""), after);
}

TEST_F(RegistryTest, ChangedStoreIsReadAgain) {
  // The same path, rewritten with new contents, is read again on the next call; the first key does
  // not linger.
  Use(std::string(Header) + Svc + "\\One]\n");
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ServicesPath),
            "System\\CurrentControlSet\\Services\n"
            "System\\CurrentControlSet\\Services\\One\n");
  Use(std::string(Header) + Svc + "\\Second]\n");
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ServicesPath),
            "System\\CurrentControlSet\\Services\n"
            "System\\CurrentControlSet\\Services\\Second\n");
}

// ---- Writing refused or failing
// ------------------------------------------------

TEST_F(RegistryTest, ReadOnlyStoreIsReadAndSaysSoOnce) {
  Use(Export);
  // Permission bits do not stop root, so root runs the test only if the store can be made
  // immutable.
  if (geteuid() == 0) {
    // Permission bits do not stop root; an immutable file stops everyone.
    if (!SetImmutable(store_, true))
      GTEST_SKIP() << "running as root on a file system without immutable "
                      "files (or without the right to set them)";
  } else {
    fs::permissions(store_, fs::perms::owner_read);
  }
  // The scan opens the branch with full access: it opens, for reading, so
  // that every match is still shown; every change fails.
  std::string message = CaptureStderr([&] {
    // Two rounds under one capture, so the single-line check below shows the warning is printed
    // once per store, not once per call.
    for (int i = 0; i < 2; i++) {
      HKEY key = HKEY_CLASSES_ROOT;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(ServicesPath).c_str(), 0,
                              KEY_ALL_ACCESS, &key),
                ERROR_SUCCESS);
      DWORD count = 0;
      EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count,
                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
                ERROR_SUCCESS);
      // Alpha, Evil and Zeta are all readable.
      EXPECT_EQ(count, 3u);
      EXPECT_EQ(RegDeleteTreeW(key, u"Evil"), ERROR_ACCESS_DENIED);
      // Deleting by a full path from the root is refused the same way as deleting through the open
      // key.
      EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                               u"System\\CurrentControlSet\\Services\\Evil"),
                ERROR_ACCESS_DENIED);
      BYTE one[4] = {1, 0, 0, 0};
      EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_DWORD, one, 4),
                ERROR_ACCESS_DENIED);
      HKEY created = nullptr;
      EXPECT_EQ(RegCreateKeyExW(key, u"New", 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &created, nullptr),
                ERROR_ACCESS_DENIED);
      RegCloseKey(key);
    }
  });
  // The message names the store and why, in one line, and the file is left byte for byte as it
  // was.
  EXPECT_NE(message.find(store_.string()), std::string::npos) << message;
  EXPECT_NE(message.find("cannot be written"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), message.size() - 1) << "once: " << message;
  EXPECT_EQ(ReadAll(store_), Export);
}

TEST_F(RegistryTest, FailedWriteChangesNeitherMemoryNorDisk) {
  Use(Export);
  std::string before = Dump(HKEY_LOCAL_MACHINE, ServicesPath);
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(ServicesPath).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);

  // The new file cannot be written whole: a file size limit below its size.
  LSTATUS status = ERROR_SUCCESS;
  // With a 64-byte file size limit, far below the size of the export, the new text cannot be
  // written whole. The call fails, the old file stays, and nothing is left beside it.
  WithFileSizeLimit(64, [&] { status = RegDeleteTreeW(services, u"Evil"); });
  EXPECT_NE(status, ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(store_), Export);
  EXPECT_EQ(Leftovers(), std::vector<std::string>());

  // The directory is gone from under the store: no new file can be made.
  fs::path moved = dir_.string() + ".moved";
  // A plain file now sits where the directory was, so nothing can be created beside the store; the
  // directory is put back before the checks.
  fs::rename(dir_, moved);
  std::ofstream(dir_) << "a file now";
  status = RegDeleteTreeW(services, u"Evil");
  fs::remove(dir_);
  fs::rename(moved, dir_);
  EXPECT_NE(status, ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(store_), Export);

  // The file was changed by someone else since it was read: it is not
  // overwritten with a text made from the old one.
  const std::string edited = Export + "\n; edited meanwhile\n";
  // The file on disk no longer matches what was read, so the deletion is refused with
  // ERROR_CANTWRITE and the edit survives. The original text is then restored for the steps that
  // follow.
  std::ofstream(store_, std::ios::binary | std::ios::trunc) << edited;
  std::string message =
      CaptureStderr([&] { status = RegDeleteTreeW(services, u"Evil"); });
  EXPECT_EQ(status, ERROR_CANTWRITE);
  EXPECT_NE(message.find("changed since it was read"), std::string::npos);
  EXPECT_EQ(ReadAll(store_), edited);
  std::ofstream(store_, std::ios::binary | std::ios::trunc) << Export;

  RegCloseKey(services);
  // None of the three failed deletions changed what the calls report.
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ServicesPath), before);
  // And the deletion goes through once the file can be written.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(ServicesPath).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(services, u"Evil"), ERROR_SUCCESS);
  RegCloseKey(services);
  EXPECT_EQ(ReadAll(store_), ExportWithoutEvil);
}

// ---- Memory
// ----------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define DREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC defines __SANITIZE_ADDRESS__, and Clang reports AddressSanitizer through __has_feature. That
// test sits in its own #if because __has_feature cannot appear where it is not defined.
#define DREL_ASAN 1
#endif
#endif

// A store too large for the memory there is: refused with one line, the run
// goes on. (In a child process, whose address space is cut down to a little
// more than it uses.)
TEST_F(RegistryTest, StoreBeyondTheMemoryIsRefusedNotFatal) {
#ifdef DREL_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any "
                  "limit that would show the failure";
#else
  // Builds a store of about 48 MiB (48 << 20 = 50331648 bytes), one small section per key; reserve
  // avoids growing the string again and again.
  std::string text = Header;
  text.reserve(48u << 20);
  char line[96];
  for (int i = 0; text.size() < (48u << 20); i++) {
    // Each line is 76 characters: Svc is 53, "\\S" plus seven digits is 9, "]\n" is 2 and the
    // value line is 12. That fits in 96, and the names, about 660000 of them, stay unique within
    // seven digits.
    std::snprintf(line, sizeof line, "%s\\S%07d]\n\"v\"=dword:1\n", Svc, i);
    text += line;
  }
  Use(text);
  // Releases the 48 MiB before the fork, so the child does not start with it counted in the
  // address space it inherits.
  text = std::string();
  // Flushes buffered output so parent and child do not both write the same pending text.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    // The first field of statm is the process's total size in pages; the limit allows 160 MiB
    // beyond it, too little for the parse of the large store.
    std::ifstream("/proc/self/statm") >> pages;
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (160u << 20);
    setrlimit(RLIMIT_AS, &limit);
    HKEY key;
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, &key);
    // _exit ends the child without running exit handlers or test teardown, which belong to the
    // parent. The exit code says whether the open was refused with ERROR_BADDB.
    _exit(status == ERROR_BADDB ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal, such as an abort when memory runs out, fails the test instead of
  // counting as a refusal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// ---- Damaged stores
// ------------------------------------------------------------------

// Damaged copies of a good export: each is read or refused, none crashes or
// hangs, and a deletion from one that reads leaves a file that reads back as
// what the calls reported.
TEST_F(RegistryTest, DamagedStoresAreReadOrRefused) {
  // Characters that carry meaning in an export, plus NUL, 0xFF and a letter, used to damage it.
  const char damage[] = {'\0', '\xff', '[', ']',  '"',  '\\', '=', ',', ':',
                         '-',  '@',    ';', '\n', '\r', ' ',  'x', '(', ')'};
  // A fixed seed makes each run damage the text the same way; next() is a linear congruential step
  // that wraps in 32 bits.
  uint32_t seed = 2026;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  int read = 0, refused = 0;
  for (int round = 0; round < 300; round++) {
    std::string text = Export;
    for (int hits = 1 + next() % 3; hits > 0; hits--) {
      // Offsets from 40 on keep the header and its blank line, the first 38 characters, intact.
      // Each next() advances the seed, so every branch test below draws a fresh number.
      size_t at = 40 + next() % (text.size() - 40);
      char c = damage[(next() >> 8) % sizeof damage];
      if (next() % 3 == 0)
        text.insert(at, 1, c);
      else if (next() % 5 == 0)
        text.erase(at, 1 + next() % 8);
      else
        text[at] = c;
    }
    // Every 20th round also cuts the text at a random point.
    if (round % 20 == 19)
      text.resize(next() % text.size());
    std::string bytes = round % 2 ? Utf16File(text) : text;
    // Every seventh round drops the last byte; in a UTF-16 round this leaves half a code unit.
    if (round % 7 == 6 && bytes.size() > 3)
      bytes.resize(bytes.size() - 1);
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << text);
    Use(bytes);
    HKEY services;
    LSTATUS status;
    // Refusal messages are captured so they do not fill the test output.
    CaptureStderr([&] {
      status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(ServicesPath).c_str(), 0,
                             KEY_ALL_ACCESS, &services);
    });
    // A refused store must be left byte for byte as it was.
    if (status == ERROR_BADDB) {
      refused++;
      EXPECT_EQ(ReadAll(store_), bytes);
      continue;
    }
    if (status != ERROR_SUCCESS)
      continue; // the damage removed the services key
    read++;
    WCHAR name[256];
    DWORD length = 256;
    // Rounds whose services key has no subkey have nothing to delete.
    if (RegEnumKeyExW(services, 0, name, &length, nullptr, nullptr, nullptr,
                      nullptr) != ERROR_SUCCESS) {
      RegCloseKey(services);
      continue;
    }
    std::string before = Dump(HKEY_LOCAL_MACHINE, "");
    // Emptying a key that already has nothing in it changes nothing, so the inequality check below
    // applies only to deletions.
    if (round % 3 == 0) {
      // Empty the key in place instead.
      HKEY service;
      ASSERT_EQ(RegOpenKeyExW(services, name, 0, KEY_ALL_ACCESS, &service),
                ERROR_SUCCESS);
      EXPECT_EQ(RegDeleteTreeW(service, nullptr), ERROR_SUCCESS);
      RegCloseKey(service);
    } else {
      EXPECT_EQ(RegDeleteTreeW(services, name), ERROR_SUCCESS);
    }
    RegCloseKey(services);
    std::string inMemory = Dump(HKEY_LOCAL_MACHINE, "");
    if (round % 3 != 0) {
      EXPECT_NE(inMemory, before);
    }
    // Read the file afresh: a copy at another path.
    fs::path copy = dir_ / "copy.reg";
    fs::copy_file(store_, copy);
    setenv("DREL_REGISTRY", copy.c_str(), 1);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE, ""), inMemory);
    // The copy is removed because copy_file fails, by default, when its target already exists, and
    // the next round copies to the same name.
    fs::remove(copy);
  }
  // Both outcomes must occur often, so the damage tests both reading and refusal.
  EXPECT_GT(read, 20);
  EXPECT_GT(refused, 20);
}

} // namespace

#endif
