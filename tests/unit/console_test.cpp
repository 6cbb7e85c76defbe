// Unit tests for the console printers: the wide formatter and the two
// printers on one stdout.
#include "console/console.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

WString Format(const WCHAR *format, ...) {
  va_list args;
  va_start(args, format);
  WString text = FormatWide(format, args);
  va_end(args);
  return text;
}

WString Spaces(size_t count) { return WString(count, WCHAR(' ')); }

struct FormatCase {
  const char *what;
  WString got;
  WString want;
};

void ExpectRows(const std::vector<FormatCase> &rows) {
  for (const FormatCase &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.got, row.want) << "got \"" << Narrow(row.got) << "\", want \""
                                 << Narrow(row.want) << "\"";
  }
}

TEST(FormatWide, StringConversions) {
  const WCHAR *name = TEXT("caf\u00E9\u20AC"); // 5 UTF-16 units
  const WCHAR *pair = TEXT("a\U0001F600");     // 3 UTF-16 units
  const WCHAR *nullWide = nullptr;
  const char *nullNarrow = nullptr;
  ExpectRows({
      {"%s takes UTF-16", Format(TEXT("[%s]"), TEXT("C:\\Temp\\x.exe")),
       TEXT("[C:\\Temp\\x.exe]")},
      {"%s non-ASCII", Format(TEXT("%s"), name), name},
      {"%ls and %ws are UTF-16 too", Format(TEXT("%ls|%ws"), name, pair),
       WString(name) + TEXT("|") + pair},
      {"%-150s pads UTF-16 units", Format(TEXT("%-150s|"), name),
       WString(name) + Spaces(145) + TEXT("|")},
      {"%10s pads on the left", Format(TEXT("%10s|"), pair),
       Spaces(7) + pair + TEXT("|")},
      {"width narrower than the text", Format(TEXT("%2s|"), name),
       WString(name) + TEXT("|")},
      {"%*s", Format(TEXT("%*s|"), 6, TEXT("ab")), Spaces(4) + TEXT("ab|")},
      {"%-*s", Format(TEXT("%-*s|"), 4, TEXT("ab")), TEXT("ab  |")},
      {"negative * width pads on the right",
       Format(TEXT("%*s|"), -4, TEXT("ab")), TEXT("ab  |")},
      {"%.3s", Format(TEXT("%.3s"), TEXT("abcdef")), TEXT("abc")},
      {"%.3s counts units", Format(TEXT("%.3s"), name), TEXT("caf")},
      {"%.0s", Format(TEXT("[%.0s]"), TEXT("abc")), TEXT("[]")},
      {"%-6.2s", Format(TEXT("%-6.2s|"), TEXT("abcdef")), TEXT("ab    |")},
      {"%.*s", Format(TEXT("%.*s"), 2, TEXT("abcdef")), TEXT("ab")},
      {"precision past the text", Format(TEXT("%.10s"), TEXT("abc")),
       TEXT("abc")},
      {"%hs is narrow", Format(TEXT("%hs"), "yara"), TEXT("yara")},
      {"%S is narrow", Format(TEXT("%S"), "rule"), TEXT("rule")},
      {"%6hs and %-6S", Format(TEXT("%6hs|%-6S|"), "ab", "cd"),
       TEXT("    ab|cd    |")},
      {"%.2hs", Format(TEXT("%.2hs"), "abcdef"), TEXT("ab")},
      {"null %s", Format(TEXT("%s"), nullWide), TEXT("(null)")},
      {"null %hs", Format(TEXT("%hs"), nullNarrow), TEXT("(null)")},
      {"null %8s", Format(TEXT("%8s"), nullWide), TEXT("  (null)")},
  });
}

TEST(FormatWide, NumbersAndCharacters) {
  ExpectRows({
      {"%d", Format(TEXT("%d"), -42), TEXT("-42")},
      {"%i", Format(TEXT("%i"), 7), TEXT("7")},
      {"%5d and %-5d", Format(TEXT("%5d|%-5d|"), 42, 42), TEXT("   42|42   |")},
      {"%+d", Format(TEXT("%+d"), 5), TEXT("+5")},
      {"%05d", Format(TEXT("%05d"), -42), TEXT("-0042")},
      {"%u", Format(TEXT("%u"), 4294967295u), TEXT("4294967295")},
      {"%x", Format(TEXT("%x"), 255u), TEXT("ff")},
      {"%#x", Format(TEXT("%#x"), 255u), TEXT("0xff")},
      {"%X", Format(TEXT("%X"), 0xDEADBEEFu), TEXT("DEADBEEF")},
      {"%08X", Format(TEXT("%08X"), 0xBEEFu), TEXT("0000BEEF")},
      {"%o", Format(TEXT("%o"), 8u), TEXT("10")},
      {"%hd", Format(TEXT("%hd"), 70000), TEXT("4464")},
      {"%ld", Format(TEXT("%ld"), -7L), TEXT("-7")},
      {"%lld", Format(TEXT("%lld"), -9000000000LL), TEXT("-9000000000")},
      {"%llu", Format(TEXT("%llu"), 18446744073709551615ULL),
       TEXT("18446744073709551615")},
      {"%I64d", Format(TEXT("%I64d"), -9000000000LL), TEXT("-9000000000")},
      {"%I64X", Format(TEXT("%I64X"), 0x123456789ABCULL), TEXT("123456789ABC")},
      {"%zu", Format(TEXT("%zu"), static_cast<size_t>(123456)), TEXT("123456")},
      {"%c", Format(TEXT("%c"), 'A'), TEXT("A")},
      {"%c takes a UTF-16 unit", Format(TEXT("%c"), WCHAR(0x20AC)),
       TEXT("\u20AC")},
      {"%3c", Format(TEXT("%3c|"), 'x'), TEXT("  x|")},
      {"%%", Format(TEXT("100%%")), TEXT("100%")},
      {"arguments in order",
       Format(TEXT("%s=%d (%hs) %X%%"), TEXT("pid"), 1234, "run", 0xFFu),
       TEXT("pid=1234 (run) FF%")},
  });
}

// Windows' long is 32 bits: the program passes LONG and DWORD to %ld and
// %lu, as Win32 code does everywhere.
TEST(FormatWide, LongModifierTakesWin32Long) {
  ExpectRows({
      {"%ld of LONG", Format(TEXT("%ld"), static_cast<LONG>(-1)), TEXT("-1")},
      {"%lu of DWORD", Format(TEXT("%lu"), static_cast<DWORD>(4000000000u)),
       TEXT("4000000000")},
      {"%ld then %d", Format(TEXT("%ld %d"), static_cast<LONG>(-2), 3),
       TEXT("-2 3")},
  });
}

// A width larger than any small buffer is still honoured in full.
TEST(FormatWide, WideNumberFieldsAreNotCut) {
  WString right = Format(TEXT("%600d|"), 1);
  EXPECT_EQ(right.size(), 601u);
  EXPECT_EQ(right.find_first_not_of(WCHAR(' ')), 599u) << "the digit is lost";
  WString left = Format(TEXT("%-700X|"), 0xABu);
  EXPECT_EQ(left.size(), 701u);
  EXPECT_EQ(left.compare(0, 3, TEXT("AB ")), 0);
}

// What is not a whole conversion is printed as it stands, and consumes no
// argument.
TEST(FormatWide, IncompleteAndUnknownSpecsStayVerbatim) {
  ExpectRows({
      {"format ends after %", Format(TEXT("50%")), TEXT("50%")},
      {"format ends in flags and width", Format(TEXT("abc%-08")),
       TEXT("abc%-08")},
      {"format ends after the dot", Format(TEXT("x%.")), TEXT("x%.")},
      {"format ends after a length", Format(TEXT("%l")), TEXT("%l")},
      {"format ends after I64", Format(TEXT("n=%I64")), TEXT("n=%I64")},
      {"unknown conversion", Format(TEXT("%y")), TEXT("%y")},
      {"unknown conversion with width", Format(TEXT("[%5k]")), TEXT("[%5k]")},
      {"unknown conversion with length", Format(TEXT("%lq")), TEXT("%lq")},
      {"unknown conversion consumes nothing", Format(TEXT("%y %d"), 7),
       TEXT("%y 7")},
      {"%n is not honoured", Format(TEXT("a%nb")), TEXT("a%nb")},
  });
}

// Control characters of a name, a path or a key (C0, DEL, C1) are shown as
// escapes by the wide printer, so a name cannot move the cursor or forge a
// line; the format's own line ends stay as they are.
TEST(ConsolePrint, ControlCharactersOfArgumentsAreShownAsEscapes) {
  const std::vector<FormatCase> rows = {
      {"ESC sequence", ConsoleVisible(WString(TEXT("a\x1b[2Kb"))),
       TEXT("a\\x1B[2Kb")},
      {"line ends", ConsoleVisible(WString(TEXT("x\r\ny"))),
       TEXT("x\\x0D\\x0Ay")},
      {"NUL and DEL", ConsoleVisible(WString(TEXT("\x7f")) + WCHAR(0)),
       TEXT("\\x7F\\x00")},
      {"C1 CSI", ConsoleVisible(WString(1, WCHAR(0x9B))), TEXT("\\x9B")},
      {"no control", ConsoleVisible(WString(TEXT("C:\\Users\\\u00E9"))),
       TEXT("C:\\Users\\\u00E9")},
  };
  ExpectRows(rows);
  EXPECT_EQ(ConsoleVisible(std::string("img\x1b\x85.sys")),
            "img\\x1B\\x85.sys");
}

#ifndef _WIN32

TEST(ConsolePrint, WidePrinterShowsArgumentsButNotItsFormat) {
  std::string out = CaptureStdout(
      [] { ConsolePrintW(TEXT("\n\r[+]Found %-8s|\n"), TEXT("a\nb")); });
  EXPECT_EQ(out, "\n\r[+]Found a\\x0Ab  |\n");
}

TEST(ConsolePrint, NarrowAndWideInterleaveInCallOrder) {
  std::string out = CaptureStdout([] {
    ConsolePrintA("[*]narrow %d\n", 1);
    ConsolePrintW(TEXT("[*]wide %s\n"), TEXT("2"));
    ConsolePrintA("no newline ");
    ConsolePrintW(TEXT("then wide "));
    ConsolePrintA("then narrow\n");
    ConsolePrintW(TEXT("%d%%\n"), 100);
  });
  EXPECT_EQ(out, "[*]narrow 1\n[*]wide 2\nno newline then wide then narrow\n"
                 "100%\n");
}

// The status line begins a line of its own: at the start of a line as it
// stands, after a line that the next one overwrites with "\r\n", and in the
// middle of a line that goes on not at all.
TEST(ConsolePrint, StatusLineBeginsALineOfItsOwn) {
  struct Row {
    const char *what;
    std::function<void()> before;
    bool printed;
    const char *out;
  };
  const std::vector<Row> rows = {
      {"at a line start", [] { ConsolePrintA("[File Scan]\n"); }, true,
       "[File Scan]\n[*]Progress: x\n"},
      {"after a line to overwrite",
       [] { ConsolePrintW(TEXT("\r[*]Scan %-6s"), TEXT("C:\\a")); }, true,
       "\r[*]Scan C:\\a  \r\n[*]Progress: x\n"},
      {"after lines to overwrite, wide and narrow",
       [] {
         ConsolePrintW(TEXT("\r[*]Scan %s"), TEXT("a"));
         ConsolePrintA("\r[*]Scan %s", "b");
       },
       true, "\r[*]Scan a\r[*]Scan b\r\n[*]Progress: x\n"},
      {"after a found line",
       [] { ConsolePrintW(TEXT("\n\r[+]Found %s\n"), TEXT("a")); }, true,
       "\n\r[+]Found a\n[*]Progress: x\n"},
      {"in a line that goes on",
       [] {
         ConsolePrintW(TEXT("Match process 0x%05X, %s, "), 12u, TEXT("a.exe"));
       },
       false, "Match process 0x0000C, a.exe, "},
      {"after text that follows a line to overwrite",
       [] {
         ConsolePrintA("\r[*]Scan a");
         ConsolePrintA(" more");
       },
       false, "\r[*]Scan a more"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    bool printed = false;
    std::string out = CaptureStdout([&] {
      row.before();
      printed = ConsolePrintStatusLine(TEXT("[*]Progress: x"));
    });
    EXPECT_EQ(printed, row.printed);
    EXPECT_EQ(out, row.out);
    CaptureStdout([] { ConsolePrintA("\n"); }); // back at a line start
  }
}

TEST(ConsolePrint, WidePrinterWritesUtf8) {
  // A file name as read from disk, with a byte that is not UTF-8: it must
  // reach the console as that same byte.
  const std::string name = "bad\xFFname.exe";
  WCHAR wide[32];
  int units = MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wide, 32);
  ASSERT_GT(units, 0);

  std::string out = CaptureStdout([&] {
    ConsolePrintW(TEXT("%s|%-4s|%s\n"), wide, TEXT("\u00E9"),
                  TEXT("\u20AC\U0001F600"));
  });
  EXPECT_EQ(out, "bad\xFFname.exe|\xC3\xA9   |\xE2\x82\xAC\xF0\x9F\x98\x80\n");
}

#endif

} // namespace
