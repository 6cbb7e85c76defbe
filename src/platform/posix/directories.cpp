// Directories, copies, deletion and path prefixes: Win32's directory search
// over directory streams, CopyFileW over a read and write loop that ends on
// stable storage, and the rest over mkdir, unlink and stat.
//
// Divisions: the directory search; copy, delete, create; path prefixes.
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ---- Directory search ----

struct FindObject : HandleObject {
  FindObject() : HandleObject{HandleKind::Find, -1} {}
  DIR *stream = nullptr;
  std::u16string pattern; // the last component of the search pattern
  int dotsGiven = 0;      // "." and ".." come first, from the layer itself
};

static bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Win32's wildcards: "*" any run of characters, "?" any one; "*.*" is
// everything, as it is on Windows.
static bool MatchesPattern(const char16_t *pattern, const char16_t *name) {
  const char16_t *star = nullptr;
  const char16_t *resume = nullptr;
  if (pattern[0] == u'*' && pattern[1] == u'.' && pattern[2] == u'*' &&
      pattern[3] == 0)
    return true;
  while (*name != 0) {
    if (*pattern == u'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == u'?' || *pattern == *name) {
      pattern++;
      name++;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == u'*')
    pattern++;
  return *pattern == 0;
}

// Fills the record for one entry. Returns false when the entry is gone.
static bool DescribeEntry(int directory, const char *name,
                          const std::u16string &wide, LPWIN32_FIND_DATAW data) {
  struct stat info;
  DWORD extra = 0;
  if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (S_ISLNK(info.st_mode)) {
    // A link is described by what it leads to; a dangling one, or one the
    // caller may not follow, by the link itself.
    extra = FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (fstatat(directory, name, &target, 0) == 0)
      info = target;
  }
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = S_ISLNK(info.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                                                 : AttributesOf(info) | extra;
  data->ftCreationTime = FileTimeOf(info.st_ctim);
  data->ftLastAccessTime = FileTimeOf(info.st_atim);
  data->ftLastWriteTime = FileTimeOf(info.st_mtim);
  SplitFileSize(info, &data->nFileSizeHigh, &data->nFileSizeLow);
  std::memcpy(data->cFileName, wide.data(), wide.size() * sizeof(WCHAR));
  data->cFileName[wide.size()] = 0;
  return true;
}

// The next entry that matches the pattern; false with the last error set
// when there is none.
static bool NextEntry(FindObject *find, LPWIN32_FIND_DATAW data) {
  int directory = dirfd(find->stream);
  for (;;) {
    const char *name;
    if (find->dotsGiven < 2) {
      name = find->dotsGiven++ == 0 ? "." : "..";
    } else {
      errno = 0;
      struct dirent *entry = readdir(find->stream);
      if (entry == nullptr)
        return errno != 0 ? FailWithErrno(false)
                          : FailWith(ERROR_NO_MORE_FILES, false);
      name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        continue;
    }
    std::u16string wide = ListedName(name, std::strlen(name));
    if (wide.size() >= sizeof data->cFileName / sizeof(WCHAR))
      continue; // longer than the record holds
    if (!MatchesPattern(find->pattern.c_str(), wide.c_str()))
      continue;
    if (DescribeEntry(directory, name, wide, data))
      return true;
  }
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (fileName == nullptr || findData == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::u16string whole(fileName);
  size_t cut = whole.size();
  while (cut > 0 && !IsSeparator(whole[cut - 1]))
    cut--;
  std::u16string pattern = whole.substr(cut);
  if (pattern.empty())
    return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::u16string folder = whole.substr(0, cut);
  std::string directory = folder.empty() ? "." : NativePath(folder.c_str());

  // O_DIRECTORY refuses anything else before it is opened, so a FIFO or a
  // device named as a folder is never touched.
  int fd =
      open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
    case ENOENT:
      return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    case ENOTDIR: {
      struct stat info;
      bool isFile = stat(directory.c_str(), &info) == 0;
      return FailWith(isFile ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND,
                      INVALID_HANDLE_VALUE);
    }
    default:
      return FailWithErrno(INVALID_HANDLE_VALUE);
    }
  }
  DIR *stream = fdopendir(fd);
  if (stream == nullptr) {
    close(fd);
    return FailWithErrno(INVALID_HANDLE_VALUE);
  }
  auto *find = new FindObject;
  find->stream = stream;
  find->pattern = pattern;
  if (!NextEntry(find, findData)) {
    DWORD error = GetLastError();
    closedir(stream);
    delete find;
    return FailWith(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error,
                    INVALID_HANDLE_VALUE);
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<HandleObject *>(find);
}

static FindObject *AsFind(HANDLE handle) {
  HandleObject *object = AsHandle(handle, HandleKind::Find);
  return object == nullptr ? nullptr : static_cast<FindObject *>(object);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
  FindObject *find = AsFind(findFile);
  if (find == nullptr || findData == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  return NextEntry(find, findData) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE findFile) {
  FindObject *find = AsFind(findFile);
  if (find == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  closedir(find->stream);
  delete find;
  return TRUE;
}

// ---- Copy, delete, create ----

// Copies the rest of in to out. Returns 0 or the errno of the failure.
static int CopyContent(int in, int out) {
  std::vector<char> buffer(1 << 18);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return 0;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n)))
      return errno;
  }
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName,
               BOOL failIfExists) {
  if (existingFileName == nullptr || newFileName == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  std::string source = NativePath(existingFileName);
  std::string target = NativePath(newFileName);
  int in = OpenRegularFile(source, O_RDONLY, 0);
  if (in < 0)
    return FALSE;
  struct stat from;
  if (fstat(in, &from) != 0) {
    int error = errno;
    close(in);
    return FailWith(ErrorFromErrno(error), FALSE);
  }

  int out;
  if (failIfExists) {
    // O_EXCL takes nothing that is already there, a link included.
    out = OpenRegularFile(target, O_WRONLY | O_CREAT | O_EXCL,
                          from.st_mode & 0777);
    if (out < 0) {
      DWORD error = errno == EEXIST   ? ERROR_FILE_EXISTS
                    : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                      : GetLastError();
      close(in);
      return FailWith(error, FALSE);
    }
  } else {
    struct stat to;
    if (stat(target.c_str(), &to) == 0 && to.st_dev == from.st_dev &&
        to.st_ino == from.st_ino) {
      close(in); // truncating it would lose the very file to be copied
      return FailWith(ERROR_SHARING_VIOLATION, FALSE);
    }
    out = OpenRegularFile(target, O_WRONLY | O_CREAT | O_TRUNC,
                          from.st_mode & 0777);
    if (out < 0) {
      DWORD error = GetLastError();
      close(in);
      return FailWith(
          error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error, FALSE);
    }
  }

  int error = CopyContent(in, out);
  if (error == 0) {
    struct timespec times[2] = {from.st_atim, from.st_mtim};
    futimens(out, times);
    if (fsync(out) != 0)
      error = errno;
  }
  if (close(out) != 0 && error == 0)
    error = errno;
  close(in);
  if (error != 0) {
    unlink(target.c_str()); // a partial copy is no copy
    return FailWith(ErrorFromErrno(error), FALSE);
  }
  FlushDirectory(ParentDirectory(target)); // the new name, not only the content
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  if (fileName == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  std::string path;
  struct stat info;
  if (!StatWin32Path(fileName, &path, &info, false))
    return FALSE;
  if (S_ISDIR(info.st_mode))
    return FailWith(ERROR_ACCESS_DENIED, FALSE);
  if (S_ISREG(info.st_mode) && !(info.st_mode & S_IWUSR))
    return FailWith(ERROR_ACCESS_DENIED, FALSE); // read-only
  if (unlink(path.c_str()) != 0)
    return FailWithErrno(FALSE);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
  if (fileName == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  std::string path;
  struct stat info;
  if (!StatWin32Path(fileName, &path, &info))
    return FALSE;
  mode_t mode = info.st_mode & 07777;
  if (fileAttributes & FILE_ATTRIBUTE_READONLY)
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  if (chmod(path.c_str(), mode) != 0)
    return FailWithErrno(FALSE);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
  if (pathName == nullptr || pathName[0] == 0)
    return FailWith(ERROR_PATH_NOT_FOUND, FALSE);
  std::string path = NativePath(pathName);
  if (mkdir(path.c_str(), 0777) == 0)
    return TRUE;
  switch (errno) {
  case EEXIST:
    return FailWith(ERROR_ALREADY_EXISTS, FALSE);
  case ENOENT:
  case ENOTDIR:
    return FailWith(ERROR_PATH_NOT_FOUND, FALSE);
  default:
    return FailWithErrno(FALSE);
  }
}

// ---- Paths ----

BOOL PathIsPrefixW(LPCWSTR prefix, LPCWSTR path) {
  if (prefix == nullptr || path == nullptr || prefix[0] == 0)
    return FALSE;
  size_t i = 0;
  for (; prefix[i] != 0; i++) {
    if (IsSeparator(prefix[i]) && IsSeparator(path[i]))
      continue;
    if (IsSeparator(prefix[i]) && path[i] == 0 && prefix[i + 1] == 0)
      return TRUE; // "C:\IR\" names the folder C:\IR
    if (prefix[i] != path[i])
      return FALSE;
  }
  // The prefix ends at a component boundary of the path.
  return path[i] == 0 || IsSeparator(path[i]) || IsSeparator(prefix[i - 1]);
}

BOOL PathIsRelativeW(LPCWSTR path) {
  if (path == nullptr || path[0] == 0)
    return TRUE;
  if (IsSeparator(path[0]))
    return FALSE;
  bool letter =
      (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  return letter && path[1] == ':' ? FALSE : TRUE;
}

// POSIX names are exact: a path compares as it is written.
WString PathCompareForm(const WString &path) { return path; }
