// Unit tests for the hive store of the POSIX layer: hives made from
// registry text with hivexregedit, read through the registry calls, and
// every change checked with hivexregedit's own export, never with drel's.
#ifndef _WIN32

#include "platform/platform.h"
#include "test_util.h"
#include "common/hive_fixture.h"

#include <gtest/gtest.h>
#include <hivex.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Runs a command; returns its standard output, and its exit status in
// *status.
std::string RunCommand(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  char buffer[4096];
  size_t got;
  while (pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, got);
  int code = pipe != nullptr ? pclose(pipe) : -1;
  if (status != nullptr)
    *status = code;
  return out;
}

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

const char *const Services = "System\\CurrentControlSet\\Services";

// Two control sets; Select\Current picks the second.
const std::string Fixture =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000002\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Evil]\n"
    "\"Type\"=dword:00000001\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002]\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services]\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\Alpha]\n"
    "\"Type\"=dword:00000010\n"
    "\"ImagePath\"=hex(2):43,00,3a,00,5c,00,61,00,00,00\n"
    "\"Bin\"=hex:01,02,03\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\EVIL]\n"
    "\"Type\"=dword:00000001\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\EVIL\\Parameters]\n"
    "\"ServiceDll\"=hex(2):78,00,00,00\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\Zeta]\n\n";

class HiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (RunCommand("command -v hivexregedit").empty())
      GTEST_SKIP() << "hivexregedit (libwin-hivex-perl) is not installed";
    static std::atomic<int> serial{0};
    dir_ =
        fs::temp_directory_path() / ("drel-hive-" + std::to_string(getpid()) +
                                     "-" + std::to_string(serial++));
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ASSERT_TRUE(fs::create_directory(dir_));
    hive_ = dir_ / "SYSTEM";
    std::ofstream(hive_, std::ios::binary) << MinimalHive();
    std::ofstream(dir_ / "fixture.reg", std::ios::binary) << Fixture;
    int status = 0;
    RunCommand("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
                   hive_.string() + "' '" + (dir_ / "fixture.reg").string() +
                   "'",
               &status);
    ASSERT_EQ(status, 0) << "the fixture hive could not be made";
    fs::remove(dir_ / "fixture.reg");
    setenv("DREL_REGISTRY", hive_.c_str(), 1);
  }

  void TearDown() override {
    unsetenv("DREL_REGISTRY");
    SetImmutable(dir_, false);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The hive's keys below a path, as hivexregedit exports them.
  std::string Export(const std::string &path) {
    return RunCommand(
        "hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
        hive_.string() + "' '" + path + "'");
  }

  fs::path dir_;
  fs::path hive_;
};

std::string Hex(const BYTE *data, DWORD size) {
  static const char Digits[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < size; i++) {
    out += Digits[data[i] >> 4];
    out += Digits[data[i] & 15];
  }
  return out;
}

TEST_F(HiveTest, CurrentControlSetIsTheSetThatSelectNames) {
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\currentcontrolset\\SERVICES", 0, KEY_READ,
                          &services),
            ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(services, nullptr, nullptr, nullptr, &count,
                             nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  std::vector<std::string> names;
  for (DWORD i = 0; i < count; i++) {
    WCHAR name[256];
    DWORD length = 256;
    ASSERT_EQ(RegEnumKeyExW(services, i, name, &length, nullptr, nullptr,
                            nullptr, nullptr),
              ERROR_SUCCESS);
    names.push_back(std::string(name, name + length));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "EVIL", "Zeta"}));

  // Names compare without case; values keep their types and bytes.
  HKEY alpha;
  ASSERT_EQ(RegOpenKeyExW(services, u"ALPHA", 0, KEY_READ, &alpha),
            ERROR_SUCCESS);
  struct {
    const char16_t *name;
    DWORD type;
    const char *data;
  } values[] = {{u"type", REG_DWORD, "10000000"},
                {u"ImagePath", REG_EXPAND_SZ, "43003a005c0061000000"},
                {u"BIN", REG_BINARY, "010203"}};
  for (const auto &row : values) {
    BYTE data[64];
    DWORD size = sizeof data, type = 0;
    EXPECT_EQ(RegQueryValueExW(alpha, row.name, nullptr, &type, data, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(Hex(data, size), row.data);
  }
  RegCloseKey(alpha);
  RegCloseKey(services);
  // The set itself is there under its own name too.
  HKEY set;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"System\\ControlSet001\\Services\\Evil", 0, KEY_READ,
                          &set),
            ERROR_SUCCESS);
  RegCloseKey(set);
}

TEST_F(HiveTest, DeletionIsWrittenToTheHiveWhole) {
  const std::string before001 = Export("ControlSet001");
  HKEY services, parameters;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  ASSERT_EQ(
      RegOpenKeyExW(services, u"evil\\parameters", 0, KEY_READ, &parameters),
      ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(services, u"Evil"), ERROR_SUCCESS);
  DWORD count = 0;
  EXPECT_EQ(RegQueryInfoKeyW(parameters, nullptr, nullptr, nullptr, &count,
                             nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_KEY_DELETED);
  RegCloseKey(parameters);
  EXPECT_EQ(RegQueryInfoKeyW(services, nullptr, nullptr, nullptr, &count,
                             nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  RegCloseKey(services);

  // What hivex reads from the file now: EVIL gone with its subkey, the rest
  // as it was; the other control set untouched; nothing left beside it.
  const std::string after = Export("ControlSet002\\Services");
  EXPECT_EQ(after.find("EVIL"), std::string::npos) << after;
  EXPECT_NE(after.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\"
                       "Alpha]\n\"Bin\"=hex(3):01,02,03\n"
                       "\"ImagePath\"=hex(2):43,00,3a,00,5c,00,61,00,00,00\n"
                       "\"Type\"=dword:00000010\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("Services\\Zeta]"), std::string::npos) << after;
  EXPECT_EQ(Export("ControlSet001"), before001);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  int status = 0;
  RunCommand("hivexget '" + hive_.string() +
                 "' 'ControlSet002\\Services\\EVIL'",
             &status);
  EXPECT_NE(status, 0);
}

TEST_F(HiveTest, FailedWriteLeavesTheHiveAsItWas) {
  const std::string bytes = ReadAll(hive_);
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  // The disk is full: no file larger than 4 KiB can be written.
  LSTATUS status = ERROR_SUCCESS;
  WithFileSizeLimit(4096, [&] { status = RegDeleteTreeW(services, u"EVIL"); });
  EXPECT_NE(status, ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(hive_), bytes);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // The key is still there, in memory and on disk, and goes once the disk
  // has room.
  HKEY evil;
  EXPECT_EQ(RegOpenKeyExW(services, u"EVIL", 0, KEY_READ, &evil),
            ERROR_SUCCESS);
  RegCloseKey(evil);
  EXPECT_EQ(RegDeleteTreeW(services, u"EVIL"), ERROR_SUCCESS);
  RegCloseKey(services);
  EXPECT_EQ(Export("ControlSet002\\Services").find("EVIL"), std::string::npos);
}

TEST_F(HiveTest, HiveChangedMeanwhileIsNotOverwritten) {
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  // Someone else writes the hive (here: the same bytes, in a new file).
  const std::string bytes = ReadAll(hive_);
  fs::remove(hive_);
  std::ofstream(hive_, std::ios::binary) << bytes;
  LSTATUS status;
  std::string message =
      CaptureStderr([&] { status = RegDeleteTreeW(services, u"EVIL"); });
  EXPECT_EQ(status, ERROR_CANTWRITE);
  EXPECT_NE(message.find("changed since it was read"), std::string::npos)
      << message;
  RegCloseKey(services);
  EXPECT_TRUE(ReadAll(hive_) == bytes);
  EXPECT_NE(Export("ControlSet002\\Services").find("\\EVIL]"),
            std::string::npos);
}

TEST_F(HiveTest, DirtyOrUnwritableHiveIsReadOnlyAndSaysSoOnce) {
  struct Case {
    const char *what;
    const char *message;
  };
  const std::string clean = ReadAll(hive_);
  for (const Case &row : {Case{"dirty", "dirty"},
                          Case{"read-only folder", "cannot be written"}}) {
    SCOPED_TRACE(row.what);
    std::string bytes = clean;
    if (std::string(row.what) == "dirty") {
      Put32(bytes, 8, Get32(bytes, 4) + 1);
      Checksum(bytes);
    }
    // Written anew, so that the store is read anew.
    fs::remove(hive_);
    std::ofstream(hive_, std::ios::binary) << bytes;
    if (std::string(row.what) != "dirty" && !SetImmutable(dir_, true)) {
      GTEST_SKIP() << "no immutable folders here (or no right to set them)";
    }
    std::string message = CaptureStderr([&] {
      for (int i = 0; i < 2; i++) {
        HKEY services;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                                KEY_ALL_ACCESS, &services),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteTreeW(services, u"EVIL"), ERROR_ACCESS_DENIED);
        RegCloseKey(services);
      }
    });
    size_t said = message.find(row.message);
    EXPECT_NE(said, std::string::npos) << message;
    EXPECT_EQ(message.find("read-only", said), message.rfind("read-only"))
        << "once: " << message;
    EXPECT_EQ(ReadAll(hive_), bytes);
    SetImmutable(dir_, false);
  }
}

// The value cell named `name` in a key's list of values.
size_t FindValueCell(const std::string &hive, size_t key,
                     const std::string &name) {
  for (size_t i = 0; i < Get32(hive, key + 0x28); i++) {
    size_t value = ValueCell(hive, key, i);
    if (static_cast<unsigned char>(hive[value + 6]) == name.size() &&
        hive.compare(value + 0x18, name.size(), name) == 0)
      return value;
  }
  return 0;
}

// Hives whose cells are shared or bogus, as an attacker writes them: the
// deletion of Evil frees only what no remaining key uses, never aborts, and
// the hive always reads whole afterwards; a deletion that cannot be made
// safely, or whose result does not read back as it should, leaves the hive
// byte for byte as it was.
TEST_F(HiveTest, DeletionOverSharedOrBogusCells) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Evil]\n"
      "\"Type\"=dword:00000001\n"
      "\"Blob\"=hex:a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,a1,"
      "a1\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Evil\\Enum]\n"
      "\"Count\"=dword:00000001\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Good]\n"
      "\"Keep\"=hex:b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,b2,"
      "b2\n"
      "\"Type\"=dword:00000010\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Twin]\n\n";
  struct Case {
    const char *name;
    std::function<void(std::string &)> patch;
    bool deleted;
    const char *said; // on standard error, when not deleted
    const char *kept; // what Good's export must still hold
  };
  auto key = [](const std::string &hive, const char *name) {
    size_t cell = FindKeyCell(hive, name);
    EXPECT_NE(cell, 0u) << name;
    return cell;
  };
  const std::vector<Case> cases = {
      {"plain", [](std::string &) {}, true, "", "\"Keep\"=hex(3):b2,b2"},
      {"a value cell listed by two keys",
       [&](std::string &hive) {
         size_t good = key(hive, "Good"), evil = key(hive, "Evil");
         size_t list = CellAt(Get32(hive, good + 0x2C));
         Put32(
             hive, list + 4,
             static_cast<uint32_t>(FindValueCell(hive, evil, "Blob") - 0x1000));
         Put32(
             hive, list + 8,
             static_cast<uint32_t>(FindValueCell(hive, evil, "Type") - 0x1000));
       },
       true, "", "\"Blob\"=hex(3):a1,a1"},
      {"a class name at the security cell",
       [&](std::string &hive) {
         size_t evil = key(hive, "Evil");
         Put32(hive, evil + 0x34, Get32(hive, key(hive, "Good") + 0x30));
         hive[evil + 0x4E] = 8;
       },
       true, "", "\"Keep\"=hex(3):b2,b2"},
      {"a class name offset inside another cell",
       [&](std::string &hive) {
         size_t evil = key(hive, "Evil");
         Put32(hive, evil + 0x34,
               static_cast<uint32_t>(key(hive, "Good") + 6 - 0x1000));
         hive[evil + 0x4E] = 4;
       },
       true, "", "\"Keep\"=hex(3):b2,b2"},
      {"the parent's subkey list shared with another key",
       [&](std::string &hive) {
         size_t twin = key(hive, "Twin"), services = key(hive, "Services");
         Put32(hive, twin + 0x20, Get32(hive, services + 0x20));
         Put32(hive, twin + 0x18, 2);
       },
       false, "shared with another key); it is kept", "\"Keep\"=hex(3):b2,b2"},
      {"value data in the parent's subkey list",
       [&](std::string &hive) {
         size_t keep = FindValueCell(hive, key(hive, "Good"), "Keep");
         Put32(hive, keep + 8, 8);
         Put32(hive, keep + 0x0C, Get32(hive, key(hive, "Services") + 0x20));
       },
       false, "does not read back as it should; the hive is left as it was",
       "\"Keep\"=hex(3):6c,68,02,00"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    std::ofstream(hive_, std::ios::binary | std::ios::trunc) << MinimalHive();
    std::ofstream(dir_ / "case.reg", std::ios::binary) << text;
    int status = 0;
    RunCommand("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
                   hive_.string() + "' '" + (dir_ / "case.reg").string() + "'",
               &status);
    ASSERT_EQ(status, 0);
    fs::remove(dir_ / "case.reg");
    std::string bytes = ReadAll(hive_);
    row.patch(bytes);
    Checksum(bytes);
    std::ofstream(hive_, std::ios::binary | std::ios::trunc) << bytes;
    size_t security = CellAt(Get32(bytes, FindKeyCell(bytes, "Good") + 0x30));

    HKEY services;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                            KEY_ALL_ACCESS, &services),
              ERROR_SUCCESS);
    LSTATUS result = ERROR_SUCCESS;
    std::string said =
        CaptureStderr([&] { result = RegDeleteTreeW(services, u"Evil"); });
    RegCloseKey(services);
    EXPECT_EQ(result == ERROR_SUCCESS, row.deleted) << result << said;
    std::string after = ReadAll(hive_);
    if (!row.deleted) {
      EXPECT_TRUE(after == bytes);
      EXPECT_NE(said.find(row.said), std::string::npos) << said;
    }
    EXPECT_TRUE(CellInUse(after, security));
    std::string exported = RunCommand(
        "hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
            hive_.string() + "' '\\'",
        &status);
    EXPECT_EQ(status, 0) << exported;
    EXPECT_EQ(exported.find("Services\\Evil]") == std::string::npos,
              row.deleted)
        << exported;
    EXPECT_NE(exported.find(row.kept), std::string::npos) << exported;
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
        1);
  }
}

// A value deleted from a hive that lists its cell under two keys: it goes
// from the one key only, and the hive reads whole.
TEST_F(HiveTest, ValueDeletionOverASharedValueCell) {
  std::string bytes = ReadAll(hive_);
  size_t alpha = FindKeyCell(bytes, "Alpha"), evil = FindKeyCell(bytes, "EVIL");
  ASSERT_NE(alpha * evil, 0u);
  // EVIL's only value, Type, is Alpha's Bin cell.
  size_t bin = FindValueCell(bytes, alpha, "Bin");
  ASSERT_NE(bin, 0u);
  Put32(bytes, CellAt(Get32(bytes, evil + 0x2C)) + 4,
        static_cast<uint32_t>(bin - 0x1000));
  Checksum(bytes);
  std::ofstream(hive_, std::ios::binary | std::ios::trunc) << bytes;
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          (Wide(Services) + u"\\EVIL").c_str(), 0,
                          KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"bin"), ERROR_SUCCESS);
  RegCloseKey(key);
  int status = 0;
  std::string exported = RunCommand(
      "hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
          hive_.string() + "' 'ControlSet002\\Services'",
      &status);
  EXPECT_EQ(status, 0) << exported;
  EXPECT_NE(exported.find("Services\\Alpha]\n\"Bin\"=hex(3):01,02,03\n"),
            std::string::npos)
      << exported;
  EXPECT_NE(exported.find("Services\\EVIL]\n\n"), std::string::npos)
      << exported;
  EXPECT_TRUE(CellInUse(ReadAll(hive_), bin));
}

// The hive that made libhivex assert inside a deletion: the key goes, and
// the run goes on.
TEST_F(HiveTest, BogusClassNameOffsetDoesNotStopTheRun) {
  fs::copy_file(DREL_TEST_FIXTURES "/hive-class-offset-abort.hive", hive_,
                fs::copy_options::overwrite_existing);
  fs::permissions(hive_, fs::perms::owner_read | fs::perms::owner_write);
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(services, u"Evil"), ERROR_SUCCESS);
  RegCloseKey(services);
  int status = 0;
  std::string exported = Export("ControlSet002\\Services");
  RunCommand("hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
                 hive_.string() + "' '\\'",
             &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(exported.find("Evil"), std::string::npos) << exported;
  EXPECT_NE(exported.find("Services\\Good]\n\"B\"=hex(3):00,ff"),
            std::string::npos)
      << exported;
}

// CurrentControlSet is the set that Windows boots next: Select\Default,
// then Current, then LastKnownGood, whichever first names a set the hive
// holds; a stored key of that name is a decoy. The line says which was taken.
TEST_F(HiveTest, CurrentControlSetIsTheSetWindowsBoots) {
  struct Case {
    const char *select;  // the values of Select, as registry text
    bool decoy;          // a stored key named CurrentControlSet
    const char *service; // the one service CurrentControlSet shows, or ""
    const char *said;
  };
  const std::vector<Case> cases = {
      {"\"Current\"=dword:00000002\n\"Default\"=dword:00000001\n", false, "One",
       "CurrentControlSet is ControlSet001 (Select\\Default), the control set "
       "that Windows boots\n"},
      {"\"Current\"=dword:00000002\n\"Default\"=dword:00000001\n", true, "One",
       "a stored key named CurrentControlSet, which Windows does not boot"},
      {"\"Current\"=dword:00000000\n\"Default\"=dword:"
       "000003e7\n\"LastKnownGood\"=dword:00000002\n",
       false, "Two",
       "CurrentControlSet is ControlSet002 (Select\\LastKnownGood), the "
       "control set that "
       "Windows boots (Select\\Default names ControlSet999, which the hive "
       "does not hold; "
       "Select\\Current is 0)\n"},
      {"\"Current\"=dword:00000005\n", false, "",
       "no control set that Windows would boot (Select\\Default is missing; "
       "Select\\Current "
       "names ControlSet005, which the hive does not hold; "
       "Select\\LastKnownGood is "
       "missing), so no CurrentControlSet\n"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.select);
    std::string text = "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n" +
                       std::string(row.select) + "\n";
    for (const char *set :
         {"ControlSet001", "ControlSet002", "CurrentControlSet"}) {
      if (std::string(set) == "CurrentControlSet" && !row.decoy)
        continue;
      std::string service = set[12] == '1'   ? "One"
                            : set[12] == '2' ? "Two"
                                             : "Decoy";
      text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\" + std::string(set) +
              "]\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\" +
              set +
              "\\Services]\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\" +
              set + "\\Services\\" + service + "]\n\n";
    }
    std::ofstream(hive_, std::ios::binary | std::ios::trunc) << MinimalHive();
    std::ofstream(dir_ / "case.reg", std::ios::binary) << text;
    int status = 0;
    RunCommand("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
                   hive_.string() + "' '" + (dir_ / "case.reg").string() + "'",
               &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> names;
    std::string said = CaptureStderr([&] {
      HKEY services;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0, KEY_READ,
                        &services) != ERROR_SUCCESS)
        return;
      WCHAR name[256];
      DWORD length = 256;
      for (DWORD i = 0;
           RegEnumKeyExW(services, i, name, &length, nullptr, nullptr, nullptr,
                         nullptr) == ERROR_SUCCESS;
           i++, length = 256)
        names.emplace_back(name, name + length);
      RegCloseKey(services);
    });
    EXPECT_EQ(names, std::string(row.service).empty()
                         ? std::vector<std::string>{}
                         : std::vector<std::string>{row.service});
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
  }
}

// The rewritten hive keeps what the old file carried besides its bytes: on
// an NTFS volume (ntfs-3g) its security descriptor, its hidden and system
// attributes and a named stream; in a local folder its extended attributes.
TEST_F(HiveTest, RewrittenHiveKeepsTheFilesAttributesAndStreams) {
  struct Case {
    const char *where;
    bool ntfs;
  };
  for (const Case &row :
       {Case{"a local folder", false}, Case{"an ntfs-3g volume", true}}) {
    SCOPED_TRACE(row.where);
    fs::path folder = dir_;
    fs::path mount = dir_ / "mnt";
    if (row.ntfs) {
      int status = 0;
      fs::create_directory(mount);
      RunCommand("truncate -s 16M '" + (dir_ / "ntfs.img").string() +
                     "' && mkntfs -F -f -q '" + (dir_ / "ntfs.img").string() +
                     "' && ntfs-3g '" + (dir_ / "ntfs.img").string() + "' '" +
                     mount.string() + "'",
                 &status);
      if (status != 0) {
        std::printf("skipped over ntfs-3g: mkntfs or a FUSE mount is not "
                    "available here\n");
        continue;
      }
      folder = mount;
    }
    fs::path hive = folder / "SYSTEM.hive";
    if (hive != hive_)
      fs::copy_file(hive_, hive, fs::copy_options::overwrite_existing);
    setenv("DREL_REGISTRY", hive.c_str(), 1);
    std::vector<std::pair<std::string, std::string>> attributes = {
        {"user.planted", "a stream or attribute of its own"}};
    if (row.ntfs) {
      // Owner and group SYSTEM, and one entry: SYSTEM has full control (no
      // one else has any).
      const std::string system("\x01\x01\0\0\0\0\0\x05\x12\0\0\0", 12);
      std::string descriptor(
          "\x01\0\x04\x80\x14\0\0\0\x20\0\0\0\0\0\0\0\x2c\0\0\0", 20);
      descriptor += system + system;
      descriptor += std::string("\x02\0\x1c\0\x01\0\0\0", 8);
      descriptor += std::string("\0\0\x14\0\xff\x01\x1f\0", 8) + system;
      attributes.emplace_back("system.ntfs_acl", descriptor);
      attributes.emplace_back("system.ntfs_attrib",
                              std::string("\x26\0\0\0", 4));
    }
    bool set = true;
    for (const auto &attribute : attributes)
      set = set &&
            setxattr(hive.c_str(), attribute.first.c_str(),
                     attribute.second.data(), attribute.second.size(), 0) == 0;
    if (row.ntfs) {
      EXPECT_TRUE(set) << std::strerror(errno);
    }
    if (!set) {
      std::printf("skipped in %s: extended attributes cannot be set here\n",
                  row.where);
    } else {
      HKEY services;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                              KEY_ALL_ACCESS, &services),
                ERROR_SUCCESS);
      EXPECT_EQ(RegDeleteTreeW(services, u"Evil"), ERROR_SUCCESS);
      RegCloseKey(services);
      for (const auto &attribute : attributes) {
        char value[4096];
        ssize_t size = getxattr(hive.c_str(), attribute.first.c_str(), value,
                                sizeof value);
        EXPECT_EQ(size >= 0 ? std::string(value, size) : std::string("(none)"),
                  attribute.second)
            << attribute.first;
      }
      std::string exported = RunCommand(
          "hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
          hive.string() + "' 'ControlSet002\\Services'");
      EXPECT_NE(exported.find("Services\\Alpha]"), std::string::npos)
          << exported;
      EXPECT_EQ(exported.find("Services\\EVIL]"), std::string::npos)
          << exported;
    }
    unsetenv("DREL_REGISTRY");
    if (row.ntfs)
      RunCommand("umount '" + mount.string() + "'");
  }
}

// One key whose name is no text and one value larger than libhivex reads
// are skipped where they stand, each with a line; the rest of the hive is
// read.
TEST_F(HiveTest, UnreadableKeyOrValueIsSkippedAlone) {
  std::string bytes = ReadAll(hive_);
  // Zeta's name as UTF-16 with a lone high surrogate ("\xD800" "A").
  size_t zeta = FindKeyCell(bytes, "Zeta");
  ASSERT_NE(zeta, 0u);
  bytes[zeta + 6] = static_cast<char>(bytes[zeta + 6] & ~0x20);
  bytes.replace(zeta + 0x50, 4,
                std::string("\0\xD8"
                            "A\0",
                            4));
  // Alpha's Bin value claims 9,000,000 bytes.
  size_t alpha = FindKeyCell(bytes, "Alpha");
  ASSERT_NE(alpha, 0u);
  size_t bin = FindValueCell(bytes, alpha, "Bin");
  ASSERT_NE(bin, 0u);
  Put32(bytes, bin + 8, 9000000);
  Checksum(bytes);
  std::ofstream(hive_, std::ios::binary | std::ios::trunc) << bytes;

  std::vector<std::string> names;
  DWORD values = 0;
  std::string said = CaptureStderr([&] {
    HKEY services;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                            KEY_READ, &services),
              ERROR_SUCCESS);
    WCHAR name[256];
    DWORD length = 256;
    for (DWORD i = 0; RegEnumKeyExW(services, i, name, &length, nullptr,
                                    nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         i++, length = 256)
      names.emplace_back(name, name + length);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(services, u"Alpha", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &values, nullptr, nullptr, nullptr,
                               nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    RegCloseKey(services);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "EVIL"}));
  EXPECT_EQ(values, 2u); // Type and ImagePath
  EXPECT_NE(
      said.find(
          "subkey 3 of SYSTEM\\CurrentControlSet\\Services: its name cannot "
          "be read"),
      std::string::npos)
      << said;
  EXPECT_NE(
      said.find(
          "value 3 (Bin) of SYSTEM\\CurrentControlSet\\Services\\Alpha cannot "
          "be read"),
      std::string::npos)
      << said;
}

// Hives damaged at random, the way an attacker or a fuzzer writes them:
// words of the key, list and security cells replaced by other cells'
// offsets, by "none" or by noise.
// A deletion never stops the program, and a hive reads after it as well as
// it read before (whole, or but for what libhivex cannot read), whether the
// deletion was made or refused.
TEST_F(HiveTest, DeletionOverRandomlyDamagedHivesKeepsThemReadable) {
  const std::string original = ReadAll(hive_);
  std::vector<uint32_t> cells;
  // The words of the keys, their lists and security cells are damaged; the
  // values' own cells are left alone (what a value may hold has tests of its
  // own), though the keys' words may name any cell as a value.
  std::vector<size_t> words;
  for (size_t cell = 0x1020; cell + 4 <= original.size();) {
    int32_t size = static_cast<int32_t>(Get32(original, cell));
    if (size == 0)
      break;
    if (size < 0)
      cells.push_back(static_cast<uint32_t>(cell - 0x1000));
    bool structure = false;
    for (const char *kind : {"nk", "lf", "lh", "li", "ri", "sk"})
      structure =
          structure || (size < 0 && original.compare(cell + 4, 2, kind) == 0);
    for (size_t at = cell;
         structure &&
         at + 4 <= cell + static_cast<size_t>(-static_cast<int64_t>(size));
         at += 4)
      words.push_back(at);
    cell += static_cast<size_t>(size < 0 ? -static_cast<int64_t>(size) : size);
  }
  ASSERT_FALSE(cells.empty());
  // Whether libhivex reads the whole tree; with skipBad, passing over what
  // it cannot read.
  auto readsWhole = [](const fs::path &path, bool skipBad = false) {
    hive_h *hive = hivex_open(path.c_str(), 0);
    if (hive == nullptr)
      return false;
    struct hivex_visitor visitor;
    std::memset(&visitor, 0, sizeof visitor);
    bool whole = hivex_visit(hive, &visitor, sizeof visitor, nullptr,
                             skipBad ? HIVEX_VISIT_SKIP_BAD : 0) == 0;
    hivex_close(hive);
    return whole;
  };
  // Undamaged, the key is emptied in place: it stays, with nothing in it.
  {
    HKEY evil;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            (Wide(Services) + u"\\EVIL").c_str(), 0,
                            KEY_ALL_ACCESS, &evil),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(evil, nullptr), ERROR_SUCCESS);
    RegCloseKey(evil);
    EXPECT_TRUE(readsWhole(hive_));
    const std::string exported = Export("ControlSet002\\Services");
    EXPECT_NE(
        exported.find(
            "Services\\EVIL]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002"
            "\\Services\\Zeta]"),
        std::string::npos)
        << exported;
  }
  std::random_device device;
  unsigned seed =
      std::getenv("DREL_TEST_SEED") != nullptr
          ? static_cast<unsigned>(std::atoll(std::getenv("DREL_TEST_SEED")))
          : device();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (DREL_TEST_SEED repeats it)");
  std::mt19937 random(seed);
  int deleted = 0, readable = 0;
  for (int round = 0; round < 300; round++) {
    std::string bytes = original;
    int changes = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < changes; i++) {
      size_t at = words[random() % words.size()];
      uint32_t word;
      switch (random() % 4) {
      case 0:
        word = cells[random() % cells.size()];
        break;
      case 1:
        word = 0xFFFFFFFF;
        break;
      case 2:
        word = random() % 16;
        break;
      default:
        word = static_cast<uint32_t>(random());
        break;
      }
      Put32(bytes, at, word);
    }
    Checksum(bytes);
    fs::remove(hive_);
    std::ofstream(hive_, std::ios::binary) << bytes;
    bool wholeBefore = readsWhole(hive_);
    bool partsBefore = readsWhole(hive_, true);
    CaptureStderr([&] {
      HKEY services;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                        KEY_ALL_ACCESS, &services) != ERROR_SUCCESS)
        return;
      // Every third round empties the key in place instead.
      HKEY evil = nullptr;
      if (round % 3 == 0 && RegOpenKeyExW(services, u"Evil", 0, KEY_ALL_ACCESS,
                                          &evil) == ERROR_SUCCESS) {
        if (RegDeleteTreeW(evil, nullptr) == ERROR_SUCCESS)
          deleted++;
        RegCloseKey(evil);
      } else if (round % 3 != 0 &&
                 RegDeleteTreeW(services, u"Evil") == ERROR_SUCCESS) {
        deleted++;
      }
      RegCloseKey(services);
    });
    if (wholeBefore) {
      readable++;
      EXPECT_TRUE(readsWhole(hive_)) << "round " << round;
    }
    if (partsBefore) {
      EXPECT_TRUE(readsWhole(hive_, true)) << "round " << round;
    }
  }
  // The damage left most hives readable and most deletions possible.
  EXPECT_GT(readable, 100);
  EXPECT_GT(deleted, 50);
}

// What a run stopped while it wrote leaves beside the hive says what it is,
// and the next run that may write the hive removes it: its own regular
// files only, never a link or another name.
TEST_F(HiveTest, UnfinishedHiveOfAStoppedRunIsRemoved) {
  std::ofstream(dir_ / ".SYSTEM.drel-unfinished.Ab12Cd") << "half a hive";
  std::ofstream(dir_ / ".SYSTEM.drel-unfinished.toolong") << "not ours";
  std::ofstream(dir_ / ".SYSTEM.Ab12Cd") << "not ours";
  std::ofstream(dir_ / "elsewhere") << "the link's target";
  fs::create_symlink(dir_ / "elsewhere",
                     dir_ / ".SYSTEM.drel-unfinished.Lnk123");
  std::string said = CaptureStderr([] {
    HKEY services;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                            KEY_READ, &services),
              ERROR_SUCCESS);
    RegCloseKey(services);
  });
  EXPECT_FALSE(fs::exists(dir_ / ".SYSTEM.drel-unfinished.Ab12Cd"));
  EXPECT_NE(
      said.find("removed .SYSTEM.drel-unfinished.Ab12Cd, an unfinished hive"),
      std::string::npos)
      << said;
  for (const char *kept :
       {".SYSTEM.drel-unfinished.toolong", ".SYSTEM.Ab12Cd", "elsewhere"})
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(dir_ / ".SYSTEM.drel-unfinished.Lnk123"));
}

// A hive that names one key twice (a loop back to a key above, or a key
// shared by two) is read, each key once: a walk of it ends, and the key is
// skipped, with a line, where it is named again.
TEST_F(HiveTest, KeyNamedTwiceIsReadOnce) {
  std::string bytes = ReadAll(hive_);
  // Zeta lists the subkeys of Services (itself among them); Alpha lists
  // EVIL's Parameters.
  size_t zeta = FindKeyCell(bytes, "Zeta"), alpha = FindKeyCell(bytes, "Alpha");
  size_t evil = FindKeyCell(bytes, "EVIL");
  ASSERT_NE(zeta * alpha * evil, 0u);
  size_t services = CellAt(Get32(bytes, zeta + 0x14)); // Zeta's parent
  Put32(bytes, zeta + 0x20, Get32(bytes, services + 0x20));
  Put32(bytes, zeta + 0x18, 3);
  Put32(bytes, alpha + 0x20, Get32(bytes, evil + 0x20));
  Put32(bytes, alpha + 0x18, 1);
  Checksum(bytes);
  std::ofstream(hive_, std::ios::binary | std::ios::trunc) << bytes;

  // Every key below Services, depth first, as the scan walks them.
  std::vector<std::string> walked;
  std::function<void(HKEY, const std::string &)> walk =
      [&](HKEY key, const std::string &path) {
        WCHAR name[256];
        DWORD length = 256;
        for (DWORD i = 0; walked.size() < 100 &&
                          RegEnumKeyExW(key, i, name, &length, nullptr, nullptr,
                                        nullptr, nullptr) == ERROR_SUCCESS;
             i++, length = 256) {
          std::string below = path + "\\" + std::string(name, name + length);
          walked.push_back(below);
          HKEY child;
          if (RegOpenKeyExW(key, std::u16string(name, length).c_str(), 0,
                            KEY_READ, &child) == ERROR_SUCCESS) {
            walk(child, below);
            RegCloseKey(child);
          }
        }
      };
  std::string said = CaptureStderr([&] {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    walk(key, "");
    RegCloseKey(key);
  });
  // Read where it is first met, in the order of the walk.
  EXPECT_EQ(walked, (std::vector<std::string>{"\\Alpha", "\\Alpha\\Parameters",
                                              "\\EVIL", "\\Zeta"}))
      << said;
  EXPECT_NE(said.find("is a key that the hive names elsewhere too"),
            std::string::npos)
      << said;
}

TEST_F(HiveTest, DamagedHiveIsRefusedWhole) {
  const std::string good = ReadAll(hive_);
  const std::vector<std::string> damaged = {
      "regf" + std::string(100, 'x'),
      good.substr(0, good.size() - 4096 + 64), // truncated
  };
  for (const std::string &bytes : damaged) {
    std::ofstream(hive_, std::ios::binary | std::ios::trunc) << bytes;
    std::string message = CaptureStderr([] {
      HKEY key = HKEY_CLASSES_ROOT;
      EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &key),
                ERROR_BADDB);
      EXPECT_EQ(key, nullptr);
    });
    EXPECT_NE(message.find("is not a hive that can be read"), std::string::npos)
        << message;
    EXPECT_EQ(message.find('\n'), message.size() - 1) << "once: " << message;
    EXPECT_EQ(ReadAll(hive_), bytes);
  }
}

TEST_F(HiveTest, KeysAndValuesCreatedGoToTheHive) {
  HKEY services, key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(services, u"Back\\Parameters", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const BYTE dll[] = {'x', 0, 0, 0};
  EXPECT_EQ(RegSetValueExW(key, u"ServiceDll", 0, REG_EXPAND_SZ, dll, 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(services, u"back", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(key);
  RegCloseKey(services);
  const std::string after = Export("ControlSet002\\Services\\Back");
  EXPECT_NE(
      after.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\"
                 "Back\\Parameters]\n\"ServiceDll\"=hex(2):78,00,00,00\n"),
      std::string::npos)
      << after;
}

// Every key and value below a key as the registry calls give them, values
// in name order (a hive keeps them in another order than the export).
void DumpTree(HKEY key, const std::string &path, std::string &out) {
  DWORD subkeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr,
                             nullptr, &values, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  out += path + "\n";
  std::vector<std::string> lines;
  for (DWORD i = 0; i < values; i++) {
    WCHAR name[16384];
    DWORD length = 16384, type = 0, size = 0;
    ASSERT_EQ(
        RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &size),
        ERROR_SUCCESS);
    std::vector<BYTE> data(size + 1);
    length = 16384;
    ASSERT_EQ(RegEnumValueW(key, i, name, &length, nullptr, &type, data.data(),
                            &size),
              ERROR_SUCCESS);
    lines.push_back("  " + std::string(name, name + length) + " " +
                    std::to_string(type) + ":" + Hex(data.data(), size) + "\n");
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string &line : lines)
    out += line;
  for (DWORD i = 0; i < subkeys; i++) {
    WCHAR name[256];
    DWORD length = 256;
    ASSERT_EQ(RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr,
                            nullptr),
              ERROR_SUCCESS);
    HKEY child;
    ASSERT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, &child), ERROR_SUCCESS);
    DumpTree(child, path + "\\" + std::string(name, name + length), out);
    RegCloseKey(child);
  }
}

std::string DumpServices() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services",
                    0, KEY_READ, &key) != ERROR_SUCCESS)
    return "(no services branch)";
  std::string out;
  DumpTree(key, "Services", out);
  RegCloseKey(key);
  return out;
}

// A services branch as wine's "reg export" wrote it, read as an export and,
// merged by hivexregedit, as a hive: the same keys and values both ways; a
// deletion from the hive as hivex reads the file afterwards.
TEST_F(HiveTest, WineServicesBranchReadsAlikeFromExportAndHive) {
  const std::string exported = ReadAll(DREL_TEST_FIXTURES "/wine-services.reg");
  ASSERT_GT(exported.size(), 2u);
  fs::path store = dir_ / "services.reg";
  std::ofstream(store, std::ios::binary) << exported;
  setenv("DREL_REGISTRY", store.c_str(), 1);
  const std::string fromExport = DumpServices();
  ASSERT_NE(fromExport.find("Services\\BITS\n"), std::string::npos);

  // The same text in UTF-8 (what hivexregedit reads), under control set 1.
  std::string text;
  for (size_t i = 2; i + 1 < exported.size(); i += 2) {
    WCHAR unit =
        static_cast<WCHAR>(static_cast<unsigned char>(exported[i]) |
                           static_cast<unsigned char>(exported[i + 1]) << 8);
    char utf8[8];
    int length = WideCharToMultiByte(CP_UTF8, 0, &unit, 1, utf8, sizeof utf8,
                                     nullptr, nullptr);
    text.append(utf8, static_cast<size_t>(length));
  }
  const std::string from = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet";
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at))
    text.replace(at, from.size(), "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001");
  text.insert(text.find('\n') + 1,
              "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\r\n\"Current\"=dword:"
              "00000001\r\n"
              "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001]\r\n");
  fs::path wine = dir_ / "WINE";
  std::ofstream(wine, std::ios::binary) << MinimalHive();
  std::ofstream(dir_ / "wine.reg", std::ios::binary) << text;
  int status = 0;
  RunCommand("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
                 wine.string() + "' '" + (dir_ / "wine.reg").string() + "'",
             &status);
  ASSERT_EQ(status, 0);
  setenv("DREL_REGISTRY", wine.c_str(), 1);
  EXPECT_EQ(DumpServices(), fromExport);

  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(services, u"bits"), ERROR_SUCCESS);
  RegCloseKey(services);
  hive_ = wine;
  const std::string after = Export("ControlSet001\\Services");
  EXPECT_EQ(after.find("\\BITS]"), std::string::npos);
  size_t keys = 0;
  for (size_t at = after.find("\n["); at != std::string::npos;
       at = after.find("\n[", at + 1))
    keys++;
  size_t before = 0;
  for (size_t at = fromExport.find('\n'); at != std::string::npos;
       at = fromExport.find('\n', at + 1))
    before +=
        fromExport.compare(at + 1, 2, "  ") != 0 && at + 1 < fromExport.size();
  EXPECT_EQ(keys + 1, before) << after; // BITS had no subkeys
}

} // namespace

// CurrentControlSet and the ControlSet00N that it stands for are one set:
// a change made through either, while both are open and read, is seen
// through the other at once.
TEST_F(HiveTest, BothNamesOfTheCurrentSetStayInStep) {
  const struct {
    const char *through, *other;
  } cases[] = {{"System\\CurrentControlSet\\Services",
                "System\\ControlSet002\\Services"},
               {"System\\ControlSet002\\Services",
                "System\\CurrentControlSet\\Services"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.through);
    if (&c != cases) { // a fresh hive for each
      TearDown();
      SetUp();
    }
    HKEY through, other;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(c.through).c_str(), 0,
                            KEY_ALL_ACCESS, &through),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(c.other).c_str(), 0,
                            KEY_READ, &other),
              ERROR_SUCCESS);
    std::string dumped;
    DumpTree(other, "Services", dumped); // every key of the other view read

    HKEY key, alpha;
    ASSERT_EQ(RegCreateKeyExW(through, u"New", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(through, u"Alpha", 0, KEY_ALL_ACCESS, &alpha),
              ERROR_SUCCESS);
    const BYTE start[] = {3, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(alpha, u"Start", 0, REG_DWORD, start, 4),
              ERROR_SUCCESS);
    const BYTE type[] = {0x20, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(alpha, u"TYPE", 0, REG_DWORD, type, 4),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(alpha, u"BIN"), ERROR_SUCCESS);
    RegCloseKey(alpha);
    EXPECT_EQ(RegDeleteTreeW(through, u"EVIL\\Parameters"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(through, u"Zeta"), ERROR_SUCCESS);

    std::string seen, expected;
    DumpTree(other, "Services", seen);
    DumpTree(through, "Services", expected);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(seen, "Services\n"
                    "Services\\Alpha\n"
                    "  ImagePath 2:43003a005c0061000000\n"
                    "  Start 4:03000000\n"
                    "  Type 4:20000000\n"
                    "Services\\EVIL\n"
                    "  Type 4:01000000\n"
                    "Services\\New\n");
    RegCloseKey(other);
    RegCloseKey(through);
  }
}

// A hive may hold a value of any 32-bit type, beyond the types that libhivex
// names: it is read, listed and written back with its type as it is.
TEST_F(HiveTest, ValueOfAnyTypeIsReadAndWrittenAsItIs) {
  fs::copy_file(DREL_TEST_FIXTURES "/hive-value-type-ffff0012.hive", hive_,
                fs::copy_options::overwrite_existing);
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  std::string dumped;
  DumpTree(services, "Services", dumped);
  EXPECT_NE(dumped.find(" " + std::to_string(0xFFFF0012u) + ":"),
            std::string::npos)
      << dumped;
  const BYTE data[] = {1, 2};
  EXPECT_EQ(RegSetValueExW(services, u"Odd", 0, 0x80000010u, data, 2),
            ERROR_SUCCESS);
  RegCloseKey(services);
  EXPECT_NE(
      Export("ControlSet001\\Services").find("\"Odd\"=hex(80000010):01,02"),
      std::string::npos)
      << Export("ControlSet001\\Services");
}

#endif
