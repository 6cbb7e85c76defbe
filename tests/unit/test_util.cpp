// Shared helpers of the unit tests.
#include "test_util.h"

#include "report/report.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <new>
#include <sstream>
#include <unistd.h>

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
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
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

std::string CaptureStdout(const std::function<void()> &action) {
  std::string path = TempPath("stdout");
  fflush(stdout);
  int saved = dup(1);
  FILE *capture = std::fopen(path.c_str(), "wb");
  dup2(fileno(capture), 1);
  action();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(capture);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  std::remove(path.c_str());
  return text.str();
}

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
