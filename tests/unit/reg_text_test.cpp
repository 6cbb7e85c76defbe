// Unit tests for the registry file format: every form that exports write and
// imports accept, read into the key tree; the export form written back, and
// every value's exact bytes through a write and a read.
#include "regfile/reg_text.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Lowercase hex, two digits per byte and no separators, e.g. {0xde, 0x0a} gives "de0a", so dumps
// compare exact bytes.
std::string Hex(const std::vector<BYTE> &data) {
  static const char Digits[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : data) {
    out += Digits[b >> 4];
    out += Digits[b & 15];
  }
  return out;
}

// ASCII as itself, anything else as <hex>, so that NULs and line breaks in
// names show.
std::string Show(const WString &text) {
  std::string out;
  for (WCHAR c : text) {
    // Only printable ASCII stays as itself; a NUL shows as "<0>" and a line feed as "<a>", as the
    // expected dumps rely on.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "<%x>", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

// Every key below a key, one line each (its path), and its values
// ("  name type:bytes"), depth first.
void DumpKey(const RegKey &key, const std::string &path, std::string &out) {
  out += path + "\n";
  // The type goes out in decimal, so REG_QWORD shows as 11 and hex(100000) as 1048576; values and
  // subkeys follow their stored order, so a dump also checks the order the parser keeps.
  for (const RegValue &value : key.values)
    out += "  " + Show(value.name) + " " + std::to_string(value.type) + ":" +
           Hex(value.data) + "\n";
  for (const auto &child : key.subkeys)
    DumpKey(*child, path + "\\" + Show(child->name), out);
}

// Roots that are null or hold nothing are left out, so a dump lists only the roots a file wrote
// under; the root itself is a line, which is why expected dumps start with Top.
std::string DumpRoots(const RegText &text) {
  std::string out;
  for (const auto &root : text.roots) {
    if (root != nullptr && (!root->subkeys.empty() || !root->values.empty()))
      DumpKey(*root, Show(root->name), out);
  }
  return out;
}

// The UTF-8 text as a UTF-16LE file: the FF FE mark, then each unit low byte first.
std::string Utf16File(const std::string &utf8) {
  WString wide = Wide(utf8);
  std::string bytes = "\xFF\xFE";
  for (WCHAR c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// A CR already in the text is kept and still gains another, so bodies are written with LF alone.
std::string ToCrlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

const char *const Header = "Windows Registry Editor Version 5.00\n\n";
// Left open: each case adds the subkey name and the closing bracket.
const std::string Key = "[HKEY_LOCAL_MACHINE\\S\\";
const std::string Top = "HKEY_LOCAL_MACHINE\nHKEY_LOCAL_MACHINE\\S\n";

struct ReadCase {
  const char *what;
  std::string body; // after the header and a blank line, LF line ends
  std::string dump; // of every root with something below it
};

std::vector<ReadCase> ReadCases() {
  // Worked from the rows: \t reads as a plain t and \0 as a NUL; @ is the value with the empty
  // name, so its dump line has three spaces; hex(1):61 keeps its odd byte; "ONE" replaces "one"
  // but keeps the first spelling; removing a value that was never set, or a key that is absent, is
  // accepted; [-...\old] also drops Old\Sub; HKLM\s\C lands under S; and _x sorts after the
  // letters, as names compared uppercased would.
  return {
      {"text escapes as Wine writes them; other escapes drop the backslash",
       Key + "A]\n\"v\"=\"a\\\\b\\\"c\\nd\\re\\0f\\tg\"\n",
       Top + "HKEY_LOCAL_MACHINE\\S\\A\n"
             "  v 1:61005c00620022006300"
             "0a0064000d006500000066007400670000"
             "00\n"},
      {"a line break inside the quotes is part of the text",
       Key + "A]\n\"two\nlines\"=\"x\n\ny\"\n",
       Top + "HKEY_LOCAL_MACHINE\\S\\A\n"
             "  two<a>lines 1:78000a000a0079000000\n"},
      {"a NUL in a key name and in a value name",
       Key + std::string("A\0B]\n\"n\0m\"=dword:1\n", 19),
       Top + "HKEY_LOCAL_MACHINE\\S\\A<0>B\n  n<0>m 4:01000000\n"},
      {"# and ; comments, blanks, a comment after data and in a hex list",
       "# made by hand\n; and so on\n" + Key +
           "A]\n  # inside\n"
           "\"d\" = dword:0000000a ; ten\n\"h\"=hex:01,\\\n  ; a note\n"
           "  # another\n  02 ; end\n",
       Top + "HKEY_LOCAL_MACHINE\\S\\A\n  d 4:0a000000\n  h 3:0102\n"},
      {"every data form",
       Key + "A]\n@=\"default\"\n\"e\"=\"\"\n\"dw\"=dword:FFFFFFFF\n"
             "\"bin\"=hex:de,ad,be,ef\n\"none\"=hex(0):\n\"exp\"=hex(2):25,00,"
             "00,00\n\"multi\"=hex(7):61,00,00,00,00,00\n"
             "\"q\"=hex(b):01,02,03,04,05,06,07,08\n\"odd\"=hex(1):61\n"
             "\"big\"=hex(100000):1\n",
       Top + "HKEY_LOCAL_MACHINE\\S\\A\n   1:640065006600610075006c0074000000\n"
             "  e 1:0000\n  dw 4:ffffffff\n  bin 3:deadbeef\n  none 0:\n"
             "  exp 2:25000000\n  multi 7:610000000000\n"
             "  q 11:0102030405060708\n  odd 1:61\n  big 1048576:01\n"},
      {"deletions: [-key] and =-, as an import applies them",
       Key +
           "A]\n\"one\"=dword:1\n\"two\"=dword:2\n\"ONE\"=dword:3\n"
           "\"gone\"=dword:4\n\"gone\"=-\n\"never\"=-\n" +
           Key +
           "Old\\Sub]\n[-HKEY_LOCAL_MACHINE\\S\\old]\n"
           "[-HKEY_LOCAL_MACHINE\\S\\NotThere]\n",
       Top + "HKEY_LOCAL_MACHINE\\S\\A\n  one 4:03000000\n  two 4:02000000\n"},
      {"ancestors implied, first spelling kept, subkeys in folded order",
       Key + "b\\Deep]\n" + Key + "_x]\n" + Key + "B]\n\"v\"=dword:2\n" + Key +
           "a]\n[HKLM\\s\\C]\n",
       Top + "HKEY_LOCAL_MACHINE\\S\\a\nHKEY_LOCAL_MACHINE\\S\\b\n"
             "  v 4:02000000\nHKEY_LOCAL_MACHINE\\S\\b\\Deep\n"
             "HKEY_LOCAL_MACHINE\\S\\C\nHKEY_LOCAL_MACHINE\\S\\_x\n"},
  };
}

// One way to store a test file: make turns LF text into its bytes, and encoding and crlf are what
// the parser must report having found.
struct Form {
  const char *name;
  std::string (*make)(const std::string &);
  RegTextEncoding encoding;
  bool crlf;
};

std::vector<Form> Forms() {
  return {
      {"UTF-8, LF", [](const std::string &t) { return t; },
       RegTextEncoding::Utf8, false},
      {"UTF-8 with BOM, CRLF",
       [](const std::string &t) { return "\xEF\xBB\xBF" + ToCrlf(t); },
       RegTextEncoding::Utf8Bom, true},
      {"UTF-16LE with BOM, CRLF",
       [](const std::string &t) { return Utf16File(ToCrlf(t)); },
       RegTextEncoding::Utf16, true},
  };
}

// Every read case in every form, so the three encodings and both line ends must give the same
// tree.
TEST(RegText, ReadsEveryFormOfExportAndImport) {
  for (const ReadCase &row : ReadCases()) {
    for (const Form &form : Forms()) {
      SCOPED_TRACE(std::string(row.what) + " / " + form.name);
      RegText text;
      RegTextError error;
      ASSERT_TRUE(ParseRegText(form.make(Header + row.body), &text, &error))
          << "line " << error.line << ": " << error.what;
      std::string dump = DumpRoots(text);
      // A raw line break in a value holds the file's line end.
      std::string expected = row.dump;
      // Only the line-break case differs by form: in CRLF files the breaks inside the quotes
      // arrive as CR LF, e.g. "two\r\nlines" and "x\r\n\r\ny", so those units are in the name and
      // data.
      if (form.crlf &&
          std::string(row.what).find("line break") != std::string::npos)
        expected = Top + "HKEY_LOCAL_MACHINE\\S\\A\n"
                         "  two<d><a>lines 1:78000d000a000d000a0079000000\n";
      EXPECT_EQ(dump, expected);
      EXPECT_EQ(text.format.encoding, form.encoding);
      EXPECT_EQ(text.format.crlf, form.crlf);
      // No header here is REGEDIT4, so this flag stays off for all three forms.
      EXPECT_FALSE(text.format.regedit4);
    }
  }
}

// In a REGEDIT4 file hex(2) bytes are text decoded into UTF-16 rather than raw units:
// 25,41,c3,a4,00 comes back as 25 00 41 00 e4 00 00 00, the pair c3 a4 read as one character;
// plain hex stays as given, and the quoted string also becomes e4 00 with a terminator.
TEST(RegText, Regedit4HexTextIsAnsi) {
  RegText text;
  RegTextError error;
  ASSERT_TRUE(ParseRegText("REGEDIT4\r\n\r\n" + Key +
                               "A]\r\n\"Exp\"=hex(2):25,41,c3,a4,00\r\n"
                               "\"Bin\"=hex:25,41\r\n\"S\"=\"\xc3\xa4\"\r\n",
                           &text, &error));
  EXPECT_TRUE(text.format.regedit4);
  EXPECT_EQ(DumpRoots(text), Top + "HKEY_LOCAL_MACHINE\\S\\A\n"
                                   "  Exp 2:25004100e4000000\n  Bin 3:2541\n"
                                   "  S 1:e4000000\n");
}

// Each bad file must fail naming the line and giving a reason that contains the listed words, both
// as UTF-8 and as UTF-16; an unclosed quote is charged to the line it opened on, and
// dword:123456789 is refused though every digit is hex.
TEST(RegText, RefusesWhatNoImportReadsAndNamesTheLine) {
  struct Bad {
    std::string text;
    size_t line;
    const char *what;
  };
  const std::string h = Header;
  const std::vector<Bad> cases = {
      {"REGEDIT5\n" + Key + "A]\n", 1, "first line"},
      {"", 1, "first line"},
      {h + "\"v\"=dword:1\n", 3, "before the first key"},
      {h + Key + "A\n", 3, "closing"},
      {h + Key + "A]x\n", 3, "after a key line"},
      {h + "[HKEY_NOWHERE\\A]\n", 3, "unknown root"},
      {h + Key + "\\A]\n", 3, "empty key name"},
      {h + Key + std::string(256, 'k') + "]\n", 3, "longer than 255"},
      {h + Key + "A]\n\"v\"=\"open\n\n", 4, "closing quote"},
      {h + Key + "A]\n\"v=\"x\"\n", 4, "no \"=\""},
      {h + Key + "A]\n\"v\"=dword:xyz\n", 4, "dword"},
      {h + Key + "A]\n\"v\"=dword:123456789\n", 4, "dword"},
      {h + Key + "A]\n\"v\"=dword:1 2\n", 4, "dword"},
      {h + Key + "A]\n\"v\"=hex:0g\n", 4, "hex bytes"},
      {h + Key + "A]\n\"v\"=hex:00,,01\n", 4, "hex bytes"},
      {h + Key + "A]\n\"v\"=hex(2x):00\n", 4, "hex(type)"},
      {h + Key + "A]\n\"v\"=hex:00,\\\n", 4, "end of the file"},
      {h + Key + "A]\n\"v\"=hex:00,\\ 01\n", 4, "continues"},
      {h + Key + "A]\n\"v\"=\"x\" junk\n", 4, "after the value"},
      {h + Key + "A]\n\"v\"=str:x\n", 4, "not a string"},
      {h + Key + "A]\njunk\n", 4, "not a key"},
      {h + "[-HKEY_LOCAL_MACHINE\\S\\A]\n\"v\"=dword:1\n", 4, "removes a key"},
      {h + "[-HKEY_LOCAL_MACHINE]\n", 3, "root key"},
      {h + "[HKEY_LOCAL_MACHINE" +
           [] {
             // 513 components of "\a", one past the 512 levels the refusal names.
             std::string deep;
             for (int i = 0; i < 513; i++)
               deep += "\\a";
             return deep;
           }() +
           "]\n",
       3, "512 levels"},
  };
  for (const Bad &row : cases) {
    for (bool utf16 : {false, true}) {
      SCOPED_TRACE(row.text + (utf16 ? " (UTF-16)" : ""));
      RegText text;
      RegTextError error;
      EXPECT_FALSE(
          ParseRegText(utf16 ? Utf16File(row.text) : row.text, &text, &error));
      EXPECT_EQ(error.line, row.line);
      EXPECT_NE(error.what.find(row.what), std::string::npos) << error.what;
      // A failed parse leaves no sections behind.
      EXPECT_TRUE(text.sections.empty());
    }
  }
  RegText text;
  RegTextError error;
  // One extra byte after a whole UTF-16 file makes its length odd.
  EXPECT_FALSE(ParseRegText(Utf16File(h + Key + "A]\n") + "x", &text, &error));
  EXPECT_NE(error.what.find("half a UTF-16 character"), std::string::npos);
}

// A tree with one key holding the awkward values, under a path.
RegKey AwkwardKey() {
  auto bytes = [](std::initializer_list<int> list) {
    std::vector<BYTE> data;
    for (int b : list)
      data.push_back(static_cast<BYTE>(b));
    return data;
  };
  RegKey key;
  key.name = TEXT("Svc");
  // A key made by hand carries its folded name too; lookups such as FindRegSubkey take folded
  // names.
  key.folded = FoldRegName(key.name);
  // Each value tests one choice of the writer, as WritesTheExportForm shows: REG_SZ is quoted only
  // for the default value and Plain, which end in one NUL with no NUL or control unit before it;
  // Odd, Nul, NoEnd, Empty and Ctl fall back to hex(1); Short, three bytes of REG_DWORD, goes out
  // as hex(4).
  key.values = {
      {TEXT(""), REG_SZ, bytes({'d', 0, 0, 0})},
      {TEXT("Plain"), REG_SZ, bytes({'C', 0, ':', 0, '\\', 0, '"', 0, 0, 0})},
      {TEXT("Odd"), REG_SZ, bytes({'a', 0, 'b'})},
      {TEXT("Nul"), REG_SZ, bytes({'a', 0, 0, 0, 'b', 0, 0, 0})},
      {TEXT("NoEnd"), REG_SZ, bytes({'a', 0})},
      {TEXT("Empty"), REG_SZ, {}},
      {TEXT("Ctl"), REG_SZ, bytes({'a', 0, '\n', 0, 'b', 0, '\t', 0, 0, 0})},
      {TEXT("Type"), REG_DWORD, bytes({0x10, 0, 0, 0})},
      {TEXT("Short"), REG_DWORD, bytes({1, 2, 3})},
      {TEXT("Q"), REG_QWORD, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {TEXT("Exp"), REG_EXPAND_SZ, bytes({'%', 0, 0, 0})},
      {TEXT("Multi"), REG_MULTI_SZ, bytes({'a', 0, 0, 0, 0, 0})},
      {TEXT("Bin"), REG_BINARY, std::vector<BYTE>(40, 0xab)},
      {TEXT("None"), REG_NONE, {}},
      {TEXT("Res"), REG_RESOURCE_LIST, bytes({0})},
      {TEXT("q\"uo\\te"), 0x100000, bytes({7})},
  };
  return key;
}

// The default format is UTF-16LE with a mark and CRLF, as the last line compares. Bin's 40 bytes
// wrap after 23 with ",\", the other 17 on a line indented two spaces; each key ends with a blank
// line, the subkey follows its parent, and a quote and backslash in a value name are escaped.
TEST(RegText, WritesTheExportForm) {
  RegKey key = AwkwardKey();
  // AddRegSubkey hands back the new child, so values can be added to it in place.
  std::shared_ptr<RegKey> sub = AddRegSubkey(key, TEXT("Parameters"));
  sub->values.push_back({TEXT("ServiceDll"), REG_EXPAND_SZ, {'x', 0, 0, 0}});
  std::string bytes, error;
  ASSERT_TRUE(WriteRegText(
      {{&key,
        TEXT("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc")}},
      RegTextFormat(), &bytes, &error))
      << error;
  const std::string k = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
                        "Services\\Svc";
  const std::string expected =
      "Windows Registry Editor Version 5.00\n\n" + k +
      "]\n"
      "@=\"d\"\n"
      "\"Plain\"=\"C:\\\\\\\"\"\n"
      "\"Odd\"=hex(1):61,00,62\n"
      "\"Nul\"=hex(1):61,00,00,00,62,00,00,00\n"
      "\"NoEnd\"=hex(1):61,00\n"
      "\"Empty\"=hex(1):\n"
      "\"Ctl\"=hex(1):61,00,0a,00,62,00,09,00,00,00\n"
      "\"Type\"=dword:00000010\n"
      "\"Short\"=hex(4):01,02,03\n"
      "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n"
      "\"Exp\"=hex(2):25,00,00,00\n"
      "\"Multi\"=hex(7):61,00,00,00,00,00\n"
      "\"Bin\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,"
      "ab,ab,ab,\\\n"
      "  ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab\n"
      "\"None\"=hex(0):\n"
      "\"Res\"=hex(8):00\n"
      "\"q\\\"uo\\\\te\"=hex(100000):07\n"
      "\n" +
      k +
      "\\Parameters]\n"
      "\"ServiceDll\"=hex(2):78,00,00,00\n\n";
  EXPECT_EQ(bytes, Utf16File(ToCrlf(expected)));
}

// The key goes through three formats, each written and read back: its dump must match the one
// taken before, across non-ASCII names, a surrogate pair, a lone surrogate in REG_SZ data and a
// NUL in a subkey name.
TEST(RegText, EveryValueReadsBackExactly) {
  RegKey key = AwkwardKey();
  // Names and text beyond ASCII, a pair of surrogates among them.
  key.values.push_back({Wide("\xc3\xa4\xf0\x9f\x98\x80"),
                        REG_SZ,
                        {0xe4, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0}});
  key.values.push_back({TEXT("Lone"), REG_SZ, {0x00, 0xd8, 0, 0}});
  AddRegSubkey(key, Wide(std::string("N\0ul", 4)));
  std::string dumpBefore;
  DumpKey(key, "HKEY_LOCAL_MACHINE\\Svc", dumpBefore);
  // Encoding first and the REGEDIT4 flag second, as the check on text.format.regedit4 below
  // compares.
  const RegTextFormat formats[] = {
      {RegTextEncoding::Utf16, false, true},
      {RegTextEncoding::Utf8, false, false},
      {RegTextEncoding::Utf8Bom, true, true},
  };
  for (const RegTextFormat &format : formats) {
    SCOPED_TRACE(static_cast<int>(format.encoding));
    std::string bytes, error;
    ASSERT_TRUE(WriteRegText({{&key, TEXT("HKEY_LOCAL_MACHINE\\Svc")}}, format,
                             &bytes, &error))
        << error;
    RegText text;
    RegTextError failure;
    ASSERT_TRUE(ParseRegText(bytes, &text, &failure))
        << failure.line << ": " << failure.what;
    EXPECT_EQ(text.format.encoding, format.encoding);
    EXPECT_EQ(text.format.regedit4, format.regedit4);
    // These tests read roots[2] as the HKEY_LOCAL_MACHINE root, and look the key up by its folded
    // name.
    std::shared_ptr<RegKey> back =
        FindRegSubkey(*text.roots[2], FoldRegName(TEXT("Svc")));
    ASSERT_NE(back, nullptr);
    std::string dumpAfter;
    DumpKey(*back, "HKEY_LOCAL_MACHINE\\Svc", dumpAfter);
    EXPECT_EQ(dumpAfter, dumpBefore);
  }
}

TEST(RegText, NamesThatCannotBeWrittenAreRefused) {
  RegKey key;
  key.name = TEXT("A");
  key.values.push_back({TEXT("two\nlines"), REG_DWORD, {0, 0, 0, 0}});
  // Preset so a refusal can be shown to leave the output untouched.
  std::string bytes = "untouched", error;
  EXPECT_FALSE(WriteRegText({{&key, TEXT("HKEY_LOCAL_MACHINE\\A")}},
                            RegTextFormat(), &bytes, &error));
  EXPECT_EQ(bytes, "untouched");
  EXPECT_NE(error.find("value name"), std::string::npos);
  key.values.clear();
  // A CR in the key path is refused too, and a lone surrogate in it only in UTF-8, while the
  // default UTF-16 form writes it.
  EXPECT_FALSE(WriteRegText({{&key, TEXT("HKEY_LOCAL_MACHINE\\A\rB")}},
                            RegTextFormat(), &bytes, &error));
  WString lone(1, static_cast<WCHAR>(0xD800));
  EXPECT_FALSE(WriteRegText({{&key, TEXT("HKEY_LOCAL_MACHINE\\") + lone}},
                            {RegTextEncoding::Utf8, false, false}, &bytes,
                            &error));
  EXPECT_TRUE(WriteRegText({{&key, TEXT("HKEY_LOCAL_MACHINE\\") + lone}},
                           RegTextFormat(), &bytes, &error));
}

// The writer never writes what would read back as another tree: each case
// is refused in the forms named and, in every other form, written and read
// back exactly. Those just within the limits are written in every form.
TEST(RegText, WritesOnlyWhatReadsBackAsTheSameTree) {
  // Bit f of a case's refusedIn stands for formats[f]; the second field marks REGEDIT4, so
  // Utf8Forms covers rows 1, 2 and 4, Regedit4 rows 3 and 4, and All the five rows as 31.
  const RegTextFormat formats[] = {
      {RegTextEncoding::Utf16, false, true},
      {RegTextEncoding::Utf8, false, false},
      {RegTextEncoding::Utf8Bom, false, true},
      {RegTextEncoding::Utf16, true, true},
      {RegTextEncoding::Utf8, true, false},
  };
  enum : unsigned {
    Utf8Forms = 1u << 1 | 1u << 2 | 1u << 4,
    Regedit4 = 1u << 3 | 1u << 4,
    All = 31u
  };
  const WString stray = {0xDCC3, 0xDCA9}; // the two bytes of U+00E9 as strays
  struct Case {
    const char *what;
    std::function<void(RegKey &)> make;
    unsigned refusedIn; // bits of formats[]
  };
  // In a UTF-8 form the two strays would be written as their bytes and read back as one letter, so
  // those forms refuse them; a single stray before x stays a stray and is written everywhere. The
  // limits come in pairs, one just within and one just past: 255 and 256 for key names, 16383 and
  // 16384 for value names, 512 and 513 levels.
  const std::vector<Case> cases = {
      {"stray bytes that run together into a letter in a key name",
       [&](RegKey &key) { AddRegSubkey(key, TEXT("k") + stray); }, Utf8Forms},
      {"... in a value name",
       [&](RegKey &key) {
         key.values.push_back({stray, REG_DWORD, {1, 0, 0, 0}});
       },
       Utf8Forms},
      {"a stray byte that stays one",
       [&](RegKey &key) { AddRegSubkey(key, WString(1, 0xDCC3) + TEXT("x")); },
       0},
      {"hex(2) with an odd byte count in REGEDIT4",
       [](RegKey &key) {
         key.values.push_back({TEXT("e"), REG_EXPAND_SZ, {0x41, 0, 0x42}});
       },
       Regedit4},
      {"hex(7) with a lone surrogate in REGEDIT4",
       [](RegKey &key) {
         key.values.push_back(
             {TEXT("m"), REG_MULTI_SZ, {0x41, 0, 0x00, 0xD8, 0, 0, 0, 0}});
       },
       Regedit4},
      {"hex(2) whose strays would run together in REGEDIT4",
       [](RegKey &key) {
         key.values.push_back(
             {TEXT("e"), REG_EXPAND_SZ, {0xC3, 0xDC, 0xA9, 0xDC, 0, 0}});
       },
       Regedit4},
      {"hex(2) beyond ASCII in REGEDIT4",
       [](RegKey &key) {
         key.values.push_back({TEXT("e"),
                               REG_EXPAND_SZ,
                               {0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}});
       },
       0},
      {"a key name of 255 characters",
       [](RegKey &key) { AddRegSubkey(key, WString(255, 'k')); }, 0},
      {"a key name of 256 characters",
       [](RegKey &key) { AddRegSubkey(key, WString(256, 'k')); }, All},
      {"a value name of 16383 characters",
       [](RegKey &key) {
         key.values.push_back({WString(16383, 'v'), REG_BINARY, {}});
       },
       0},
      {"a value name of 16384 characters",
       [](RegKey &key) {
         key.values.push_back({WString(16384, 'v'), REG_BINARY, {}});
       },
       All},
      {"512 levels below the root",
       [](RegKey &key) {
         RegKey *at = &key; // HKEY_LOCAL_MACHINE\A is 1 level
         // Levels 2 to 512 add 511 keys below A, so the deepest is level 512.
         for (int level = 2; level <= 512; level++)
           at = AddRegSubkey(*at, TEXT("d")).get();
       },
       0},
      {"513 levels below the root",
       [](RegKey &key) {
         RegKey *at = &key;
         for (int level = 2; level <= 513; level++)
           at = AddRegSubkey(*at, TEXT("d")).get();
       },
       All},
      {"two subkeys of one name",
       [](RegKey &key) {
         AddRegSubkey(key, TEXT("Same"));
         // Same and SAME fold alike, so they would read back as one subkey.
         AddRegSubkey(key, TEXT("SAME"));
       },
       All},
      {"two values of one name",
       [](RegKey &key) {
         key.values.push_back({TEXT("\u00E9t\u00E9"), REG_DWORD, {1, 0, 0, 0}});
         // Folding reaches beyond ASCII: été and ÉTÉ name one value.
         key.values.push_back({TEXT("\u00C9T\u00C9"), REG_DWORD, {2, 0, 0, 0}});
       },
       All},
  };
  for (const Case &c : cases) {
    RegKey key;
    // Folded by hand; "A" is its own folded form, which the lookup by TEXT("A") below relies on.
    key.name = key.folded = TEXT("A");
    c.make(key);
    std::string before;
    DumpKey(key, "HKEY_LOCAL_MACHINE\\A", before);
    // Every case in every form: refused where its bits say, with the output untouched and a reason
    // given, otherwise written and read back to the same dump.
    for (size_t f = 0; f < sizeof formats / sizeof formats[0]; f++) {
      SCOPED_TRACE(std::string(c.what) + ", form " + std::to_string(f));
      std::string bytes = "untouched", error;
      bool written = WriteRegText({{&key, TEXT("HKEY_LOCAL_MACHINE\\A")}},
                                  formats[f], &bytes, &error);
      if (c.refusedIn & (1u << f)) {
        EXPECT_FALSE(written);
        EXPECT_EQ(bytes, "untouched");
        EXPECT_FALSE(error.empty());
        continue;
      }
      ASSERT_TRUE(written) << error;
      RegText text;
      RegTextError failure;
      ASSERT_TRUE(ParseRegText(bytes, &text, &failure))
          << failure.line << ": " << failure.what;
      std::shared_ptr<RegKey> back = FindRegSubkey(*text.roots[2], TEXT("A"));
      ASSERT_NE(back, nullptr);
      std::string after;
      DumpKey(*back, "HKEY_LOCAL_MACHINE\\A", after);
      EXPECT_EQ(after, before);
    }
  }
}

// A limit on the text refuses a tree whose text would pass it, with the
// reason that says so; the same tree within a larger limit is written.
TEST(RegText, TextBeyondItsLimitIsRefused) {
  RegKey key;
  key.name = key.folded = TEXT("A");
  key.values.push_back({TEXT("v"), REG_BINARY, std::vector<BYTE>(100, 7)});
  std::string bytes, error;
  // The last argument is the limit: at 200 this tree's text is too long, at 1000 it fits, and on
  // refusal the reason is exactly RegTextTooLarge.
  EXPECT_FALSE(WriteRegText({{&key, TEXT("HKEY_LOCAL_MACHINE\\A")}},
                            RegTextFormat(), &bytes, &error, 200));
  EXPECT_EQ(error, RegTextTooLarge);
  EXPECT_TRUE(WriteRegText({{&key, TEXT("HKEY_LOCAL_MACHINE\\A")}},
                           RegTextFormat(), &bytes, &error, 1000))
      << error;
}

} // namespace
