// Unit tests for ExcludePaths: which paths an item excludes, and which items
// the configuration refuses.
#include "config/exclusions.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace {

// Whether this system's names ignore letter case (Windows) or not (POSIX).
bool NamesIgnoreCase() { return PathCompareForm(TEXT("a")) == TEXT("A"); }

// Widens each item with Wide and keeps their order, so tables written as narrow literals can be
// passed as item lists and as scan-path lists; an empty vector gives an empty list.
std::list<WString> Items(const std::vector<std::string> &items) {
  std::list<WString> list;
  for (const std::string &item : items)
    list.push_back(Wide(item));
  return list;
}

const WString WorkingDirectory = TEXT("C:\\IR");

// Installs a list holding only this item and no scan paths, and fails the test with the fault text
// if it is refused. The list is kept by the exclusions code between calls, and each accepted call
// replaces it, so one row never sees another row's item.
bool Excluded(const std::string &item, const std::string &path) {
  std::string fault;
  EXPECT_TRUE(SetExcludePaths(Items({item}), {}, WorkingDirectory, &fault))
      << fault;
  // The path is first put into the form that items are compared against, with the working
  // directory given for a relative path.
  return IsExcludedPath(ExclusionForm(Wide(path), WorkingDirectory));
}

struct MatchCase {
  const char *item;
  const char *path; // as the walk builds it: the scan path, then "/" joins
  bool excluded;
};

TEST(ExcludePaths, PrefixesAndWildcardsOnTheFullPath) {
  // C:\Temp against C:\Temporary shows that a prefix must end at a separator. The run of forty a's
  // has no b, so the item with many stars must come out false and not match.
  const std::vector<MatchCase> rows = {
      // Whole path prefix, whole components only.
      {"C:\\Temp", "C:\\Temp", true},
      {"C:\\Temp", "C:\\Temp/x/y.exe", true},
      {"C:\\Temp", "C:\\Temporary/y.exe", false},
      {"C:\\Temp\\", "C:\\Temp/y.exe", true},
      {"C:\\Temp", "C:\\Tem", false},
      {"C:\\", "C:\\Users/a", true},
      {"C:\\", "D:\\Users/a", false},
      // Both separators are one; "." and ".." are taken out first.
      {"C:/Users/alice/AppData", "C:\\Users/alice/AppData/Local", true},
      {"C:\\Users\\..\\Temp", "C:\\Temp/a", true},
      {"C:\\Users\\.\\bob", "C:\\Users/bob", true},
      {"C:\\Users", "C:\\Windows/../Users/bob", true},
      // A relative scan path is taken from the working directory.
      {"C:\\IR\\cases", "cases/one/a.bin", true},
      {"C:\\planted", "..\\planted/tools", true},
      {"C:\\planted", "..\\..\\..\\planted", true},
      // Wildcards match the whole path; "*" runs over separators.
      {"*.iso", "C:\\Data/disk.iso", true},
      {"*.iso", "C:\\Data/disk.iso.txt", false},
      {"*\\node_modules", "C:\\src/app/node_modules", true},
      {"*\\node_modules", "C:\\src/app/node_modules/x.js", false},
      {"C:\\Users\\*\\AppData\\Local\\Temp",
       "C:\\Users/alice/AppData/Local/Temp", true},
      {"C:\\Users\\*\\AppData\\Local\\Temp", "C:\\Users/alice/AppData/Local",
       false},
      {"C:\\Users\\?ob", "C:\\Users/bob", true},
      {"C:\\Users\\?ob", "C:\\Users/bbob", false},
      {"?:\\pagefile.sys", "D:\\pagefile.sys", true},
      {"*a*a*a*a*a*b", "C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"*", "C:\\anything/at/all", true},
  };
  for (const MatchCase &row : rows) {
    SCOPED_TRACE(std::string(row.item) + " on " + row.path);
    EXPECT_EQ(Excluded(row.item, row.path), row.excluded);
  }
}

// Windows compares names without regard to case; POSIX as they are written.
TEST(ExcludePaths, LetterCaseAsTheSystemComparesNames) {
  // PathCompareForm turning "a" into "A" means names are folded, so the three mixed-case rows
  // below are expected to match exactly when this is true.
  bool ignoreCase = NamesIgnoreCase();
  EXPECT_EQ(Excluded("C:\\temp", "C:\\TEMP/x"), ignoreCase);
  EXPECT_EQ(Excluded("*\\CACHE", "C:\\App/cache"), ignoreCase);
  EXPECT_EQ(Excluded("*.ISO", "C:\\disk.iso"), ignoreCase);
  EXPECT_TRUE(Excluded("C:\\Temp", "C:\\Temp/x"));
}

// One call to SetExcludePaths: the items, the scan paths they are checked against, and the fault
// text expected back.
struct RefusedCase {
  const char *what;
  std::vector<std::string> items;
  std::vector<std::string> scanPaths;
  const char *fault; // empty: taken
};

TEST(ExcludePaths, ItemsThatCannotMeanWhatTheySayAreRefused) {
  // Refused: an empty or relative item, and any item that covers a whole scan path, whether it is
  // equal to it, a folder above it, a wildcard matching a folder above it, or the root. Taken:
  // items inside or beside a scan path, wildcard items that cover no scan path, and an empty scan
  // path.
  const std::vector<RefusedCase> rows = {
      {"empty item", {""}, {"C:\\Data"}, "ExcludePaths holds an empty item"},
      {"relative item",
       {"Temp"},
       {"C:\\Data"},
       "ExcludePaths item is not an absolute path: Temp"},
      {"relative item with dots",
       {"..\\Temp"},
       {"C:\\Data"},
       "ExcludePaths item is not an absolute path: ..\\Temp"},
      {"the scan path itself",
       {"C:\\Data"},
       {"C:\\Users", "C:\\Data"},
       "ExcludePaths item C:\\Data excludes the whole scan path C:\\Data"},
      {"a folder above the scan path",
       {"C:\\Data"},
       {"C:\\Data\\x\\y"},
       "ExcludePaths item C:\\Data excludes the whole scan path "
       "C:\\Data\\x\\y"},
      {"a wildcard on a folder above it",
       {"*\\Data"},
       {"C:\\Data\\x"},
       "ExcludePaths item *\\Data excludes the whole scan path C:\\Data\\x"},
      {"a relative scan path below it",
       {"C:\\IR\\cases"},
       {"cases\\one"},
       "ExcludePaths item C:\\IR\\cases excludes the whole scan path "
       "cases\\one"},
      {"the root",
       {"C:\\"},
       {"C:\\Data"},
       "ExcludePaths item C:\\ excludes the whole scan path C:\\Data"},
      {"a folder inside the scan path", {"C:\\Data\\x"}, {"C:\\Data"}, ""},
      {"a neighbour of the scan path", {"C:\\Dat"}, {"C:\\Data"}, ""},
      {"a wildcard that starts the item",
       {"*.iso", "?:\\swap"},
       {"C:\\Data"},
       ""},
      {"an empty scan path is no path", {"C:\\Data\\x"}, {""}, ""},
  };
  for (const RefusedCase &row : rows) {
    SCOPED_TRACE(row.what);
    std::string fault;
    bool taken = SetExcludePaths(Items(row.items), Items(row.scanPaths),
                                 WorkingDirectory, &fault);
    // A call is taken exactly when no fault is expected. The fault is compared in full, and for a
    // relative scan path it quotes the path as given (cases\one), not its resolved form.
    EXPECT_EQ(taken, std::string(row.fault).empty());
    EXPECT_EQ(fault, row.fault);
  }
  // A refusal takes none of the items; an earlier good list is replaced only
  // by a good one.
  std::string fault;
  ASSERT_TRUE(
      SetExcludePaths(Items({"C:\\Keep"}), {}, WorkingDirectory, &fault));
  // The empty second item refuses the whole list, so C:\Other is not taken either and C:\Keep
  // stays in place.
  EXPECT_FALSE(
      SetExcludePaths(Items({"C:\\Other", ""}), {}, WorkingDirectory, &fault));
  EXPECT_TRUE(
      IsExcludedPath(ExclusionForm(TEXT("C:\\Keep"), WorkingDirectory)));
  EXPECT_FALSE(
      IsExcludedPath(ExclusionForm(TEXT("C:\\Other"), WorkingDirectory)));
  // An empty list is accepted and clears what was there.
  ASSERT_TRUE(SetExcludePaths({}, {}, WorkingDirectory, &fault));
  EXPECT_FALSE(HasExcludePaths());
}

} // namespace
