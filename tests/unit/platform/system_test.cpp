// Unit tests for the system calls: the process token and its privileges,
// and the owners of files.
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

TEST(Privileges, EnablingSucceedsWithoutThePrivilege) {
  HANDLE token = nullptr;
  ASSERT_TRUE(
      OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  ASSERT_NE(token, nullptr);

  LUID luid = {};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, TEXT("SeDebugPrivilege"), &luid));
  EXPECT_EQ(luid.LowPart, 20u) << "SE_DEBUG_PRIVILEGE";
  EXPECT_EQ(luid.HighPart, 0);

  TOKEN_PRIVILEGES privileges;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  SetLastError(ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges,
                                    sizeof privileges, nullptr, nullptr));
  DWORD error = GetLastError();
#ifdef _WIN32
  EXPECT_TRUE(error == ERROR_SUCCESS || error == ERROR_NOT_ALL_ASSIGNED)
      << error;
#else
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED))
      << "a token here holds no privilege";
#endif

  SetLastError(ERROR_SUCCESS);
  LUID unknown = {};
  EXPECT_FALSE(
      LookupPrivilegeValueW(nullptr, TEXT("SeNoSuchPrivilege"), &unknown));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));

  EXPECT_TRUE(CloseHandle(token));
}

// The owner of an open file as GetSecurityInfo gives it and
// LookupAccountSidW names it: name and domain, or the error.
struct Owner {
  bool named = false;
  DWORD error = 0;
  std::string name, domain;
};

Owner OwnerOf(HANDLE file) {
  Owner owner;
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  owner.error =
      GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid,
                      nullptr, nullptr, nullptr, &descriptor);
  if (owner.error != ERROR_SUCCESS)
    return owner;
  EXPECT_NE(sid, nullptr);
  WCHAR name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  owner.named = LookupAccountSidW(nullptr, sid, name, &nameSize, domain,
                                  &domainSize, &use) != FALSE;
  owner.error = owner.named ? 0 : GetLastError();
  if (owner.named) {
    owner.name = Narrow(WString(name, nameSize));
    owner.domain = Narrow(WString(domain, domainSize));
  }
  LocalFree(descriptor);
  return owner;
}

class OwnersTest : public ScratchDirectoryTest {
protected:
  HANDLE Open(const std::string &name) {
    return CreateFileW(PathOf(name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  }
};

// A file just made has an owner with a name, whoever runs the test; a handle
// that is no file has none.
TEST_F(OwnersTest, AFileHasANamedOwnerAndABadHandleNone) {
  WriteWholeFile(dir_ / "mine.bin", "mine");
  HANDLE file = Open("mine.bin");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  Owner owner = OwnerOf(file);
  EXPECT_TRUE(owner.named) << "error " << owner.error;
  EXPECT_FALSE(owner.name.empty());
  EXPECT_TRUE(CloseHandle(file));

  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetSecurityInfo(nullptr, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &sid, nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

#ifndef _WIN32
// Owners as root gives them: a user with a name, one without (named by its
// digits, so a rule can compare it), root; none has a domain. A name that
// does not fit is refused with the sizes needed.
TEST_F(OwnersTest, EachUidIsNamedAndAUidWithoutANameByItsDigits) {
  if (geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user takes root";
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "this system has no user nobody";
  const uid_t nobodyUid = nobody->pw_uid;
  const uid_t unnamed = 4242424;
  ASSERT_EQ(getpwuid(unnamed), nullptr) << "uid 4242424 has a name here";
  struct Case {
    const char *file;
    uid_t uid;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"nobody.bin", nobodyUid, "nobody"},
      {"unnamed.bin", unnamed, "4242424"},
      {"root.bin", 0, "root"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.file);
    WriteWholeFile(dir_ / row.file, row.file);
    ASSERT_EQ(chown((dir_ / row.file).c_str(), row.uid, 0), 0);
    HANDLE file = Open(row.file);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    Owner owner = OwnerOf(file);
    EXPECT_TRUE(owner.named) << "error " << owner.error;
    EXPECT_EQ(owner.name, row.name);
    EXPECT_EQ(owner.domain, "");
    EXPECT_TRUE(CloseHandle(file));
  }

  // Alternating owners: each lookup names the uid it is given.
  HANDLE first = Open("nobody.bin"), second = Open("unnamed.bin");
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(OwnerOf(first).name, "nobody");
    EXPECT_EQ(OwnerOf(second).name, "4242424");
  }
  CloseHandle(second);

  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(first, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &sid, nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Room for "nobody" and its terminator, but only six units offered.
  WCHAR name[7], domain[4];
  DWORD nameSize = 6, domainSize = 4;
  SID_NAME_USE use;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &nameSize, domain,
                                 &domainSize, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(nameSize, 7u) << "\"nobody\" and its terminator";
  EXPECT_EQ(domainSize, 1u);
  nameSize = 7;
  EXPECT_TRUE(LookupAccountSidW(nullptr, sid, name, &nameSize, domain,
                                &domainSize, &use));
  EXPECT_EQ(Narrow(WString(name, nameSize)), "nobody");
  LocalFree(descriptor);
  CloseHandle(first);
}
#endif

} // namespace
