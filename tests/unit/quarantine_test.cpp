// Unit tests for the backup names of the quarantine.
#include "action/quarantine.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The name part keeps the start of the name and leaves room for the
// ".XXXXXX.drel" suffix within 255 units and 255 UTF-8 bytes.
TEST(QuarantineTest, BackupNameStemFitsAComponent) {
  const WString han(1, static_cast<WCHAR>(0x4E2D)); // three UTF-8 bytes
  const WString pair = Wide("\xF0\x9F\x98\x80"); // a surrogate pair, four bytes
  struct Row {
    const char *what;
    WString name;
    WString stem;
  };
  auto repeat = [](const WString &unit, size_t count) {
    WString text;
    for (size_t i = 0; i < count; i++)
      text += unit;
    return text;
  };
  const std::vector<Row> rows = {
      {"short", Wide("a.exe"), Wide("a.exe")},
      {"exactly room", Wide(std::string(243, 'n')),
       Wide(std::string(243, 'n'))},
      {"one too many", Wide(std::string(244, 'n')),
       Wide(std::string(243, 'n'))},
      {"250 bytes", Wide(std::string(246, 'n') + ".exe"),
       Wide(std::string(243, 'n'))},
      {"wide characters", repeat(han, 100), repeat(han, 81)},
      {"no half pair", Wide("n") + repeat(pair, 70),
       Wide("n") + repeat(pair, 60)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    WString stem = BackupNameStem(row.name);
    EXPECT_TRUE(stem == row.stem) << "got " << stem.size() << " units";
    EXPECT_EQ(row.name.compare(0, stem.size(), stem), 0) << "the start is kept";
  }
}
