// Unit tests for registry keys reached by a counted name: a NUL inside a
// key's name is part of it, on the POSIX store and on Windows alike.
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

const WString Nul(1, WCHAR(0));

std::string ReadWhich(HKEY key) {
  WCHAR text[32] = {};
  DWORD size = sizeof text - sizeof(WCHAR);
  if (RegQueryValueExW(key, TEXT("Which"), nullptr, nullptr,
                       reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS)
    return "";
  return Narrow(text);
}

#ifdef _WIN32
extern "C" NTSTATUS NTAPI NtCreateKey(PHANDLE key, ACCESS_MASK access,
                                      POBJECT_ATTRIBUTES attributes,
                                      ULONG titleIndex,
                                      PUNICODE_STRING className, ULONG options,
                                      PULONG disposition);
extern "C" NTSTATUS NTAPI NtDeleteKey(HANDLE key);

const WCHAR TestRoot[] = TEXT("Software\\drel-counted-names-test");

// The keys of the test, made under the user's branch: a key with a NUL in
// its name takes the native call, as the malware makes it.
class CountedNamesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TestRoot, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &parent_, nullptr),
              ERROR_SUCCESS);
    HKEY beep = nullptr;
    ASSERT_EQ(RegCreateKeyExW(parent_, TEXT("Beep"), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &beep, nullptr),
              ERROR_SUCCESS);
    SetWhich(beep, TEXT("beep"));
    RegCloseKey(beep);
    WString name = TEXT("Beep") + Nul + TEXT("evil");
    UNICODE_STRING objectName;
    objectName.Buffer = &name[0];
    objectName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE,
                               reinterpret_cast<HANDLE>(parent_), nullptr);
    ASSERT_GE(NtCreateKey(&hidden_, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0,
                          nullptr),
              0);
    SetWhich(reinterpret_cast<HKEY>(hidden_), TEXT("evil"));
  }
  void TearDown() override {
    if (hidden_ != nullptr) {
      NtDeleteKey(hidden_);
      RegCloseKey(reinterpret_cast<HKEY>(hidden_));
    }
    if (parent_ != nullptr)
      RegCloseKey(parent_);
    RegDeleteTreeW(HKEY_CURRENT_USER, TestRoot);
    RegDeleteKeyW(HKEY_CURRENT_USER, TestRoot);
  }
  static void SetWhich(HKEY key, const WCHAR *which) {
    WString text(which);
    RegSetValueExW(key, TEXT("Which"), 0, REG_SZ,
                   reinterpret_cast<const BYTE *>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
  HKEY Parent() { return parent_; }
  HKEY parent_ = nullptr;
  HANDLE hidden_ = nullptr;
};
#else
// A store with the two keys, the NUL written into the export as the
// malware's key would be exported.
class CountedNamesTest : public ScratchDirectoryTest {
protected:
  void SetUp() override {
    ScratchDirectoryTest::SetUp();
    std::string store = (dir_ / "services.reg").string();
    static const char text[] =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Test\\Beep]\n"
        "\"Which\"=\"beep\"\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Test\\Beep\0evil]\n"
        "\"Which\"=\"evil\"\n";
    std::ofstream(store, std::ios::binary)
        << std::string(text, sizeof text - 1);
    setenv("DREL_REGISTRY", store.c_str(), 1);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\Test"), 0,
                            KEY_READ, &parent_),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (parent_ != nullptr)
      RegCloseKey(parent_);
    unsetenv("DREL_REGISTRY");
    ScratchDirectoryTest::TearDown();
  }
  HKEY Parent() { return parent_; }
  HKEY parent_ = nullptr;
};
#endif

// The enumerated name, counted, opens that key and no other; the name cut at
// its NUL is the other service. Names no key can have are refused, never
// read as a path back to the parent.
TEST_F(CountedNamesTest, EnumeratedNameOpensThatKeyAlone) {
  std::vector<WString> names;
  for (DWORD index = 0;; index++) {
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(Parent(), index, name, &length, nullptr, nullptr, nullptr,
                      nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(name, length);
  }
  ASSERT_EQ(names.size(), 2u);
  for (const WString &name : names) {
    SCOPED_TRACE(Narrow(name));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenSubkeyByCountedName(Parent(), name, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(ReadWhich(key),
              name.find(WCHAR(0)) == WString::npos ? "beep" : "evil");
    RegCloseKey(key);
  }
  for (const WString &name :
       {WString(), WString(TEXT("\\")), WString(TEXT("Beep\\..")),
        WString(TEXT("\\Beep"))}) {
    SCOPED_TRACE(Narrow(name));
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenSubkeyByCountedName(Parent(), name, KEY_READ, &key),
              ERROR_INVALID_NAME);
    EXPECT_EQ(key, nullptr);
  }
  HKEY key = nullptr;
  EXPECT_EQ(
      RegOpenSubkeyByCountedName(Parent(), TEXT("Beep") + Nul, KEY_READ, &key),
      ERROR_FILE_NOT_FOUND);
}

} // namespace
