// Unit tests for MultiByteToWideChar and WideCharToMultiByte: sizing, UTF-8 in
// all its lengths, and the byte-exact round trip of names that are not UTF-8.
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// A UTF-16 string spelled unit by unit, for surrogates that no literal gives.
WString Units(std::initializer_list<unsigned> units) {
  WString text;
  for (unsigned unit : units)
    text.push_back(static_cast<WCHAR>(unit));
  return text;
}

// Hex dumps, so that a failing row shows the unit or byte that differs.
std::string DumpUnits(const WString &text) {
  std::string out;
  char hex[8];
  for (WCHAR unit : text) {
    std::snprintf(hex, sizeof hex, "%s%04X", out.empty() ? "" : " ",
                  static_cast<unsigned>(unit));
    out += hex;
  }
  return out;
}

std::string DumpBytes(const std::string &bytes) {
  std::string out;
  char hex[8];
  for (char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ",
                  static_cast<unsigned>(static_cast<unsigned char>(byte)));
    out += hex;
  }
  return out;
}

// Converts as the program's callers do: a sizing call, then the conversion
// into a buffer of exactly that size.
WString ToWide(UINT codePage, const std::string &bytes) {
  int count = static_cast<int>(bytes.size());
  int needed =
      MultiByteToWideChar(codePage, 0, bytes.data(), count, nullptr, 0);
  EXPECT_GT(needed, 0) << "sizing call, last error " << GetLastError();
  if (needed <= 0)
    return WString();
  WString wide(static_cast<size_t>(needed), WCHAR('?'));
  int written =
      MultiByteToWideChar(codePage, 0, bytes.data(), count, &wide[0], needed);
  EXPECT_EQ(written, needed) << "last error " << GetLastError();
  wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return wide;
}

std::string ToBytes(UINT codePage, const WString &wide) {
  int count = static_cast<int>(wide.size());
  int needed = WideCharToMultiByte(codePage, 0, wide.data(), count, nullptr, 0,
                                   nullptr, nullptr);
  EXPECT_GT(needed, 0) << "sizing call, last error " << GetLastError();
  if (needed <= 0)
    return std::string();
  std::string bytes(static_cast<size_t>(needed), '?');
  int written = WideCharToMultiByte(codePage, 0, wide.data(), count, &bytes[0],
                                    needed, nullptr, nullptr);
  EXPECT_EQ(written, needed) << "last error " << GetLastError();
  bytes.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return bytes;
}

// The code pages that are UTF-8 on this build. On Windows only CP_UTF8 is;
// here CP_ACP and CP_OEMCP are too.
std::vector<UINT> Utf8CodePages() {
#ifdef _WIN32
  return {CP_UTF8};
#else
  return {CP_UTF8, CP_ACP, CP_OEMCP};
#endif
}

struct TextCase {
  const char *what;
  std::string bytes;
  WString units;
};

// Valid UTF-8 converts the same on both builds, in both directions.
TEST(CodePage, ValidUtf8RoundTrips) {
  const std::vector<TextCase> cases = {
      {"ASCII", "C:\\Windows\\drel.exe", TEXT("C:\\Windows\\drel.exe")},
      {"embedded NUL", std::string("a\0b", 3), Units({'a', 0, 'b'})},
      {"two bytes", "caf\xC3\xA9", Units({'c', 'a', 'f', 0x00E9})},
      {"first and last two-byte", "\xC2\x80\xDF\xBF", Units({0x0080, 0x07FF})},
      {"three bytes",
       "\xE2\x82\xAC"
       "5",
       Units({0x20AC, '5'})},
      {"first three-byte", "\xE0\xA0\x80", Units({0x0800})},
      {"last BMP character", "\xEF\xBF\xBF", Units({0xFFFF})},
      {"four bytes as a surrogate pair", "\xF0\x9F\x98\x80",
       Units({0xD83D, 0xDE00})},
      {"first four-byte", "\xF0\x90\x80\x80", Units({0xD800, 0xDC00})},
      {"last code point", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       Units({'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 'z'})},
  };
  for (UINT codePage : Utf8CodePages()) {
    for (const TextCase &row : cases) {
      SCOPED_TRACE(std::string(row.what) + ", code page " +
                   std::to_string(codePage));
      EXPECT_EQ(DumpUnits(ToWide(codePage, row.bytes)), DumpUnits(row.units));
      EXPECT_EQ(DumpBytes(ToBytes(codePage, row.units)), DumpBytes(row.bytes));
    }
  }
}

// A count of -1, or a count that takes in the NUL, converts the terminator
// too and counts it; a count short of the NUL writes no terminator.
TEST(CodePage, SizingCountsTheTerminatorOnlyWhenItIsConverted) {
  struct SizeCase {
    const char *what;
    const char *bytes;
    int count;
    WString units; // what the conversion writes, terminator included
  };
  const std::vector<SizeCase> cases = {
      {"-1", "h\xC3\xA9", -1, Units({'h', 0x00E9, 0})},
      {"-1, empty string", "", -1, Units({0})},
      {"-1, surrogate pair", "\xF0\x9F\x98\x80", -1,
       Units({0xD83D, 0xDE00, 0})},
      {"count with the NUL", "ab", 3, Units({'a', 'b', 0})},
      {"count without the NUL", "ab", 2, Units({'a', 'b'})},
      {"count short of the string", "abcdef", 3, Units({'a', 'b', 'c'})},
  };
  for (const SizeCase &row : cases) {
    SCOPED_TRACE(row.what);
    int needed =
        MultiByteToWideChar(CP_UTF8, 0, row.bytes, row.count, nullptr, 0);
    EXPECT_EQ(needed, static_cast<int>(row.units.size()));

    std::vector<WCHAR> buffer(row.units.size() + 4, WCHAR(0x7777));
    int written =
        MultiByteToWideChar(CP_UTF8, 0, row.bytes, row.count, buffer.data(),
                            static_cast<int>(buffer.size()));
    ASSERT_EQ(written, static_cast<int>(row.units.size()));
    EXPECT_EQ(DumpUnits(WString(buffer.data(), written)), DumpUnits(row.units));
    EXPECT_EQ(buffer[written], WCHAR(0x7777)) << "wrote past what it counted";

    // And back: the same count of units gives the original bytes, with the
    // terminator exactly when it was converted.
    size_t count = static_cast<size_t>(row.count);
    std::string bytes = row.count == -1 ? std::string(row.bytes) + '\0'
                                        : std::string(row.bytes, count);
    EXPECT_EQ(DumpBytes(ToBytes(CP_UTF8, WString(buffer.data(), written))),
              DumpBytes(bytes));
  }

  // -1 on the wide side: the terminator is converted and counted as well.
  const WString text = Units({'h', 0x00E9, 0xD83D, 0xDE00});
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0,
                                nullptr, nullptr),
            8);
  char bytes[16];
  std::fill(bytes, bytes + sizeof bytes, 'x');
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes,
                                sizeof bytes, nullptr, nullptr),
            8);
  EXPECT_EQ(DumpBytes(std::string(bytes, 9)),
            DumpBytes(std::string("h\xC3\xA9\xF0\x9F\x98\x80\0x", 9)));
}

// A lone surrogate has no UTF-8 form and becomes U+FFFD; in the OEM code
// page, which has no U+FFFD, the default character (see below).
TEST(CodePage, LoneSurrogateBecomesReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<TextCase> cases = {
      {"lone high", replacement, Units({0xD800})},
      {"high before ASCII", replacement + "a", Units({0xD800, 'a'})},
      {"high at the end", "a" + replacement, Units({'a', 0xDBFF})},
      {"two highs", replacement + replacement, Units({0xD800, 0xD800})},
      {"lone low past the byte range", replacement, Units({0xDFFF})},
      {"pair in the wrong order", replacement + replacement,
       Units({0xDE00, 0xD83D})},
#ifndef _WIN32
      // Only U+DC80..U+DCFF stand for bytes; their neighbours are lone.
      {"U+DC00", replacement, Units({0xDC00})},
      {"U+DC7F, just below the byte range", replacement, Units({0xDC7F})},
      {"U+DD00, just above the byte range", replacement, Units({0xDD00})},
#endif
  };
  for (UINT codePage : Utf8CodePages()) {
    if (codePage == CP_OEMCP)
      continue;
    for (const TextCase &row : cases) {
      SCOPED_TRACE(std::string(row.what) + ", code page " +
                   std::to_string(codePage));
      EXPECT_EQ(DumpBytes(ToBytes(codePage, row.units)), DumpBytes(row.bytes));
    }
  }
}

TEST(CodePage, TooSmallBufferFailsWithInsufficientBuffer) {
  if (UnderWine())
    GTEST_SKIP() << "wine's code page conversion does not check its arguments "
                    "as Windows does";
  WCHAR wide[8];
  struct NarrowCase {
    const char *what;
    const char *bytes;
    int count;
    int room;
  };
  const std::vector<NarrowCase> narrow = {
      {"surrogate pair into one unit", "\xF0\x9F\x98\x80", 4, 1},
      {"no room for the terminator", "abc", -1, 3},
      {"one unit short", "abcdef", 6, 5},
  };
  for (const NarrowCase &row : narrow) {
    SCOPED_TRACE(row.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(
        MultiByteToWideChar(CP_UTF8, 0, row.bytes, row.count, wide, row.room),
        0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }

  char bytes[8];
  struct WideCase {
    const char *what;
    WString units;
    int count;
    int room;
  };
  const std::vector<WideCase> wideCases = {
      {"three-byte character into two", Units({0x20AC}), 1, 2},
      {"surrogate pair into three", Units({0xD83D, 0xDE00}), 2, 3},
      {"no room for the terminator", Units({'a', 'b'}), -1, 2},
  };
  for (const WideCase &row : wideCases) {
    SCOPED_TRACE(row.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, row.units.c_str(), row.count,
                                  bytes, row.room, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }
}

TEST(CodePage, BadParametersFailWithInvalidParameter) {
  if (UnderWine())
    GTEST_SKIP() << "wine's code page conversion does not check its arguments "
                    "as Windows does";
  WCHAR wide[8];
  char bytes[8];
  const WCHAR *text = TEXT("abc");
  struct BadCase {
    const char *what;
    UINT codePage;
    bool nullInput;
    int count;
    bool nullOutput;
    int room;
  };
  const std::vector<BadCase> cases = {
      {"unknown code page", 12345, false, 3, false, 8},
      {"null input", CP_UTF8, true, 3, false, 8},
      {"zero count", CP_UTF8, false, 0, false, 8},
      {"count below -1", CP_UTF8, false, -2, false, 8},
      {"negative room", CP_UTF8, false, 3, false, -1},
      {"room without a buffer", CP_UTF8, false, 3, true, 8},
  };
  for (const BadCase &row : cases) {
    SCOPED_TRACE(row.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MultiByteToWideChar(row.codePage, 0,
                                  row.nullInput ? nullptr : "abc", row.count,
                                  row.nullOutput ? nullptr : wide, row.room),
              0)
        << "MultiByteToWideChar";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << "MultiByteToWideChar";

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WideCharToMultiByte(
                  row.codePage, 0, row.nullInput ? nullptr : text, row.count,
                  row.nullOutput ? nullptr : bytes, row.room, nullptr, nullptr),
              0)
        << "WideCharToMultiByte";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << "WideCharToMultiByte";
  }
}

// UTF-8 has no default character: Windows refuses both arguments for CP_UTF8.
TEST(CodePage, Utf8RefusesDefaultCharacterArguments) {
  if (UnderWine())
    GTEST_SKIP() << "wine's code page conversion does not check its arguments "
                    "as Windows does";
  char bytes[8];
  BOOL usedDefault = TRUE;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, TEXT("abc"), 3, bytes, sizeof bytes,
                                nullptr, &usedDefault),
            0)
      << "lpUsedDefaultChar given";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, TEXT("abc"), 3, bytes, sizeof bytes,
                                "?", nullptr),
            0)
      << "lpDefaultChar given";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// With the flags that ask for it, input that is not UTF-8 (or a lone
// surrogate) fails the call instead of being carried through.
TEST(CodePage, ErrInvalidCharsFlagsRefuseInvalidInput) {
  WCHAR wide[8];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC0\xAF", 3,
                                wide, 8),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // Valid input still converts with the flag set.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3\xA9", 3,
                                wide, 8),
            2);

  char bytes[8];
  const WString lone = Units({'a', 0xD800});
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2,
                                bytes, sizeof bytes, nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

#ifndef _WIN32

// Every byte that is not part of valid UTF-8 travels as U+DC80..U+DCFF and
// comes back as itself, so a file name read from disk reaches the same file.
TEST(CodePage, InvalidUtf8RoundTripsThroughLoneSurrogates) {
  const std::vector<TextCase> cases = {
      {"stray continuation byte", "a\x80z", Units({'a', 0xDC80, 'z'})},
      {"run of continuation bytes", "\xBF\xBF", Units({0xDCBF, 0xDCBF})},
      {"overlong slash C0 AF", "\xC0\xAF", Units({0xDCC0, 0xDCAF})},
      {"overlong C1 BF", "\xC1\xBF", Units({0xDCC1, 0xDCBF})},
      {"overlong three-byte", "\xE0\x80\xAF", Units({0xDCE0, 0xDC80, 0xDCAF})},
      {"overlong four-byte", "\xF0\x80\x80\xAF",
       Units({0xDCF0, 0xDC80, 0xDC80, 0xDCAF})},
      {"encoded high surrogate ED A0 80", "\xED\xA0\x80",
       Units({0xDCED, 0xDCA0, 0xDC80})},
      {"encoded low surrogate ED BF BF", "\xED\xBF\xBF",
       Units({0xDCED, 0xDCBF, 0xDCBF})},
      {"past U+10FFFF", "\xF4\x90\x80\x80",
       Units({0xDCF4, 0xDC90, 0xDC80, 0xDC80})},
      {"two-byte cut at the end", "ab\xC3", Units({'a', 'b', 0xDCC3})},
      {"three-byte cut at the end", "x\xE2\x82", Units({'x', 0xDCE2, 0xDC82})},
      {"four-byte cut at the end", "\xF0\x9F\x98",
       Units({0xDCF0, 0xDC9F, 0xDC98})},
      {"lead byte before ASCII", "\xC3(", Units({0xDCC3, '('})},
      {"F5", "\xF5\x80\x80\x80", Units({0xDCF5, 0xDC80, 0xDC80, 0xDC80})},
      {"F8 FB FD", "\xF8\xFB\xFD", Units({0xDCF8, 0xDCFB, 0xDCFD})},
      {"FE FF", "\xFE\xFF", Units({0xDCFE, 0xDCFF})},
      {"between valid characters", "\xC3\xA9\xFF\xE2\x82\xAC",
       Units({0x00E9, 0xDCFF, 0x20AC})},
  };
  for (UINT codePage : {CP_ACP, CP_OEMCP}) {
    for (const TextCase &row : cases) {
      SCOPED_TRACE(std::string(row.what) + ", code page " +
                   std::to_string(codePage));
      WString wide = ToWide(codePage, row.bytes);
      EXPECT_EQ(DumpUnits(wide), DumpUnits(row.units));
      if (codePage == CP_ACP) {
        EXPECT_EQ(DumpBytes(ToBytes(codePage, wide)), DumpBytes(row.bytes));
      }
    }
  }

  // All 128 high bytes on their own, in one string.
  std::string all;
  for (int byte = 0x80; byte <= 0xFF; byte++)
    all.push_back(static_cast<char>(byte));
  WString wide = ToWide(CP_ACP, all);
  ASSERT_EQ(wide.size(), all.size());
  for (size_t i = 0; i < all.size(); i++)
    EXPECT_EQ(wide[i], static_cast<WCHAR>(0xDC00 + 0x80 + i)) << "byte " << i;
  EXPECT_EQ(ToBytes(CP_ACP, wide), all);
}

// The OEM code page, in which the report is written, writes the default
// character for every unit that stands for no character: a byte carried over
// from a name that was not UTF-8, or a lone surrogate. The report then stays
// valid UTF-8, which every YAML reader needs; CP_ACP above keeps the bytes.
TEST(CodePage, OemCodePageWritesTheDefaultCharacter) {
  struct OemCase {
    const char *what;
    WString units;
    const char *defaultChar; // null: the code page's own ("?")
    std::string bytes;
    BOOL usedDefault;
  };
  const std::vector<OemCase> cases = {
      {"valid text", Units({'a', 0x00E9, 0xD83D, 0xDE00}), nullptr,
       "a\xC3\xA9\xF0\x9F\x98\x80", FALSE},
      {"a stray byte of a name", Units({'a', 0xDCFF, 'z'}), nullptr, "a?z",
       TRUE},
      {"every byte of a name", Units({0xDC80, 0xDCC3}), nullptr, "??", TRUE},
      {"a lone surrogate", Units({0xD800, 'b'}), nullptr, "?b", TRUE},
      {"the caller's default", Units({0xDC80, 'c'}), "#", "#c", TRUE},
  };
  for (const OemCase &row : cases) {
    SCOPED_TRACE(row.what);
    int count = static_cast<int>(row.units.size());
    char bytes[64];
    BOOL used = 2;
    int written =
        WideCharToMultiByte(CP_OEMCP, 0, row.units.data(), count, bytes,
                            sizeof bytes, row.defaultChar, &used);
    ASSERT_GT(written, 0);
    EXPECT_EQ(DumpBytes(std::string(bytes, static_cast<size_t>(written))),
              DumpBytes(row.bytes));
    EXPECT_EQ(used, row.usedDefault);
    EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, row.units.data(), count, nullptr,
                                  0, nullptr, nullptr),
              written)
        << "the sizing call counts the same";
  }
}

#endif

} // namespace
