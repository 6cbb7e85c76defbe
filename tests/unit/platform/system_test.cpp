// Unit tests for the system calls: the process token and its privileges.
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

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

} // namespace
