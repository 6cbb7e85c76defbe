// Unit tests for the hive store of the POSIX layer: hives made from
// registry text with hivexregedit, read through the registry calls, and
// every change checked with hivexregedit's own export, never with drel's.
#ifndef _WIN32

#include "platform/platform.h"
#include "test_util.h"
#include "hive_fixture.h"

#include <gtest/gtest.h>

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
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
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

std::string CaptureStderr(const std::function<void()> &action) {
  char name[] = "/tmp/drel-stderr-XXXXXX";
  int file = mkstemp(name);
  fflush(stderr);
  int saved = dup(2);
  dup2(file, 2);
  action();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::string text = ReadAll(name);
  unlink(name);
  return text;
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
    dir_ = fs::temp_directory_path() /
           ("drel-hive-" + std::to_string(getpid()) + "-" +
            std::to_string(serial++));
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ASSERT_TRUE(fs::create_directory(dir_));
    hive_ = dir_ / "SYSTEM";
    std::ofstream(hive_, std::ios::binary) << MinimalHive();
    std::ofstream(dir_ / "fixture.reg", std::ios::binary) << Fixture;
    int status = 0;
    RunCommand("hivexregedit --merge --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
            hive_.string() + "' '" + (dir_ / "fixture.reg").string() + "'",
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
    return RunCommand("hivexregedit --export --prefix 'HKEY_LOCAL_MACHINE\\SYSTEM' '" +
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
                          u"System\\ControlSet001\\Services\\Evil", 0,
                          KEY_READ, &set),
            ERROR_SUCCESS);
  RegCloseKey(set);
}

TEST_F(HiveTest, DeletionIsWrittenToTheHiveWhole) {
  const std::string before001 = Export("ControlSet001");
  HKEY services, parameters;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(Services).c_str(), 0,
                          KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(services, u"evil\\parameters", 0, KEY_READ,
                          &parameters),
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
            1);
  int status = 0;
  RunCommand("hivexget '" + hive_.string() + "' 'ControlSet002\\Services\\EVIL'",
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
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LSTATUS status = RegDeleteTreeW(services, u"EVIL");
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
  EXPECT_NE(status, ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(hive_), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
            1);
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
    EXPECT_NE(message.find(row.message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), message.size() - 1) << "once: " << message;
    EXPECT_EQ(ReadAll(hive_), bytes);
    SetImmutable(dir_, false);
  }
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
  EXPECT_NE(after.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\"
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
    ASSERT_EQ(RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr,
                            &size),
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
    WCHAR unit = static_cast<WCHAR>(static_cast<unsigned char>(exported[i]) |
                                    static_cast<unsigned char>(exported[i + 1]) << 8);
    char utf8[8];
    int length = WideCharToMultiByte(CP_UTF8, 0, &unit, 1, utf8, sizeof utf8,
                                     nullptr, nullptr);
    text.append(utf8, static_cast<size_t>(length));
  }
  const std::string from = "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001");
  text.insert(text.find('\n') + 1,
              "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\r\n\"Current\"=dword:00000001\r\n"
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
    before += fromExport.compare(at + 1, 2, "  ") != 0 && at + 1 < fromExport.size();
  EXPECT_EQ(keys + 1, before) << after; // BITS had no subkeys
}

} // namespace

// CurrentControlSet and the ControlSet00N that it stands for are one set:
// a change made through either, while both are open and read, is seen
// through the other at once.
TEST_F(HiveTest, BothNamesOfTheCurrentSetStayInStep) {
  const struct {
    const char *through, *other;
  } cases[] = {{"System\\CurrentControlSet\\Services", "System\\ControlSet002\\Services"},
               {"System\\ControlSet002\\Services", "System\\CurrentControlSet\\Services"}};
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
  EXPECT_NE(Export("ControlSet001\\Services").find("\"Odd\"=hex(80000010):01,02"),
            std::string::npos)
      << Export("ControlSet001\\Services");
}

#endif
