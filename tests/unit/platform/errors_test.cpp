// Unit tests for the layer's errors: the English system texts that
// FormatMessageW gives, and the codes that errno values become.
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include "platform/posix/internal.h"

#include <cerrno>
#endif

namespace {

// Language id passed to the English-text lookups; the unknown-code test passes 0 instead.
const DWORD EnglishUs = 1033;

// The system text of a code through a caller's buffer; empty on failure.
WString SystemText(DWORD code) {
  // nSize is counted in WCHARs, hence the division. FormatMessageW returns the character count
  // without the terminator, or 0 on failure, so a failure gives an empty string.
  WCHAR buffer[512];
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      EnglishUs, buffer, sizeof buffer / sizeof buffer[0], nullptr);
  return WString(buffer, length);
}

// The expected text without its line ending, which the test appends as "\r\n".
struct TextCase {
  DWORD code;
  const char *text;
};

TEST(FormatMessage, SystemTextsAreWindowsEnglish) {
  // Wine's texts differ from the expected strings, so the comparison would fail for reasons other
  // than this layer.
  if (UnderWine())
    GTEST_SKIP() << "wine words its system messages differently from Windows";
  // The first two codes are checked on every build; the rest only on the POSIX build.
  const std::vector<TextCase> cases = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
#ifndef _WIN32
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_FILE_EXISTS, "The file exists."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_INSUFFICIENT_BUFFER,
       "The data area passed to a system call is too small."},
      {ERROR_ALREADY_EXISTS,
       "Cannot create a file when that file already exists."},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because "
                                "it is being used by another process."},
      {ERROR_MORE_DATA, "More data is available."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_NO_MORE_FILES, "There are no more files."},
      {ERROR_NOT_ALL_ASSIGNED,
       "Not all privileges or groups referenced are assigned to the caller."},
      {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
#endif
  };
  for (const TextCase &row : cases) {
    SCOPED_TRACE("code " + std::to_string(row.code));
    // Each system text ends in CRLF, so the expected length counts those two characters too.
    const std::string want = std::string(row.text) + "\r\n";

    WCHAR buffer[512];
    // A known last error beforehand, so the code printed when the length check fails is either set
    // by this call or this marker.
    SetLastError(ERROR_INVALID_FUNCTION);
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        row.code, EnglishUs, buffer, sizeof buffer / sizeof buffer[0], nullptr);
    ASSERT_EQ(length, want.size()) << "last error " << GetLastError();
    EXPECT_EQ(Narrow(WString(buffer, length)), want) << "caller's buffer";
    // The terminator must follow the text directly, so callers may use the buffer as a C string.
    EXPECT_EQ(buffer[length], WCHAR(0)) << "terminator";

    LPWSTR allocated = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to a buffer it allocates
    // into lpBuffer, hence passing &allocated cast to LPWSTR; nSize 0 asks for no minimum size.
    length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
                                FORMAT_MESSAGE_IGNORE_INSERTS |
                                FORMAT_MESSAGE_ALLOCATE_BUFFER,
                            nullptr, row.code, EnglishUs,
                            reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(length, want.size());
    EXPECT_EQ(Narrow(WString(allocated, length)), want) << "allocated";
    EXPECT_EQ(allocated[length], WCHAR(0)) << "terminator";
    // LocalFree returns NULL when it frees the block, so this also checks the buffer came from the
    // local heap.
    EXPECT_EQ(LocalFree(allocated), nullptr);
  }
}

TEST(FormatMessage, BufferMustHoldTextAndTerminator) {
  const WString text = SystemText(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(text.empty());

  WCHAR buffer[512];
  SetLastError(ERROR_SUCCESS);
  // A 5-character buffer cannot hold the text, so the call returns 0 and sets
  // ERROR_INSUFFICIENT_BUFFER rather than truncating.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                           ERROR_ACCESS_DENIED, EnglishUs, buffer, 5, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Text length plus one for the terminator is the smallest size that succeeds: "Access is
  // denied.\r\n" is 19 characters, so exact is 20.
  DWORD exact = static_cast<DWORD>(text.size() + 1);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                           ERROR_ACCESS_DENIED, EnglishUs, buffer, exact,
                           nullptr),
            text.size());
  EXPECT_EQ(WString(buffer), text);
}

TEST(FormatMessage, UnknownCodeHasNoText) {
  const DWORD unknown = 0x2000ABCD; // customer bit set: never a system code
  WCHAR buffer[64];
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, unknown, 0, buffer, 64, nullptr),
      0u);
  // A code with no system text fails with ERROR_MR_MID_NOT_FOUND in the caller's-buffer mode.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

  LPWSTR allocated = nullptr;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, unknown, 0,
                           reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
            0u);
  // The allocating mode fails the same way and must leave the out pointer null, so nothing needs
  // freeing.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  EXPECT_EQ(allocated, nullptr);
}

#ifndef _WIN32

// Whatever errno a call fails with, the code it leaves behind has a text, so
// the error line on the console is never empty.
TEST(FormatMessage, EveryCodeFromErrnoHasText) {
  // The list holds 0 and errnos with no code of their own in the next test; each must still map to
  // a code that has text.
  const std::vector<int> errnos = {
      0,       ENOENT,    ENOTDIR,      EACCES, EPERM,  EROFS,
      EISDIR,  EEXIST,    ENOTEMPTY,    ENOSPC, EDQUOT, EMFILE,
      ENFILE,  ENOMEM,    ENAMETOOLONG, EBADF,  EINVAL, EBUSY,
      ETXTBSY, EPIPE,     ELOOP,        ESRCH,  EFAULT, EIO,
      EINTR,   EAGAIN,    EXDEV,        ENXIO,  ENODEV, EFBIG,
      ESPIPE,  EOVERFLOW, ENOSYS,       4095};
  for (int error : errnos) {
    DWORD code = ErrorFromErrno(error);
    SCOPED_TRACE("errno " + std::to_string(error) + " -> code " +
                 std::to_string(code));
    std::string text = Narrow(SystemText(code));
    // More than the two CRLF characters, so some words precede the line ending.
    ASSERT_GT(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

// The file errors that the console reports most keep their Windows meaning.
TEST(FormatMessage, ErrnoMapsToWindowsCodes) {
  // Several errnos share one code: EACCES, EPERM and EISDIR all become ERROR_ACCESS_DENIED.
  const std::vector<std::pair<int, DWORD>> cases = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ENOSPC, ERROR_DISK_FULL},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE("errno " + std::to_string(row.first));
    EXPECT_EQ(ErrorFromErrno(row.first), row.second);
  }
}

#endif

} // namespace
