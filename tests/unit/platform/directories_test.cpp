// Unit tests for the directory listing, copy, delete, directory creation,
// path prefix and identity calls, each in a temporary directory of its own.
#include "platform/platform.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

struct Entry {
  DWORD attributes;
  unsigned long long size;
};

// Every entry of a listing by name, in the order given.
struct Listing {
  bool opened = false;
  DWORD error = ERROR_SUCCESS; // of FindFirstFileW, or at the end
  std::vector<std::string> order;
  std::map<std::string, Entry> entries;
};

Listing List(const WString &pattern) {
  Listing listing;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    listing.error = GetLastError();
    return listing;
  }
  listing.opened = true;
  do {
    std::string name = Narrow(data.cFileName);
    listing.order.push_back(name);
    listing.entries[name] = {
        data.dwFileAttributes,
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
            data.nFileSizeLow};
  } while (FindNextFileW(find, &data));
  listing.error = GetLastError();
  EXPECT_TRUE(FindClose(find));
  return listing;
}

bool SameIdentity(const WString &a, const WString &b, bool *known) {
  BY_HANDLE_FILE_INFORMATION info[2];
  const WString *paths[2] = {&a, &b};
  *known = true;
  for (int i = 0; i < 2; i++) {
    HANDLE handle = CreateFileW(
        paths[i]->c_str(), 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      *known = false;
      return false;
    }
    *known = GetFileInformationByHandle(handle, &info[i]) != FALSE;
    CloseHandle(handle);
    if (!*known)
      return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
         info[0].nFileIndexLow == info[1].nFileIndexLow;
}

class DirectoriesTest : public ScratchDirectoryTest {};

} // namespace

// A listing gives ".", ".." and every entry once, directories marked as
// such, and the 64-bit size split into its two halves.
TEST_F(DirectoriesTest, ListingGivesEveryEntryWithItsSize) {
  WriteWholeFile(dir_ / "five.bin", "12345");
  WriteWholeFile(dir_ / "empty", "");
  ASSERT_TRUE(fs::create_directory(dir_ / "sub"));
  WriteWholeFile(dir_ / "sub" / "inner.txt", "not listed one level up");
  { std::ofstream sparse(dir_ / "huge.bin", std::ios::binary); }
  // Past 4 GiB, without the disk space: a sparse file.
  fs::resize_file(dir_ / "huge.bin", (5ull << 30) + 7);

  Listing listing = List(PathOf("*"));
  ASSERT_TRUE(listing.opened) << "error " << listing.error;
  EXPECT_EQ(listing.error, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  ASSERT_GE(listing.order.size(), 2u);
  EXPECT_EQ(listing.order[0], ".");
  EXPECT_EQ(listing.order[1], "..");
  EXPECT_EQ(listing.order.size(), 6u) << "each entry once";
  EXPECT_EQ(listing.entries.size(), 6u);
  EXPECT_EQ(listing.entries.count("inner.txt"), 0u);
  for (const char *folder : {".", "..", "sub"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(listing.entries[folder].attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
  struct SizeCase {
    const char *name;
    unsigned long long size;
  };
  for (const SizeCase &row : std::vector<SizeCase>{
           {"five.bin", 5}, {"empty", 0}, {"huge.bin", (5ull << 30) + 7}}) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(listing.entries.count(row.name), 1u);
    EXPECT_FALSE(listing.entries[row.name].attributes &
                 FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(listing.entries[row.name].size, row.size);
  }

  // Both separators, and a wildcard pattern that picks some entries.
  WString backslashed = PathOf("sub");
  for (WCHAR &c : backslashed)
    if (c == WCHAR('/'))
      c = WCHAR('\\');
  Listing sub = List(backslashed + TEXT("\\*"));
  ASSERT_TRUE(sub.opened) << "error " << sub.error;
  EXPECT_EQ(sub.entries.count("inner.txt"), 1u);
  Listing bins = List(PathOf("*.bin"));
  ASSERT_TRUE(bins.opened) << "error " << bins.error;
  EXPECT_EQ(bins.order.size(), 2u);
  EXPECT_EQ(bins.entries.count("five.bin") + bins.entries.count("huge.bin"),
            2u);
}

TEST_F(DirectoriesTest, ListingFailuresGiveWindowsCodes) {
  WriteWholeFile(dir_ / "file.txt", "x");
  struct FindCase {
    const char *what;
    std::string pattern;
    DWORD error;
  };
  const std::vector<FindCase> cases = {
      {"missing folder", "missing/*", ERROR_PATH_NOT_FOUND},
      {"missing folder on the way", "missing/deeper/*", ERROR_PATH_NOT_FOUND},
      {"nothing matches", "*.none", ERROR_FILE_NOT_FOUND},
  };
  for (const FindCase &row : cases) {
    SCOPED_TRACE(row.what);
    SetLastError(ERROR_SUCCESS);
    Listing listing = List(PathOf(row.pattern));
    EXPECT_FALSE(listing.opened);
    EXPECT_EQ(listing.error, row.error);
  }
  // A file named as a folder cannot be listed (Windows and wine word it
  // differently; neither lists it).
  Listing file = List(PathOf("file.txt/*"));
  EXPECT_FALSE(file.opened);
  EXPECT_NE(file.error, static_cast<DWORD>(ERROR_SUCCESS));

  WIN32_FIND_DATAW data;
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

// Only FindClose closes a find handle; CloseHandle refuses it, as Windows
// does, and leaves it working.
TEST_F(DirectoriesTest, CloseHandleRefusesAFindHandle) {
  WriteWholeFile(dir_ / "a.txt", "a");
  WriteWholeFile(dir_ / "b.txt", "b");
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(PathOf("*.txt").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(CloseHandle(find));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(FindNextFileW(find, &data)) << "the handle still lists";
  EXPECT_TRUE(FindClose(find));
}

TEST_F(DirectoriesTest, CopyKeepsEveryByteAndNeverOverwritesWhenAsked) {
  std::string content;
  for (int i = 0; i < 300000; i++)
    content.push_back(static_cast<char>(i * 7 + i / 251));
  WriteWholeFile(dir_ / "source.bin", content);
  WriteWholeFile(dir_ / "taken.bin", "older copy");

  EXPECT_TRUE(
      CopyFileW(PathOf("source.bin").c_str(), PathOf("copy.bin").c_str(), TRUE))
      << "last error " << GetLastError();
  EXPECT_EQ(ReadWholeFile(dir_ / "copy.bin"), content);

  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(CopyFileW(PathOf("source.bin").c_str(),
                         PathOf("taken.bin").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadWholeFile(dir_ / "taken.bin"), "older copy");

  EXPECT_TRUE(CopyFileW(PathOf("source.bin").c_str(),
                        PathOf("taken.bin").c_str(), FALSE))
      << "last error " << GetLastError();
  EXPECT_EQ(ReadWholeFile(dir_ / "taken.bin"), content);

  struct CopyCase {
    const char *what;
    const char *from;
    const char *to;
    DWORD error;
  };
  ASSERT_TRUE(fs::create_directory(dir_ / "folder"));
  const std::vector<CopyCase> cases = {
      {"missing source", "missing.bin", "new1.bin", ERROR_FILE_NOT_FOUND},
      {"source in a missing folder", "nodir/a.bin", "new2.bin",
       ERROR_PATH_NOT_FOUND},
      {"target in a missing folder", "source.bin", "nodir/new3.bin",
       ERROR_PATH_NOT_FOUND},
      {"a folder as the source", "folder", "new4.bin", ERROR_ACCESS_DENIED},
  };
  for (const CopyCase &row : cases) {
    SCOPED_TRACE(row.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(
        CopyFileW(PathOf(row.from).c_str(), PathOf(row.to).c_str(), TRUE));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_FALSE(fs::exists(dir_ / row.to));
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "source.bin"), content) << "source untouched";
}

TEST_F(DirectoriesTest, DeleteRemovesFilesOnly) {
  WriteWholeFile(dir_ / "gone.txt", "x");
  WriteWholeFile(dir_ / "locked.txt", "read-only");
  ASSERT_TRUE(SetFileAttributesW(PathOf("locked.txt").c_str(),
                                 FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(fs::create_directory(dir_ / "folder"));

  EXPECT_TRUE(DeleteFileW(PathOf("gone.txt").c_str()))
      << "last error " << GetLastError();
  EXPECT_FALSE(fs::exists(dir_ / "gone.txt"));

  struct DeleteCase {
    const char *what;
    const char *name;
    DWORD error;
  };
  const std::vector<DeleteCase> cases = {
      {"missing file", "gone.txt", ERROR_FILE_NOT_FOUND},
      {"missing folder on the way", "nodir/x.txt", ERROR_PATH_NOT_FOUND},
      {"a folder", "folder", ERROR_ACCESS_DENIED},
      {"a read-only file", "locked.txt", ERROR_ACCESS_DENIED},
  };
  for (const DeleteCase &row : cases) {
    SCOPED_TRACE(row.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(DeleteFileW(PathOf(row.name).c_str()));
    EXPECT_EQ(GetLastError(), row.error);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_EQ(ReadWholeFile(dir_ / "locked.txt"), "read-only");

  // Writable again, it goes like any other file.
  EXPECT_TRUE(
      SetFileAttributesW(PathOf("locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(PathOf("locked.txt").c_str()))
      << "last error " << GetLastError();
  EXPECT_FALSE(fs::exists(dir_ / "locked.txt"));
}

// Whatever is already at the path, the answer is ERROR_ALREADY_EXISTS: the
// file scan takes that as its backup directory being there.
TEST_F(DirectoriesTest, CreateDirectoryTellsWhatIsThere) {
  WriteWholeFile(dir_ / "file", "x");
  EXPECT_TRUE(CreateDirectoryW(PathOf("new").c_str(), nullptr))
      << "last error " << GetLastError();
  EXPECT_TRUE(fs::is_directory(dir_ / "new"));

  struct CreateCase {
    const char *what;
    const char *name;
    DWORD error;
  };
  const std::vector<CreateCase> cases = {
      {"an existing folder", "new", ERROR_ALREADY_EXISTS},
      {"an existing file", "file", ERROR_ALREADY_EXISTS},
      {"a missing parent", "nodir/new", ERROR_PATH_NOT_FOUND},
  };
  for (const CreateCase &row : cases) {
    SCOPED_TRACE(row.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CreateDirectoryW(PathOf(row.name).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), row.error);
  }

  // The working directory and "\backup", as the file scan joins them.
  WString joined = Wide(dir_.u8string()) + TEXT("\\backup");
  EXPECT_TRUE(CreateDirectoryW(joined.c_str(), nullptr))
      << "last error " << GetLastError();
  EXPECT_TRUE(fs::is_directory(dir_ / "backup"));
}

TEST_F(DirectoriesTest, PathIsPrefixComparesWholeComponents) {
  struct PrefixCase {
    const WCHAR *prefix;
    const WCHAR *path;
    BOOL expected;
  };
  const std::vector<PrefixCase> cases = {
      {TEXT("C:\\IR"), TEXT("C:\\IR"), TRUE},
      {TEXT("C:\\IR"), TEXT("C:\\IR\\backup"), TRUE},
      {TEXT("C:\\IR"), TEXT("C:\\IR\\tools\\x"), TRUE},
      {TEXT("C:\\IR"), TEXT("C:\\IRX"), FALSE},
      {TEXT("C:\\IR"), TEXT("C:\\I"), FALSE},
      {TEXT("C:\\IR\\tools"), TEXT("C:\\IR"), FALSE},
      {TEXT("C:\\"), TEXT("C:\\Users"), TRUE},
      {TEXT("C:\\IR"), TEXT("D:\\IR"), FALSE},
  };
  for (const PrefixCase &row : cases) {
    SCOPED_TRACE(Narrow(row.prefix) + " / " + Narrow(row.path));
    EXPECT_EQ(PathIsPrefixW(row.prefix, row.path) != FALSE,
              row.expected != FALSE);
  }
#ifndef _WIN32
  // The working directory comes with "/", the walk's directories with "\".
  const std::vector<PrefixCase> posix = {
      {TEXT("/tmp/wd"), TEXT("\\tmp\\wd\\backup"), TRUE},
      {TEXT("/tmp/wd"), TEXT("\\tmp\\wdx"), FALSE},
      {TEXT("/"), TEXT("\\tmp"), TRUE},
      {TEXT("/tmp/WD"), TEXT("\\tmp\\wd"), FALSE}, // POSIX names keep case
      {TEXT(""), TEXT("\\tmp"), FALSE},
  };
  for (const PrefixCase &row : posix) {
    SCOPED_TRACE(Narrow(row.prefix) + " / " + Narrow(row.path));
    EXPECT_EQ(PathIsPrefixW(row.prefix, row.path) != FALSE,
              row.expected != FALSE);
  }
#endif
}

// Two spellings of one directory have one identity; two directories do not.
TEST_F(DirectoriesTest, IdentityTellsDirectoriesApart) {
  ASSERT_TRUE(fs::create_directories(dir_ / "a" / "inner"));
  ASSERT_TRUE(fs::create_directory(dir_ / "b"));
  bool known;
  EXPECT_TRUE(SameIdentity(PathOf("a"), PathOf("a/inner/.."), &known));
  EXPECT_TRUE(known) << "last error " << GetLastError();
  EXPECT_TRUE(SameIdentity(PathOf("a"), PathOf("a\\"), &known));
  EXPECT_FALSE(SameIdentity(PathOf("a"), PathOf("b"), &known));
  EXPECT_TRUE(known);
  EXPECT_FALSE(SameIdentity(PathOf("a"), PathOf("a/inner"), &known));
  EXPECT_FALSE(SameIdentity(PathOf("a"), PathOf("missing"), &known));
  EXPECT_FALSE(known);
#ifndef _WIN32
  ASSERT_EQ(symlink((dir_ / "a").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_TRUE(SameIdentity(PathOf("a"), PathOf("link"), &known));
#endif
}

#ifndef _WIN32

// Links are followed: a link to a folder lists as a folder, a link to a file
// with the size of its target; a dangling link stays visible.
TEST_F(DirectoriesTest, LinksListAsTheirTargets) {
  ASSERT_TRUE(fs::create_directory(dir_ / "folder"));
  WriteWholeFile(dir_ / "target.bin", "1234567");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "to-folder");
  fs::create_symlink(dir_ / "target.bin", dir_ / "to-file");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");

  Listing listing = List(PathOf("*"));
  ASSERT_TRUE(listing.opened);
  EXPECT_TRUE(listing.entries["to-folder"].attributes &
              FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(listing.entries["to-file"].attributes &
               FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(listing.entries["to-file"].size, 7u);
  ASSERT_EQ(listing.entries.count("dangling"), 1u);
  EXPECT_FALSE(listing.entries["dangling"].attributes &
               FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(listing.entries["dangling"].size, 0u);
}

// A name with "\" in it would be read as a path of its own: "..\..\x"
// listed in a folder would name a file two levels up. It is not listed.
// A "\" inside a name is listed as U+F05C, and the name so listed reaches
// that same file again when it is opened, copied or deleted; it never reads
// as a path elsewhere.
TEST_F(DirectoriesTest, NamesWithABackslashAreListedWithU_F05C) {
  WriteWholeFile(dir_ / "plain.txt", "x");
  WriteWholeFile(dir_ / "..\\..\\victim", "in the name");
  Listing listing = List(PathOf("*"));
  ASSERT_TRUE(listing.opened);
  EXPECT_EQ(listing.entries.count("plain.txt"), 1u);
  const std::string shown = "..\xEF\x81\x9C..\xEF\x81\x9Cvictim";
  ASSERT_EQ(listing.entries.count(shown), 1u);
  EXPECT_EQ(listing.order.size(), 4u);

  WString listed = PathOf(shown);
  EXPECT_TRUE(CopyFileW(listed.c_str(), PathOf("copy").c_str(), TRUE));
  EXPECT_EQ(ReadWholeFile(dir_ / "copy"), "in the name");
  HANDLE file = CreateFileW(listed.c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WCHAR where[4096];
  DWORD length = GetFinalPathNameByHandleW(file, where, 4096, 0);
  EXPECT_EQ(Narrow(WString(where, length)),
            fs::canonical(dir_).u8string() + "/" + shown)
      << "the final path shows the name as the listing does";
  CloseHandle(file);
  EXPECT_TRUE(DeleteFileW(listed.c_str()));
  EXPECT_FALSE(fs::exists(dir_ / "..\\..\\victim"));
}

// A name that is not UTF-8 comes out of the listing in a form that the other
// calls take back to the same bytes.
TEST_F(DirectoriesTest, NonUtf8NamesSurviveListCopyAndDelete) {
  const std::string raw = "bad\xFF\xC0name";
  WriteWholeFile(dir_ / raw, "payload");
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(PathOf("bad*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
  WString name = data.cFileName;
  EXPECT_FALSE(FindNextFileW(find, &data));
  FindClose(find);

  WString folder = Wide(dir_.u8string()) + TEXT("/");
  EXPECT_TRUE(CopyFileW((folder + name).c_str(),
                        (folder + name + TEXT(".copy")).c_str(), TRUE));
  EXPECT_EQ(ReadWholeFile(dir_ / (raw + ".copy")), "payload");
  EXPECT_TRUE(DeleteFileW((folder + name).c_str()));
  EXPECT_FALSE(fs::exists(dir_ / raw));
}

// A FIFO is listed, but neither opened nor copied: either would block.
TEST_F(DirectoriesTest, FifoIsListedButNeverCopied) {
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  Listing listing = List(PathOf("*"));
  ASSERT_EQ(listing.entries.count("pipe"), 1u);
  EXPECT_FALSE(listing.entries["pipe"].attributes & FILE_ATTRIBUTE_DIRECTORY);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(CopyFileW(PathOf("pipe").c_str(), PathOf("copy").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(fs::exists(dir_ / "copy"));
  // Nor listed as a folder to descend into, nor opened when named as one.
  EXPECT_FALSE(List(PathOf("pipe/*")).opened);
}

// A copy that cannot be finished is removed, and the failure says why.
TEST_F(DirectoriesTest, PartialCopyIsRemoved) {
  WriteWholeFile(dir_ / "big.bin", std::string(1 << 20, 'x'));
  BOOL copied = TRUE;
  DWORD error = ERROR_SUCCESS;
  WithFileSizeLimit(64 * 1024, [&] {
    SetLastError(ERROR_SUCCESS);
    copied =
        CopyFileW(PathOf("big.bin").c_str(), PathOf("copy.bin").c_str(), TRUE);
    error = GetLastError();
  });
  EXPECT_FALSE(copied);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
  EXPECT_FALSE(fs::exists(dir_ / "copy.bin")) << "partial copy left behind";
  EXPECT_EQ(fs::file_size(dir_ / "big.bin"), 1u << 20);
}

// Copying a file onto itself would truncate it before reading it.
TEST_F(DirectoriesTest, CopyOntoItselfLeavesItWhole) {
  WriteWholeFile(dir_ / "self.bin", "keep all of me");
  fs::create_symlink(dir_ / "self.bin", dir_ / "alias");
  EXPECT_FALSE(
      CopyFileW(PathOf("self.bin").c_str(), PathOf("alias").c_str(), FALSE));
  EXPECT_EQ(ReadWholeFile(dir_ / "self.bin"), "keep all of me");
}

TEST_F(DirectoriesTest, UnreadableFolderIsAccessDenied) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads every folder";
  ASSERT_TRUE(fs::create_directory(dir_ / "closed"));
  fs::permissions(dir_ / "closed", fs::perms::none);
  Listing listing = List(PathOf("closed/*"));
  EXPECT_FALSE(listing.opened);
  EXPECT_EQ(listing.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

#endif
