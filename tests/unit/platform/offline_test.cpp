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
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class OfflineTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = TempPath("offline");
    // Removing any tree left by an earlier run keeps stale files or links from changing what the
    // lookups below find.
    fs::remove_all(root_);
    // The folder names differ in case from the paths the tests ask for ("users" against
    // "C:/Users/bob", "X.SYS" against "x.sys"), so every path component must be matched against
    // the volume without regard to case.
    fs::create_directories(root_ + "/Windows/System32/drivers");
    fs::create_directories(root_ + "/users/Bob");
    std::ofstream(root_ + "/Windows/System32/drivers/X.SYS") << "x";
  }
  // Both variables belong to the whole process, so clearing them here keeps one test's setting out
  // of the next.
  void TearDown() override {
    unsetenv("DREL_WINDOWS_ROOT");
    unsetenv("DREL_REGISTRY");
    fs::remove_all(root_);
  }
  std::string root_;
};

// A non-empty DREL_WINDOWS_ROOT wins. Otherwise the root is the folder above
// "Windows/System32/config/SYSTEM" at the end of the hive path, matched in any case. The prefix is
// kept as written, so "/mnt//x//Windows/..." gives "/mnt//x/", "/Windows/..." gives "/" and a
// relative "Windows/..." gives ".". Any other hive name gives no root.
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
    // The trace labels a failing row with both settings, shown as "(unset)" where null.
    SCOPED_TRACE(std::string(row.windowsRoot ? row.windowsRoot : "(unset)") +
                 " " + (row.registry ? row.registry : "(unset)"));
    // Each row sets or clears both variables, so nothing from the previous row carries over.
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

// A "C:" path, with the letter in either case, maps below the root. "." and ".." are folded, and
// ".." never climbs above the root. Components that do not exist are kept as given, after the
// real-case prefix that does. Any other form, including other drive letters and a "C:" that does
// not start the path, is returned unchanged.
TEST_F(OfflineTest, DriveCPathsLieBelowTheRootWhateverTheirCase) {
  struct Case {
    const char *path;
    std::string resolved; // below the root, or "=" for the path unchanged
  };
  const std::vector<Case> cases = {
      {"C:/Windows/System32/drivers/X.SYS", "/Windows/System32/drivers/X.SYS"},
      {"c:/WINDOWS/system32/DRIVERS/x.sys", "/Windows/System32/drivers/X.SYS"},
      {"C:/Users/bob", "/users/Bob"},
      {"C:/windows/./system32/../System32//drivers",
       "/Windows/System32/drivers"},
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
    // "=" expects the input back. Otherwise the expected path is root_ plus the listed tail.
    std::string expected =
        row.resolved == "=" ? std::string(row.path) : root_ + row.resolved;
    // An empty tail stands for the root itself, as for "C:" and "C:/".
    if (row.resolved.empty())
      expected = root_;
    EXPECT_EQ(OfflinePath(row.path), expected);
  }
  // Through the file calls, in Windows form.
  EXPECT_NE(GetFileAttributesW(u"C:\\WINDOWS\\SYSTEM32\\DRIVERS\\x.sys"),
            INVALID_FILE_ATTRIBUTES);
  // With no root configured, offline mapping is off and a drive path passes through as written.
  unsetenv("DREL_WINDOWS_ROOT");
  EXPECT_EQ(OfflinePath("C:/Windows"), "C:/Windows");
}

// Links on the volume, as ntfs-3g shows junctions and symbolic links: each is
// followed within the volume, as Windows follows it, or not at all. The host
// folder beside the volume stands for the rescue system's own files.
TEST_F(OfflineTest, LinksAreFollowedOnlyWithinTheVolume) {
  // This sibling of root_ lies outside the volume. It is removed first and again at the end of the
  // test.
  const std::string host = root_ + "-host";
  fs::remove_all(host);
  fs::create_directories(host + "/secret");
  std::ofstream(host + "/secret/shadow") << "host";
  // Each link is created at root_/name with its target exactly as given, whether absolute or
  // relative.
  auto link = [&](const std::string &target, const std::string &name) {
    fs::create_symlink(target, root_ + "/" + name);
  };
  link(host + "/secret", "users/Bob/Host");
  link("/", "Slash");
  link("/proc", "Proc");
  link("../Windows/System32", "users/Sys");
  link(root_ + "/Windows", "Absolute");
  // This is the ntfs-3g junction form. The row "C:/junction/DRIVERS" expects it to land on
  // root_/Windows/System32.
  link("/.NTFS-3G/C:/Windows/System32", "Junction");
  link("C:\\Windows", "DriveForm");
  // Six ".." from a folder directly under the root climb no higher than the root, so
  // "C:/Climbs/System32" reaches Windows/System32.
  link("../../../../../../Windows", "Climbs");
  // A link to itself is expected to be refused ("-"), not to resolve.
  link("Loop", "Loop");
  link(host + "/secret/shadow", "Windows/System32/drivers/SHADOW.SYS");
  link("X.SYS", "Windows/System32/drivers/Near.sys");
  struct Case {
    const char *path;
    std::string resolved; // below the root; "-" for not followed
  };
  const std::vector<Case> cases = {
      {"C:/Users/Bob/Host/shadow", "-"},
      {"C:/users/bob/HOST", "-"},
      {"C:/Slash/etc/passwd", "-"},
      {"C:/Proc/kmsg", "-"},
      {"C:/Windows/System32/drivers/shadow.sys", "-"},
      {"C:/Loop/x", "-"},
      {"C:/Users/Sys/drivers/x.sys", "/Windows/System32/drivers/X.SYS"},
      {"C:/Absolute/System32", "/Windows/System32"},
      {"C:/junction/DRIVERS", "/Windows/System32/drivers"},
      {"C:/DriveForm/System32", "/Windows/System32"},
      {"C:/Climbs/System32", "/Windows/System32"},
      {"C:/Windows/System32/drivers/near.sys",
       "/Windows/System32/drivers/X.SYS"},
      // A link's ".." is taken within the volume too.
      {"C:/Users/Sys/../../..", ""},
  };
  setenv("DREL_WINDOWS_ROOT", root_.c_str(), 1);
  // Warnings about refused links are collected here and checked after the loop.
  std::string said = CaptureStderr([&] {
    for (const Case &row : cases) {
      SCOPED_TRACE(row.path);
      // A refused path gives an empty string. In the last row, Users/Sys becomes Windows/System32,
      // two ".." reach the root, and the third stays there, so the result is root_.
      EXPECT_EQ(OfflinePath(row.path),
                row.resolved == "-" ? std::string() : root_ + row.resolved);
    }
    // Once per link, however often it is met.
    OfflinePath("C:/Proc/self");
  });
  // Each refused link must be reported exactly once. The second find, starting after the first
  // hit, must fail, even though Proc is met twice (kmsg and self).
  for (const char *name : {"/users/Bob/Host", "/Slash", "/Proc", "/Loop",
                           "/Windows/System32/drivers/SHADOW.SYS"}) {
    std::string line =
        "drel: the link " + root_ + name + " on the Windows volume leads to ";
    size_t at = said.find(line);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
  }
  EXPECT_NE(
      said.find("leads to /proc, outside the volume; it is not followed\n"),
      std::string::npos)
      << said;
  // Through the file calls: the host's file is never opened.
  EXPECT_EQ(CreateFileW(u"C:\\Users\\Bob\\Host\\shadow", GENERIC_READ, 0,
                        nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // Deleting through the refused link also fails, and the host file is still there afterwards.
  EXPECT_FALSE(DeleteFileW(u"C:\\Users\\Bob\\Host\\shadow"));
  EXPECT_TRUE(fs::exists(host + "/secret/shadow"));
  fs::remove_all(host);
}

// The hive named by DREL_REGISTRY is the volume's only through the volume's
// own folders; a hive named elsewhere is the responder's own file.
TEST_F(OfflineTest, HivePathIsResolvedOnTheVolume) {
  const std::string host = root_ + "-host";
  fs::remove_all(host);
  fs::create_directories(host);
  // Real lies inside the volume, so a relative "Real" link keeps config within it.
  fs::create_directories(root_ + "/Windows/System32/Real");
  struct Case {
    const char *configTarget; // what Windows/System32/config is; null: a folder
    const char *registry;     // below the root unless absolute
    std::string resolved;     // below the root; "-" refused, "=" unchanged
  };
  const std::vector<Case> cases = {
      {nullptr, "/Windows/System32/config/SYSTEM",
       "/Windows/System32/config/SYSTEM"},
      {"Real", "/windows/system32/CONFIG/SYSTEM",
       "/Windows/System32/Real/SYSTEM"},
      {"HOST", "/Windows/System32/config/SYSTEM", "-"},
      {"/etc", "/Windows/System32/config/SYSTEM", "-"},
      {nullptr, "/tmp/elsewhere/SYSTEM", "="},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.registry);
    // Each row rebuilds Windows/System32/config, either as a plain folder or as a link to the
    // row's target, replacing the previous row's.
    fs::remove_all(root_ + "/Windows/System32/config");
    if (row.configTarget == nullptr)
      fs::create_directories(root_ + "/Windows/System32/config");
    else
      fs::create_symlink(
          std::string(row.configTarget) == "HOST" ? host : row.configTarget,
          root_ + "/Windows/System32/config");
    // Only "/tmp/elsewhere/SYSTEM" has 't' as its second character, so it is used as given. The
    // rows starting "/W" or "/w" are placed under root_.
    std::string registry = row.registry[1] == 't' ? std::string(row.registry)
                                                  : root_ + row.registry;
    // Only DREL_REGISTRY is set for this call.
    unsetenv("DREL_WINDOWS_ROOT");
    setenv("DREL_REGISTRY", registry.c_str(), 1);
    std::string resolved;
    bool followed = false;
    // The return value says whether the hive path was followed. Stderr is captured to keep any
    // warning out of the test output.
    CaptureStderr([&] { followed = OfflineHostPath(registry, &resolved); });
    // "-" rows expect false. "=" rows expect the path back unchanged. The rest expect the
    // real-case path under root_, such as root_/Windows/System32/Real/SYSTEM for the "Real" row.
    EXPECT_EQ(followed, row.resolved != "-");
    if (row.resolved == "=")
      EXPECT_EQ(resolved, registry);
    else if (followed) {
      EXPECT_EQ(resolved, root_ + row.resolved);
    }
  }
  fs::remove_all(host);
}

TEST_F(OfflineTest, ImagePathsLieOnTheVolume) {
  struct Case {
    const char *path;
    const char *offline; // as an offline run opens it
  };
  const std::vector<Case> cases = {
      {"C:\\Windows\\x.sys", "C:\\Windows\\x.sys"},
      {"c:/Windows/x.sys", "c:\\Windows\\x.sys"},
      {"\\etc\\shadow", "C:\\etc\\shadow"},
      {"/tmp/evil", "C:\\tmp\\evil"},
      {"rules\\file.yar", "C:\\Windows\\System32\\rules\\file.yar"},
      {"\\\\?\\C:\\x.sys", "C:\\x.sys"},
      {"\\??\\C:\\x.sys", "C:\\x.sys"},
      {"D:\\x.sys", ""},
      {"C:x.sys", ""},
  };
  setenv("DREL_WINDOWS_ROOT", root_.c_str(), 1);
  for (const Case &row : cases) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(OfflineImagePath(row.path), row.offline);
  }
  unsetenv("DREL_WINDOWS_ROOT");
  // Without a root, the image path is returned untouched.
  EXPECT_EQ(OfflineImagePath("\\etc\\shadow"), "\\etc\\shadow");
}

TEST_F(OfflineTest, NoProcessIsListed) {
  setenv("DREL_WINDOWS_ROOT", root_.c_str(), 1);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  // With a root set, the snapshot opens but holds no entries, so the first call fails with
  // ERROR_NO_MORE_FILES.
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(snapshot);
  unsetenv("DREL_WINDOWS_ROOT");
  snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  // Once the root is cleared, the host's own processes are listed again.
  EXPECT_TRUE(Process32FirstW(snapshot, &entry));
  CloseHandle(snapshot);
}

} // namespace

#endif
