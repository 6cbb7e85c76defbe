// Unit tests for file handles, fopen_s, the working directory and the
// privilege calls, each file test in a temporary directory of its own.
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

HANDLE Open(const WString &path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

class FilesTest : public ScratchDirectoryTest {};

TEST_F(FilesTest, WrittenBytesReadBack) {
  const std::string bytes = std::string("MZ\x90\0\x03\0\xFF\xFE", 8) + "rule";
  HANDLE file =
      Open(PathOf("out.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                        &written, nullptr));
  EXPECT_EQ(written, bytes.size());
  EXPECT_TRUE(FlushFileBuffers(file)) << "last error " << GetLastError();
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWholeFile(dir_ / "out.bin"), bytes);

  file = Open(PathOf("out.bin"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  char buffer[64];
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), bytes);
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 0u) << "end of file";
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FilesTest, CreateAlwaysReplacesOldContent) {
  WriteWholeFile(dir_ / "report.log", "an older and longer report\n");
  HANDLE file =
      Open(PathOf("report.log"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "new\n", 4, &written, nullptr));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWholeFile(dir_ / "report.log"), "new\n");
}

// CREATE_ALWAYS and OPEN_ALWAYS succeed either way and tell the caller
// through the last error whether the file was already there.
TEST_F(FilesTest, AlwaysDispositionsReportAnExistingFile) {
  for (DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(OPEN_ALWAYS)}) {
    SCOPED_TRACE("disposition " + std::to_string(disposition));
    std::string name = "always" + std::to_string(disposition) + ".txt";

    SetLastError(ERROR_INVALID_FUNCTION);
    HANDLE file = Open(PathOf(name), GENERIC_WRITE, disposition);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "new file";
    EXPECT_TRUE(CloseHandle(file));

    SetLastError(ERROR_INVALID_FUNCTION);
    file = Open(PathOf(name), GENERIC_WRITE, disposition);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS))
        << "existing file";
    EXPECT_TRUE(CloseHandle(file));
  }
}

TEST_F(FilesTest, OpenFailuresGiveWindowsCodes) {
  WriteWholeFile(dir_ / "existing.txt", "keep me");
  ASSERT_TRUE(fs::create_directory(dir_ / "folder"));
  struct OpenCase {
    const char *what;
    const char *name;
    DWORD access;
    DWORD disposition;
    DWORD error;
  };
  const std::vector<OpenCase> cases = {
      {"CREATE_NEW on an existing file", "existing.txt", GENERIC_WRITE,
       CREATE_NEW, ERROR_FILE_EXISTS},
      {"OPEN_EXISTING on a missing file", "missing.txt", GENERIC_READ,
       OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"TRUNCATE_EXISTING on a missing file", "missing.txt", GENERIC_WRITE,
       TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
      {"a folder opened for writing", "folder", GENERIC_WRITE, OPEN_EXISTING,
       ERROR_ACCESS_DENIED},
      {"a folder opened for reading and writing", "folder",
       GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"a folder given to CREATE_ALWAYS", "folder", GENERIC_WRITE,
       CREATE_ALWAYS, ERROR_ACCESS_DENIED},
  };
  for (const OpenCase &row : cases) {
    SCOPED_TRACE(row.what);
    SetLastError(ERROR_SUCCESS);
    HANDLE file = Open(PathOf(row.name), row.access, row.disposition);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE)
      CloseHandle(file);
    EXPECT_EQ(GetLastError(), row.error);
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "existing.txt"), "keep me");
  EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

// Whatever the disposition, a path through a folder that does not exist is
// a missing path, not a missing file.
TEST_F(FilesTest, MissingFolderIsPathNotFound) {
  for (DWORD disposition :
       {DWORD(OPEN_EXISTING), DWORD(TRUNCATE_EXISTING), DWORD(OPEN_ALWAYS),
        DWORD(CREATE_ALWAYS), DWORD(CREATE_NEW)}) {
    SCOPED_TRACE("disposition " + std::to_string(disposition));
    SetLastError(ERROR_SUCCESS);
    HANDLE file = Open(PathOf("no-such-folder/file.txt"),
                       GENERIC_READ | GENERIC_WRITE, disposition);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE)
      CloseHandle(file);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  }

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetFileAttributesW(PathOf("no-such-folder/file.txt").c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND))
      << "GetFileAttributesW";
}

// Every spelling of a path that Win32 accepts reaches the same file.
TEST_F(FilesTest, PathSpellingsReachTheSameFile) {
  ASSERT_TRUE(fs::create_directory(dir_ / "sub"));
  WriteWholeFile(dir_ / "sub" / "target.txt", "found");

  WString native = Wide((dir_ / "sub" / "target.txt").u8string());
  WString backslashed = native;
  for (WCHAR &c : backslashed) {
    if (c == WCHAR('/'))
      c = WCHAR('\\');
  }
  std::vector<std::pair<const char *, WString>> spellings = {
      {"as built", native},
      {"backslashes", backslashed},
      {"\\\\?\\ and backslashes", TEXT("\\\\?\\") + backslashed},
#ifndef _WIN32
      // As the report path is built: the prefix before a POSIX path.
      {"\\\\?\\ and slashes", TEXT("\\\\?\\") + native},
#endif
  };
  for (const auto &spelling : spellings) {
    SCOPED_TRACE(spelling.first);
    HANDLE file = Open(spelling.second, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
    char buffer[16];
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "found");
    EXPECT_TRUE(CloseHandle(file));
  }
}

// A handle does only what it was opened for.
TEST_F(FilesTest, AccessNotAskedForIsDenied) {
  WriteWholeFile(dir_ / "data.bin", "data");
  char buffer[8];
  DWORD count = 0;

  HANDLE reader = Open(PathOf("data.bin"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED))
      << "WriteFile on a read-only handle";
  EXPECT_TRUE(CloseHandle(reader));

  HANDLE writer = Open(PathOf("data.bin"), GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(ReadFile(writer, buffer, sizeof buffer, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED))
      << "ReadFile on a write-only handle";
  EXPECT_TRUE(CloseHandle(writer));
  EXPECT_EQ(ReadWholeFile(dir_ / "data.bin"), "data");
}

TEST_F(FilesTest, InvalidHandlesAreRefused) {
  DWORD written = 7;
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SCOPED_TRACE(bad == nullptr ? "null" : "INVALID_HANDLE_VALUE");
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(WriteFile(bad, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(written, 0u);
  }

  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A handle of another kind is no file.
  HANDLE token = nullptr;
  ASSERT_TRUE(
      OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(WriteFile(token, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(token));
}

TEST_F(FilesTest, FopenSOpensAndReportsErrno) {
  WriteWholeFile(dir_ / "config.yml", "key: value\n");
  ASSERT_TRUE(fs::create_directory(dir_ / "folder"));

  FILE *file = nullptr;
  ASSERT_EQ(fopen_s(&file, (dir_ / "config.yml").string().c_str(), "rb"), 0);
  ASSERT_NE(file, nullptr);
  char line[32] = {};
  EXPECT_NE(std::fgets(line, sizeof line, file), nullptr);
  EXPECT_STREQ(line, "key: value\n");
  std::fclose(file);

  struct ErrnoCase {
    const char *what;
    const char *name;
    const char *mode;
    errno_t error;
  };
  const std::vector<ErrnoCase> cases = {
      {"missing file", "missing.yml", "r", ENOENT},
      {"missing folder, reading", "no-such-folder/x.yml", "r", ENOENT},
      {"missing folder, writing", "no-such-folder/x.yml", "w", ENOENT},
      {"a folder", "folder", "r", EACCES},
  };
  for (const ErrnoCase &row : cases) {
    SCOPED_TRACE(row.what);
    FILE *stream = reinterpret_cast<FILE *>(&file); // any non-null value
    EXPECT_EQ(fopen_s(&stream, (dir_ / row.name).string().c_str(), row.mode),
              row.error);
    EXPECT_EQ(stream, nullptr);
    if (stream != nullptr && stream != reinterpret_cast<FILE *>(&file))
      std::fclose(stream);
  }
}

// Returns what GetCurrentDirectoryW gives after checking both of its sizing
// answers: too small gives the size with the terminator, large enough gives
// the length without it.
WString CurrentDirectory() {
  DWORD needed = GetCurrentDirectoryW(0, nullptr);
  EXPECT_GT(needed, 1u);
  if (needed <= 1)
    return WString();
  std::vector<WCHAR> buffer(needed + 8, WCHAR('#'));
  EXPECT_EQ(GetCurrentDirectoryW(needed - 1, buffer.data()), needed)
      << "one unit short";
  DWORD length = GetCurrentDirectoryW(needed, buffer.data());
  EXPECT_EQ(length, needed - 1) << "exact size";
  if (length != needed - 1)
    return WString();
  EXPECT_EQ(buffer[length], WCHAR(0)) << "terminator";
  EXPECT_EQ(
      GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()),
      length)
      << "larger buffer";
  return WString(buffer.data(), length);
}

TEST_F(FilesTest, CurrentDirectorySizesLikeWindows) {
  EXPECT_EQ(CurrentDirectory(), Wide(fs::current_path().u8string()));
  fs::current_path(dir_);
  EXPECT_EQ(CurrentDirectory(), Wide(fs::current_path().u8string()));
}

// A file made where a path names it: the missing folders on the way are
// made, a name that is taken is never opened, and writes reach the new file.
TEST_F(FilesTest, CreateFileOnRealFoldersMakesTheWay) {
  HANDLE file = CreateFileOnRealFolders(PathOf("new/deeper/file.bin").c_str());
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "back", 4, &written, nullptr));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWholeFile(dir_ / "new" / "deeper" / "file.bin"), "back");

  WriteWholeFile(dir_ / "taken", "someone's");
  struct Case {
    const char *path;
    DWORD error;
  } cases[] = {
      {"taken", ERROR_FILE_EXISTS},
      {"new/deeper/file.bin", ERROR_FILE_EXISTS},
      {"taken/below", ERROR_PATH_NOT_FOUND}, // a file where a folder must be
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CreateFileOnRealFolders(PathOf(c.path).c_str()),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "taken"), "someone's");
  EXPECT_EQ(ReadWholeFile(dir_ / "new" / "deeper" / "file.bin"), "back");
}

#ifndef _WIN32

// On Windows INVALID_HANDLE_VALUE is also the process pseudo handle; here it
// is only the failure value, and closing it is an error.
TEST_F(FilesTest, ClosingInvalidHandleValueFails) {
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A FIFO is refused before it is opened, by both openers. The test holds
// both ends open itself, so an opener that did open it would not block.
TEST_F(FilesTest, FifoIsRefusedUnopened) {
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << "errno " << errno;
  int ends = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(ends, 0) << "errno " << errno;

  SetLastError(ERROR_SUCCESS);
  HANDLE file = Open(PathOf("pipe"), GENERIC_READ, OPEN_EXISTING);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  if (file != INVALID_HANDLE_VALUE)
    CloseHandle(file);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  FILE *stream = reinterpret_cast<FILE *>(&file); // any non-null value
  EXPECT_NE(fopen_s(&stream, fifo.c_str(), "r"), 0);
  EXPECT_EQ(stream, nullptr);
  if (stream != nullptr && stream != reinterpret_cast<FILE *>(&file))
    std::fclose(stream);

  close(ends);
}

// A name whose bytes are not UTF-8 is reached through the code page
// conversion, in both directions.
TEST_F(FilesTest, NonUtf8NamesRoundTrip) {
  auto WideAcp = [](const std::string &bytes) {
    WCHAR buffer[1024];
    int units = MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), -1, buffer,
                                    sizeof buffer / sizeof buffer[0]);
    EXPECT_GT(units, 0);
    return units > 0 ? WString(buffer) : WString();
  };

  // Made by another program, opened by the layer.
  const std::string existing =
      dir_.string() + "/bad\xFF\xC0name\xED\xA0\x80.bin";
  int fd = open(existing.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << "errno " << errno;
  ASSERT_EQ(write(fd, "payload", 7), 7);
  close(fd);

  HANDLE file = Open(WideAcp(existing), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  char buffer[16];
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "payload");
  EXPECT_TRUE(CloseHandle(file));

  // Made by the layer, found under the same raw bytes.
  const std::string created = dir_.string() + "/new\x80\xFE.bin";
  file = Open(WideAcp(created), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  EXPECT_TRUE(CloseHandle(file));
  struct stat info;
  EXPECT_EQ(stat(created.c_str(), &info), 0) << "no file under the raw bytes";
}

TEST_F(FilesTest, CurrentDirectoryMatchesGetcwdWhenLong) {
  // Past both the short path limit and the layer's first guess at a size,
  // with one component that is not UTF-8.
  std::string deep = dir_.string();
  for (int i = 0; i < 6; i++) {
    deep += "/" + std::string(50, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << "errno " << errno;
  }
  deep += "/not\xFFutf8";
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << "errno " << errno;
  ASSERT_GT(deep.size(), 300u);
  ASSERT_EQ(chdir(deep.c_str()), 0) << "errno " << errno;

  char *cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string expected(cwd);
  std::free(cwd);

  WString wide = CurrentDirectory();
  ASSERT_FALSE(wide.empty());
  char bytes[2048];
  int count =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                          bytes, sizeof bytes, nullptr, nullptr);
  ASSERT_GT(count, 0);
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(count)), expected);
}

// Closing a handle that GetStdHandle gave succeeds, as it does on Windows,
// and leaves the process in one piece.
TEST(StdHandles, ClosingAStandardHandleIsSafe) {
  EXPECT_EXIT(
      {
        BOOL closed = CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
        std::exit(closed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

#endif

} // namespace

// What the quarantine needs of a file handle: a new file created read-only
// is written through the handle that created it; a handle reads from the
// start again; a DELETE handle removes its name, and a read-only file
// refuses it.
TEST_F(FilesTest, BackupAndRemovalThroughHandles) {
  HANDLE copy =
      CreateFileW(PathOf("copy.drel").c_str(), GENERIC_WRITE, 0, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(copy, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(copy, "backup", 6, &written, nullptr))
      << "last error " << GetLastError();
  EXPECT_TRUE(CloseHandle(copy));
  EXPECT_EQ(ReadWholeFile(dir_ / "copy.drel"), "backup");
  EXPECT_NE(GetFileAttributesW(PathOf("copy.drel").c_str()) &
                FILE_ATTRIBUTE_READONLY,
            0u);
#ifndef _WIN32
  struct stat info;
  ASSERT_EQ(stat((dir_ / "copy.drel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0400u) << "readable by the owner only";
#endif

  WriteWholeFile(dir_ / "evil.exe", "content");
  HANDLE scanned =
      CreateFileW(PathOf("evil.exe").c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(scanned, INVALID_HANDLE_VALUE);
  char buffer[16];
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(scanned, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(SetFilePointer(scanned, 0, nullptr, FILE_BEGIN), 0u);
  EXPECT_TRUE(ReadFile(scanned, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "content")
      << "read again from the start";

  struct Row {
    const char *name;
    bool readOnly;
    bool deleted;
  };
  for (const Row &row :
       {Row{"evil.exe", false, true}, Row{"copy.drel", true, false}}) {
    SCOPED_TRACE(row.name);
    HANDLE named = CreateFileW(
        PathOf(row.name).c_str(), DELETE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(row.readOnly) << "last error " << GetLastError();
      continue;
    }
    BY_HANDLE_FILE_INFORMATION information;
    EXPECT_TRUE(GetFileInformationByHandle(named, &information));
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    EXPECT_EQ(SetFileInformationByHandle(named, FileDispositionInfo,
                                         &disposition, sizeof disposition) != 0,
              row.deleted)
        << "last error " << GetLastError();
    EXPECT_TRUE(CloseHandle(named));
  }
  EXPECT_TRUE(CloseHandle(scanned));
  EXPECT_FALSE(fs::exists(dir_ / "evil.exe"));
  EXPECT_TRUE(fs::exists(dir_ / "copy.drel"));
  SetFileAttributesW(PathOf("copy.drel").c_str(), FILE_ATTRIBUTE_NORMAL);
}

#ifndef _WIN32
// A DELETE handle removes its name only while the name is still its file:
// a file put in its place, or a folder swapped for a link, stays.
TEST_F(FilesTest, RemovalHandleRemovesOnlyItsOwnFile) {
  fs::create_directory(dir_ / "folder");
  fs::create_directory(dir_ / "elsewhere");
  WriteWholeFile(dir_ / "folder" / "a", "scanned");
  WriteWholeFile(dir_ / "elsewhere" / "a", "elsewhere");
  HANDLE named =
      CreateFileW(PathOf("folder/a").c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(named, INVALID_HANDLE_VALUE);
  WriteWholeFile(dir_ / "replacement", "put in its place");
  fs::rename(dir_ / "replacement", dir_ / "folder" / "a");
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  EXPECT_FALSE(SetFileInformationByHandle(named, FileDispositionInfo,
                                          &disposition, sizeof disposition));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(CloseHandle(named));
  EXPECT_EQ(ReadWholeFile(dir_ / "folder" / "a"), "put in its place");

  // A link as the last component is held as the link.
  fs::create_symlink(dir_ / "elsewhere" / "a", dir_ / "link");
  named = CreateFileW(PathOf("link").c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(named, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileInformationByHandle(named, FileDispositionInfo,
                                         &disposition, sizeof disposition));
  EXPECT_TRUE(CloseHandle(named));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(ReadWholeFile(dir_ / "elsewhere" / "a"), "elsewhere");

  // Any other file handle takes no disposition.
  HANDLE plain = Open(PathOf("folder/a"), GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(SetFileInformationByHandle(plain, FileDispositionInfo,
                                          &disposition, sizeof disposition));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(plain);
}
// No link on the way is passed through, wherever it stands: a folder of the
// path that is a link (to a folder, to "/", dangling) stops the creation with
// nothing made at its target; a link in the last place is a name taken.
TEST_F(FilesTest, CreateFileOnRealFoldersPassesNoLink) {
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "real" / "swapped");
  fs::create_directory_symlink("/", dir_ / "root");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    const char *path;
    DWORD error;
  } cases[] = {
      {"real/swapped/file.bin", ERROR_STOPPED_ON_SYMLINK},
      {"real/swapped/made/file.bin", ERROR_STOPPED_ON_SYMLINK},
      {"root/drel-link-test.bin", ERROR_STOPPED_ON_SYMLINK},
      {"dangling/file.bin", ERROR_STOPPED_ON_SYMLINK},
      {"dangling", ERROR_FILE_EXISTS},
      {"real/swapped", ERROR_FILE_EXISTS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CreateFileOnRealFolders(PathOf(c.path).c_str()),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_FALSE(fs::exists("/drel-link-test.bin"));

  // The way is taken once: a folder swapped for a link after the file was
  // made changes nothing about where it is.
  HANDLE file = CreateFileOnRealFolders(PathOf("real/kept/file.bin").c_str());
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  fs::rename(dir_ / "real" / "kept", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "real" / "kept");
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "back", 4, &written, nullptr));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWholeFile(dir_ / "moved" / "file.bin"), "back");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}
#endif

namespace {

std::string ReadHandle(HANDLE file) {
  std::string bytes;
  char buffer[256];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
    bytes.append(buffer, read);
  return bytes;
}

bool DeleteThrough(HANDLE named) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(named, FileDispositionInfo, &disposition,
                                    sizeof disposition) != FALSE;
}

} // namespace

// An entry is opened in the folder that was opened, whatever has been put at
// the folder's path since: the folder renamed and another one of the same
// name made in its place changes neither what is read nor what is removed.
TEST_F(FilesTest, EntriesAreOpenedInTheFolderHeld) {
  fs::create_directory(dir_ / "listed");
  WriteWholeFile(dir_ / "listed" / "evil.exe", "listed");
  fs::create_directory(dir_ / "listed" / "sub");
  WriteWholeFile(dir_ / "listed" / "sub" / "deeper", "deeper");
  HANDLE folder = OpenFolderToWalk(PathOf("listed").c_str());
  ASSERT_NE(folder, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  HANDLE sub =
      CreateFileInFolder(folder, TEXT("sub"), 0, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE) << "last error " << GetLastError();

  fs::rename(dir_ / "listed", dir_ / "moved");
  fs::create_directory(dir_ / "listed");
  fs::create_directory(dir_ / "listed" / "sub");
  WriteWholeFile(dir_ / "listed" / "evil.exe", "put in its place");
  WriteWholeFile(dir_ / "listed" / "sub" / "deeper", "put in its place");

  HANDLE file = CreateFileInFolder(folder, TEXT("evil.exe"), GENERIC_READ, 0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  EXPECT_EQ(ReadHandle(file), "listed");
  HANDLE deeper = CreateFileInFolder(sub, TEXT("deeper"), GENERIC_READ, 0);
  ASSERT_NE(deeper, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  EXPECT_EQ(ReadHandle(deeper), "deeper");
  EXPECT_TRUE(CloseHandle(deeper));

  HANDLE named = CreateFileInFolder(folder, TEXT("evil.exe"),
                                    DELETE | FILE_READ_ATTRIBUTES, 0);
  ASSERT_NE(named, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  EXPECT_TRUE(DeleteThrough(named)) << "last error " << GetLastError();
  EXPECT_TRUE(CloseHandle(named));
  EXPECT_TRUE(CloseHandle(file));
  // wine removes a file by the path that its folder had when opened, and
  // only while that path still leads to it: it then removes nothing.
  if (!UnderWine()) {
    EXPECT_FALSE(fs::exists(dir_ / "moved" / "evil.exe"));
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "listed" / "evil.exe"), "put in its place");
  EXPECT_EQ(ReadWholeFile(dir_ / "listed" / "sub" / "deeper"),
            "put in its place");

  // Only one component is an entry: nothing is reached through a path.
  for (const WCHAR *name : {TEXT(""), TEXT("."), TEXT(".."), TEXT("sub/deeper"),
                            TEXT("sub\\deeper"), TEXT("..\\listed")}) {
    for (DWORD access : {DWORD(GENERIC_READ), DWORD(DELETE)}) {
      SCOPED_TRACE(std::to_string(access));
      EXPECT_EQ(CreateFileInFolder(folder, name, access, 0),
                INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    }
  }
  EXPECT_EQ(CreateFileInFolder(folder, TEXT("missing"), GENERIC_READ, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileInFolder(INVALID_HANDLE_VALUE, TEXT("evil.exe"),
                               GENERIC_READ, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(sub));
  EXPECT_TRUE(CloseHandle(folder));
}

#ifndef _WIN32
// A link at the name is never followed: a file or folder to read is refused,
// and a deletion holds the link itself, never what it leads to.
TEST_F(FilesTest, EntriesInAFolderFollowNoLink) {
  fs::create_directory(dir_ / "listed");
  fs::create_directory(dir_ / "elsewhere");
  WriteWholeFile(dir_ / "elsewhere" / "victim", "elsewhere");
  fs::create_symlink(dir_ / "elsewhere" / "victim", dir_ / "listed" / "file");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "listed" / "folder");
  mkfifo((dir_ / "listed" / "fifo").c_str(), 0600);
  HANDLE folder = OpenFolderToWalk(PathOf("listed").c_str());
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  struct Case {
    const WCHAR *name;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {TEXT("file"), 0, ERROR_STOPPED_ON_SYMLINK},
      {TEXT("folder"), 0, ERROR_STOPPED_ON_SYMLINK},
      {TEXT("file"), FILE_FLAG_BACKUP_SEMANTICS, ERROR_STOPPED_ON_SYMLINK},
      {TEXT("folder"), FILE_FLAG_BACKUP_SEMANTICS, ERROR_STOPPED_ON_SYMLINK},
      {TEXT("fifo"), 0, ERROR_ACCESS_DENIED},
      {TEXT("fifo"), FILE_FLAG_BACKUP_SEMANTICS, ERROR_DIRECTORY},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(Narrow(row.name) + " " + std::to_string(row.flags));
    EXPECT_EQ(CreateFileInFolder(folder, row.name, GENERIC_READ, row.flags),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), row.error);
  }
  for (const WCHAR *name : {TEXT("file"), TEXT("folder")}) {
    HANDLE named = CreateFileInFolder(folder, name, DELETE, 0);
    ASSERT_NE(named, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeleteThrough(named));
    EXPECT_TRUE(CloseHandle(named));
  }
  EXPECT_FALSE(fs::is_symlink(dir_ / "listed" / "file"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "listed" / "folder"));
  EXPECT_EQ(ReadWholeFile(dir_ / "elsewhere" / "victim"), "elsewhere");
  EXPECT_TRUE(CloseHandle(folder));
}
#endif

#ifndef _WIN32
// A name with a real "\" and its twin with U+F05C, where the listing shows
// that "\": each lists as a name of its own, and each listed name opens the
// file it was listed for.
TEST_F(FilesTest, BackslashAndItsStandInListAsTwoNames) {
  fs::create_directory(dir_ / "twins");
  WriteWholeFile(dir_ / "twins" / "a\\b", "backslash");
  WriteWholeFile(dir_ / "twins" /
                     "a\xEF\x81\x9C"
                     "b",
                 "stand-in");
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileW(PathOf("twins/*").c_str(), &entry);
  ASSERT_NE(listing, INVALID_HANDLE_VALUE);
  std::vector<WString> names;
  do {
    WString name(entry.cFileName);
    if (name != TEXT(".") && name != TEXT(".."))
      names.push_back(name);
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  HANDLE folder = OpenFolderToWalk(PathOf("twins").c_str());
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  std::vector<std::string> contents;
  for (const WString &name : names) {
    HANDLE byPath = Open(PathOf("twins/") + name, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(byPath, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
    HANDLE inFolder = CreateFileInFolder(folder, name.c_str(), GENERIC_READ, 0);
    ASSERT_NE(inFolder, INVALID_HANDLE_VALUE)
        << "last error " << GetLastError();
    std::string read = ReadHandle(byPath);
    EXPECT_EQ(ReadHandle(inFolder), read);
    contents.push_back(read);
    CloseHandle(byPath);
    CloseHandle(inFolder);
  }
  CloseHandle(folder);
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"backslash", "stand-in"}));
}
#endif

// A file's named streams, listed and opened through its handle: a new one is
// written beside the main content and never over one that is there. Where
// the file system keeps none (POSIX; wine, whose "file:name" is another file
// of that name) the list is empty, no stream can be made and nothing is
// made beside the file; no name but a stream's is ever taken.
TEST_F(FilesTest, NamedStreamsThroughTheFileHandle) {
  WriteWholeFile(dir_ / "file.bin", "main");
  HANDLE file =
      CreateFileW(PathOf("file.bin").c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  std::vector<FileStream> streams;
  ASSERT_TRUE(ListFileStreams(file, &streams))
      << "last error " << GetLastError();
  EXPECT_TRUE(streams.empty());
  auto entries = [this] {
    return std::distance(fs::directory_iterator(dir_),
                         fs::directory_iterator());
  };
  for (const WCHAR *name : {TEXT(""), TEXT("x"), TEXT(":"), TEXT(":a\\b"),
                            TEXT(":..\\x"), TEXT(":a/b")}) {
    EXPECT_EQ(OpenFileStream(file, name, true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(entries(), 1);
  }
  HANDLE stream = OpenFileStream(file, TEXT(":drel:$DATA"), true);
  if (stream == INVALID_HANDLE_VALUE) {
    EXPECT_EQ(entries(), 1);
    EXPECT_TRUE(CloseHandle(file));
    return;
  }
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(stream, "hidden", 6, &written, nullptr));
  EXPECT_TRUE(CloseHandle(stream));
  ASSERT_TRUE(ListFileStreams(file, &streams))
      << "last error " << GetLastError();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].name == TEXT(":drel:$DATA"));
  EXPECT_EQ(streams[0].size, 6u);
  EXPECT_EQ(OpenFileStream(file, TEXT(":drel:$DATA"), true),
            INVALID_HANDLE_VALUE);
  HANDLE read = OpenFileStream(file, TEXT(":drel:$DATA"), false);
  ASSERT_NE(read, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  EXPECT_EQ(ReadHandle(read), "hidden");
  EXPECT_TRUE(CloseHandle(read));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWholeFile(dir_ / "file.bin"), "main");
  EXPECT_EQ(entries(), 1);
}
