// The image path of a service as the image check scans it: the normalised
// path and its 8-bit form.
#include "scan/service_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Printable(const WString &text) {
  std::string out;
  for (WCHAR unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      char escape[12];
      std::snprintf(escape, sizeof escape, "\\u%04X",
                    static_cast<unsigned>(unit));
      out += escape;
    }
  }
  return out;
}

WString W(const char16_t *text) {
  WString out;
  for (; *text != 0; text++)
    out += static_cast<WCHAR>(*text);
  return out;
}

} // namespace

TEST(NormalizeImagePath, FixedPrefixesBecomeTheWindowsFolder) {
  struct Case {
    const char16_t *raw;
    const char16_t *normalized;
  };
  const std::vector<Case> cases = {
      {u"\\SystemRoot\\System32\\drivers\\x.sys",
       u"C:\\Windows\\System32\\drivers\\x.sys"},
      {u"\\systemroot\\system32\\x.sys", u"C:\\Windows\\system32\\x.sys"},
      {u"\\SYSTEMROOT\\x", u"C:\\Windows\\x"},
      {u"\\SystemRoot\\", u"C:\\Windows\\"},
      // The relative forms keep the whole value after the folder.
      {u"system32\\drivers\\x.sys", u"C:\\Windows\\system32\\drivers\\x.sys"},
      {u"SYSTEM32\\drivers\\x.sys", u"C:\\Windows\\SYSTEM32\\drivers\\x.sys"},
      {u"sYsTeM32\\x.dll", u"C:\\Windows\\sYsTeM32\\x.dll"},
      {u"SysWOW64\\x.dll", u"C:\\Windows\\SysWOW64\\x.dll"},
      {u"syswow64\\", u"C:\\Windows\\syswow64\\"},
      // Everything else is passed on as written.
      {u"\\SystemRoot", u"\\SystemRoot"},
      {u"\\SystemRoot/x.sys", u"\\SystemRoot/x.sys"},
      {u"system32", u"system32"},
      {u"system32/drivers/x.sys", u"system32/drivers/x.sys"},
      {u"system64\\x.sys", u"system64\\x.sys"},
      {u" \\SystemRoot\\x.sys", u" \\SystemRoot\\x.sys"},
      {u"x\\system32\\x.sys", u"x\\system32\\x.sys"},
      {u"C:\\Windows\\system32\\x.sys", u"C:\\Windows\\system32\\x.sys"},
      {u"\"C:\\Program Files\\x\\x.exe\" -k netsvcs",
       u"\"C:\\Program Files\\x\\x.exe\" -k netsvcs"},
      {u"%SystemRoot%\\System32\\svchost.exe -k x",
       u"%SystemRoot%\\System32\\svchost.exe -k x"},
      {u"\\??\\C:\\x.sys", u"\\??\\C:\\x.sys"},
      {u"", u""},
      // Only ASCII letters fold: a long s is not an s.
      {u"\\\u017FystemRoot\\x.sys", u"\\\u017FystemRoot\\x.sys"},
      {u"\\SystemRoot\\\u00E9\u0100.sys", u"C:\\Windows\\\u00E9\u0100.sys"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(Printable(W(row.raw)));
    EXPECT_EQ(Printable(NormalizeImagePath(W(row.raw))),
              Printable(W(row.normalized)));
  }
}

TEST(ToNarrowPath, UnitsUpToFFBecomeBytesAndNothingAbove) {
  struct Case {
    const char16_t *wide;
    bool converts;
    std::string narrow;
  };
  const std::vector<Case> cases = {
      {u"C:\\Windows\\x.sys", true, "C:\\Windows\\x.sys"},
      {u"", true, ""},
      {u"C:\\caf\u00E9\\\u0080\u00FF.sys", true,
       std::string("C:\\caf\xE9\\\x80\xFF.sys")},
      {u"C:\\\u0100.sys", false, ""},
      {u"\u0100", false, ""},
      {u"C:\\x\\\u20AC", false, ""},
      {u"C:\\\xD83D\xDE00.sys", false, ""}, // a surrogate pair
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(Printable(W(row.wide)));
    std::string narrow = "left over";
    EXPECT_EQ(ToNarrowPath(W(row.wide), &narrow), row.converts);
    EXPECT_EQ(narrow, row.narrow);
  }
}
