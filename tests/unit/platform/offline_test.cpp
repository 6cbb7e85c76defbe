// Unit tests for an offline run of the POSIX layer: the mounted Windows
// volume found, its paths resolved below it without regard to case, and no
// process listed.
#ifndef _WIN32

#include "platform/platform.h"
#include "platform/posix/offline.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class OfflineTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = TempPath("offline");
    fs::remove_all(root_);
    fs::create_directories(root_ + "/Windows/System32/drivers");
    fs::create_directories(root_ + "/users/Bob");
    std::ofstream(root_ + "/Windows/System32/drivers/X.SYS") << "x";
  }
  void TearDown() override {
    unsetenv("DREL_WINDOWS_ROOT");
    unsetenv("DREL_REGISTRY");
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(OfflineTest, RootIsTheSettingOrTheFolderAboveTheHivesWindows) {
  struct Case {
    const char *windowsRoot; // null: unset
    const char *registry;
    std::string root;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, ""},
      {"/mnt/w", "/mnt/x/Windows/System32/config/SYSTEM", "/mnt/w"},
      {nullptr, "/mnt/x/Windows/System32/config/SYSTEM", "/mnt/x"},
      {nullptr, "/mnt/x/WINDOWS/system32/Config/system", "/mnt/x"},
      {nullptr, "/mnt//x//Windows/System32/config/SYSTEM", "/mnt//x/"},
      {nullptr, "/Windows/System32/config/SYSTEM", "/"},
      {nullptr, "Windows/System32/config/SYSTEM", "."},
      {nullptr, "/mnt/x/Windows/System32/config/SOFTWARE", ""},
      {nullptr, "/srv/services.reg", ""},
      {"", "/srv/services.reg", ""},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(std::string(row.windowsRoot ? row.windowsRoot : "(unset)") +
                 " " + (row.registry ? row.registry : "(unset)"));
    if (row.windowsRoot != nullptr)
      setenv("DREL_WINDOWS_ROOT", row.windowsRoot, 1);
    else
      unsetenv("DREL_WINDOWS_ROOT");
    if (row.registry != nullptr)
      setenv("DREL_REGISTRY", row.registry, 1);
    else
      unsetenv("DREL_REGISTRY");
    EXPECT_EQ(OfflineWindowsRoot(), row.root);
  }
}

TEST_F(OfflineTest, DriveCPathsLieBelowTheRootWhateverTheirCase) {
  struct Case {
    const char *path;
    std::string resolved; // below the root, or "=" for the path unchanged
  };
  const std::vector<Case> cases = {
      {"C:/Windows/System32/drivers/X.SYS", "/Windows/System32/drivers/X.SYS"},
      {"c:/WINDOWS/system32/DRIVERS/x.sys", "/Windows/System32/drivers/X.SYS"},
      {"C:/Users/bob", "/users/Bob"},
      {"C:/windows/./system32/../System32//drivers", "/Windows/System32/drivers"},
      // Never above the drive's root, as on Windows.
      {"C:/../../etc/passwd", "/etc/passwd"},
      {"C:/Users/Missing/x.dll", "/users/Missing/x.dll"},
      {"C:", ""},
      {"C:/", ""},
      {"D:/Windows/x", "="},
      {"CD:/x", "="},
      {"relative/C:/x", "="},
      {"/abs/path", "="},
  };
  setenv("DREL_WINDOWS_ROOT", root_.c_str(), 1);
  for (const Case &row : cases) {
    SCOPED_TRACE(row.path);
    std::string expected =
        row.resolved == "=" ? std::string(row.path) : root_ + row.resolved;
    if (row.resolved.empty())
      expected = root_;
    EXPECT_EQ(OfflinePath(row.path), expected);
  }
  // Through the file calls, in Windows form.
  EXPECT_NE(GetFileAttributesW(u"C:\\WINDOWS\\SYSTEM32\\DRIVERS\\x.sys"),
            INVALID_FILE_ATTRIBUTES);
  unsetenv("DREL_WINDOWS_ROOT");
  EXPECT_EQ(OfflinePath("C:/Windows"), "C:/Windows");
}

TEST_F(OfflineTest, NoProcessIsListed) {
  setenv("DREL_WINDOWS_ROOT", root_.c_str(), 1);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(snapshot);
  unsetenv("DREL_WINDOWS_ROOT");
  snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Process32FirstW(snapshot, &entry));
  CloseHandle(snapshot);
}

} // namespace

#endif
