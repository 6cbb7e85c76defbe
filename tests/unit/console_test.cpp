// Unit tests for the console: the wide formatter, the two printers on one
// stdout, and the English system texts that FormatMessageW gives.
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "platform/posix/internal.h"

#include <cerrno>
#include <unistd.h>
#endif

namespace {

WString Format(const WCHAR *format, ...) {
  va_list args;
  va_start(args, format);
  WString text = FormatWide(format, args);
  va_end(args);
  return text;
}

// UTF-8 for readable failure messages.
std::string Narrow(const WString &text) {
  if (text.empty())
    return std::string();
  int count = static_cast<int>(text.size());
  int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), count, nullptr, 0,
                                   nullptr, nullptr);
  std::string bytes(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  if (needed > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), count, &bytes[0], needed,
                        nullptr, nullptr);
  return bytes;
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
    EXPECT_EQ(row.got, row.want) << "got \"" << Narrow(row.got)
                                 << "\", want \"" << Narrow(row.want) << "\"";
  }
}

TEST(FormatWide, StringConversions) {
  const WCHAR *name = TEXT("caf\u00E9\u20AC");      // 5 UTF-16 units
  const WCHAR *pair = TEXT("a\U0001F600");           // 3 UTF-16 units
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
      {"%5d and %-5d", Format(TEXT("%5d|%-5d|"), 42, 42),
       TEXT("   42|42   |")},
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
      {"%I64X", Format(TEXT("%I64X"), 0x123456789ABCULL),
       TEXT("123456789ABC")},
      {"%zu", Format(TEXT("%zu"), static_cast<size_t>(123456)),
       TEXT("123456")},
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

const DWORD EnglishUs = 1033;

// The system text of a code through a caller's buffer; empty on failure.
WString SystemText(DWORD code) {
  WCHAR buffer[512];
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, EnglishUs, buffer, sizeof buffer / sizeof buffer[0], nullptr);
  return WString(buffer, length);
}

struct TextCase {
  DWORD code;
  const char *text;
};

TEST(FormatMessage, SystemTextsAreWindowsEnglish) {
  if (UnderWine())
    GTEST_SKIP() << "wine words its system messages differently from Windows";
  const std::vector<TextCase> cases = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
#ifndef _WIN32
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_FILE_EXISTS, "The file exists."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_INSUFFICIENT_BUFFER,
       "The data area passed to a system call is too small."},
      {ERROR_ALREADY_EXISTS,
       "Cannot create a file when that file already exists."},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because "
                                "it is being used by another process."},
      {ERROR_MORE_DATA, "More data is available."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_NO_MORE_FILES, "There are no more files."},
      {ERROR_NOT_ALL_ASSIGNED,
       "Not all privileges or groups referenced are assigned to the caller."},
      {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
#endif
  };
  for (const TextCase &row : cases) {
    SCOPED_TRACE("code " + std::to_string(row.code));
    const std::string want = std::string(row.text) + "\r\n";

    WCHAR buffer[512];
    SetLastError(ERROR_INVALID_FUNCTION);
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        row.code, EnglishUs, buffer, sizeof buffer / sizeof buffer[0],
        nullptr);
    ASSERT_EQ(length, want.size()) << "last error " << GetLastError();
    EXPECT_EQ(Narrow(WString(buffer, length)), want) << "caller's buffer";
    EXPECT_EQ(buffer[length], WCHAR(0)) << "terminator";

    LPWSTR allocated = nullptr;
    length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
                                FORMAT_MESSAGE_IGNORE_INSERTS |
                                FORMAT_MESSAGE_ALLOCATE_BUFFER,
                            nullptr, row.code, EnglishUs,
                            reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(length, want.size());
    EXPECT_EQ(Narrow(WString(allocated, length)), want) << "allocated";
    EXPECT_EQ(allocated[length], WCHAR(0)) << "terminator";
    EXPECT_EQ(LocalFree(allocated), nullptr);
  }
}

TEST(FormatMessage, BufferMustHoldTextAndTerminator) {
  const WString text = SystemText(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(text.empty());

  WCHAR buffer[512];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                           ERROR_ACCESS_DENIED, EnglishUs, buffer, 5, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  DWORD exact = static_cast<DWORD>(text.size() + 1);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                           ERROR_ACCESS_DENIED, EnglishUs, buffer, exact,
                           nullptr),
            text.size());
  EXPECT_EQ(WString(buffer), text);
}

TEST(FormatMessage, UnknownCodeHasNoText) {
  const DWORD unknown = 0x2000ABCD; // customer bit set: never a system code
  WCHAR buffer[64];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, unknown, 0, buffer, 64, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

  LPWSTR allocated = nullptr;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, unknown, 0,
                           reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(allocated, nullptr);
}

#ifndef _WIN32

// Whatever errno a call fails with, the code it leaves behind has a text, so
// the error line on the console is never empty.
TEST(FormatMessage, EveryCodeFromErrnoHasText) {
  const std::vector<int> errnos = {
      0,      ENOENT, ENOTDIR, EACCES,       EPERM,  EROFS,  EISDIR,
      EEXIST, ENOTEMPTY, ENOSPC, EDQUOT,     EMFILE, ENFILE, ENOMEM,
      ENAMETOOLONG, EBADF, EINVAL, EBUSY,    ETXTBSY, EPIPE, ELOOP,
      ESRCH,  EFAULT, EIO,     EINTR,        EAGAIN, EXDEV,  ENXIO,
      ENODEV, EFBIG,  ESPIPE,  EOVERFLOW,    ENOSYS, 4095};
  for (int error : errnos) {
    DWORD code = ErrorFromErrno(error);
    SCOPED_TRACE("errno " + std::to_string(error) + " -> code " +
                 std::to_string(code));
    std::string text = Narrow(SystemText(code));
    ASSERT_GT(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

// The file errors that the console reports most keep their Windows meaning.
TEST(FormatMessage, ErrnoMapsToWindowsCodes) {
  const std::vector<std::pair<int, DWORD>> cases = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENOSPC, ERROR_DISK_FULL},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE("errno " + std::to_string(row.first));
    EXPECT_EQ(ErrorFromErrno(row.first), row.second);
  }
}

// Runs print with fd 1 sent to a temporary file and gives what reached it.
std::string CaptureStdout(const std::function<void()> &print) {
  std::fflush(stdout);
  FILE *capture = std::tmpfile();
  if (capture == nullptr) {
    ADD_FAILURE() << "tmpfile: errno " << errno;
    return std::string();
  }
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  print();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::string bytes;
  std::rewind(capture);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, capture)) > 0)
    bytes.append(chunk, n);
  std::fclose(capture);
  return bytes;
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
