// Shared helpers of the unit tests.
#include "test_util.h"

#include "report/report.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <system_error>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace fs = std::filesystem;

namespace {
// libyara is set up once for the whole test program, as the run does it.
class YaraEnvironment : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(yr_initialize(), ERROR_SUCCESS); }
  void TearDown() override { yr_finalize(); }
};
const auto *const Yara =
    ::testing::AddGlobalTestEnvironment(new YaraEnvironment);
} // namespace

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string TempPath(const std::string &name) {
  static int counter = 0;
  const char *base = std::getenv("TMPDIR");
  std::ostringstream path;
  path << (base ? base : "/tmp") << "/drel-unit-" << getpid() << "-"
       << counter++ << "-" << name;
  return path.str();
}

// Runs the action with the stream (its descriptor fd) sent to a file and
// returns what it wrote there.
static std::string CaptureStream(FILE *stream, int fd, const char *name,
                                 const std::function<void()> &action) {
  std::string path = TempPath(name);
  fflush(stream);
  int saved = dup(fd);
  FILE *capture = std::fopen(path.c_str(), "wb");
  dup2(fileno(capture), fd);
  action();
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  std::fclose(capture);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  std::remove(path.c_str());
  return text.str();
}

std::string CaptureStdout(const std::function<void()> &action) {
  return CaptureStream(stdout, 1, "stdout", action);
}

std::string CaptureStderr(const std::function<void()> &action) {
  return CaptureStream(stderr, 2, "stderr", action);
}

#ifndef _WIN32
void WithFileSizeLimit(unsigned long long limit,
                       const std::function<void()> &action) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  action();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
}
#endif

void ResetReport() {
  ReportEmitter.~Emitter();
  new (&ReportEmitter) YAML::Emitter();
}

ScopedRuleSet::ScopedRuleSet(const std::string &ruleText,
                             YR_CALLBACK_FUNC callback) {
  std::string path = TempPath("rules.yar");
  {
    std::ofstream out(path, std::ios::binary);
    out << ruleText;
  }
  result_ = LoadRuleSet(path.c_str(), ruleSet_, callback);
  std::remove(path.c_str());
}

ScopedRuleSet::~ScopedRuleSet() {
  if (ruleSet_.compiler != nullptr)
    yr_compiler_destroy(ruleSet_.compiler);
  if (ruleSet_.scanner != nullptr)
    yr_scanner_destroy(ruleSet_.scanner);
  if (ruleSet_.rules != nullptr)
    yr_rules_destroy(ruleSet_.rules);
}

bool ScopedRuleSet::Scan(const std::string &data, std::string *console) {
  EXPECT_NE(ruleSet_.scanner, nullptr) << "rule set did not load";
  if (ruleSet_.scanner == nullptr)
    return false;
  std::string text = CaptureStdout([&] {
    MatchFlag = false;
    yr_scanner_scan_mem(ruleSet_.scanner,
                        reinterpret_cast<const uint8_t *>(data.data()),
                        data.size());
  });
  if (console != nullptr)
    *console = text;
  return MatchFlag;
}

WString Wide(const std::string &utf8) {
  if (utf8.empty())
    return WString();
  int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                   static_cast<int>(utf8.size()), nullptr, 0);
  WString out(static_cast<size_t>(needed), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                      &out[0], needed);
  return out;
}

std::string Narrow(const WString &text) {
  if (text.empty())
    return std::string();
  int count = static_cast<int>(text.size());
  int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), count, nullptr, 0,
                                   nullptr, nullptr);
  if (needed <= 0)
    return std::string();
  std::string bytes(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), count, &bytes[0], needed,
                      nullptr, nullptr);
  return bytes;
}

std::string Narrow(const WCHAR *text) {
  return text == nullptr ? std::string() : Narrow(WString(text));
}

std::string ReadWholeFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void WriteWholeFile(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void ScratchDirectoryTest::SetUp() {
  static std::atomic<int> serial{0};
  saved_ = fs::current_path();
  dir_ = fs::temp_directory_path() /
         ("drel-unit-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(serial++));
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  ASSERT_TRUE(fs::create_directory(dir_));
}

void ScratchDirectoryTest::TearDown() {
  std::error_code ignored;
  fs::current_path(saved_, ignored);
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const auto &entry : fs::recursive_directory_iterator(dir_, ignored))
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add,
                    ignored);
  fs::remove_all(dir_, ignored);
}

WString ScratchDirectoryTest::PathOf(const std::string &name) const {
  return Wide((dir_ / name).u8string());
}
