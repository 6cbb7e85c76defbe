// Files: Win32 file handles over file descriptors, the queries on them, and
// fopen_s for the C runtime's callers. Only regular files are ever opened.
//
// Divisions: opening, reading and writing; attributes and the current
// directory; handle queries; fopen_s. The paths (paths.cpp) and the handle
// kinds with their one close path (handles.cpp) have files of their own.
#include "internal.h"
#include "offline.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ---- Opening, reading and writing ----

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD,
                   LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE) {
  if (fileName == nullptr || fileName[0] == 0)
    return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  bool reads = desiredAccess & GENERIC_READ;
  bool writes = desiredAccess & GENERIC_WRITE;
  int flags = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  switch (creationDisposition) {
  case CREATE_NEW:
    flags |= O_CREAT | O_EXCL;
    break;
  case CREATE_ALWAYS:
    flags |= O_CREAT | O_TRUNC;
    break;
  case OPEN_EXISTING:
    break;
  case OPEN_ALWAYS:
    flags |= O_CREAT;
    break;
  case TRUNCATE_EXISTING:
    flags |= O_TRUNC;
    break;
  default:
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }

  std::string path = NativePath(fileName);
  if (desiredAccess & DELETE)
    return OpenRemovalHandle(path);
  // The two "always" dispositions succeed on an existing file and say so.
  bool always = creationDisposition == CREATE_ALWAYS ||
                creationDisposition == OPEN_ALWAYS;
  bool asDirectory = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) &&
                     creationDisposition == OPEN_EXISTING && !writes;
  // Looked at only when it matters: the plain open of a file to read is the
  // scan's, once per file.
  struct stat before;
  bool existed = (always || asDirectory) && stat(path.c_str(), &before) == 0;
  if (asDirectory && existed && S_ISDIR(before.st_mode))
    return OpenDirectoryHandle(path);
  // A file created read-only is readable by its owner alone, and nothing
  // created here is executable.
  mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0666;
  int fd = OpenRegularFile(path, flags, mode);
  if (fd < 0) {
    if (GetLastError() == ERROR_ALREADY_EXISTS &&
        creationDisposition == CREATE_NEW)
      SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  // A new name is made durable at once, so that a file flushed later is
  // found after a crash under the name it was given.
  if (creationDisposition == CREATE_NEW)
    FlushDirectory(ParentDirectory(path));
  auto *object = new HandleObject{HandleKind::File, fd};
  SetLastError(always && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return object;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
               LPDWORD bytesWritten, LPOVERLAPPED) {
  if (bytesWritten != nullptr)
    *bytesWritten = 0;
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  size_t done = 0;
  bool complete = WriteAll(object->fd, buffer, bytesToWrite, &done);
  if (bytesWritten != nullptr)
    *bytesWritten = static_cast<DWORD>(done);
  if (complete)
    return TRUE;
  if (errno == EBADF) // not opened for writing
    return FailWith(ERROR_ACCESS_DENIED, FALSE);
  return FailWithErrno(FALSE);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED) {
  if (bytesRead != nullptr)
    *bytesRead = 0;
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  ssize_t n;
  do {
    n = read(object->fd, buffer, bytesToRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EBADF) // not opened for reading
    return FailWith(ERROR_ACCESS_DENIED, FALSE);
  if (n < 0)
    return FailWithErrno(FALSE);
  if (bytesRead != nullptr)
    *bytesRead = static_cast<DWORD>(n);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (fsync(object->fd) != 0)
    return FailWithErrno(FALSE);
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh,
                     DWORD moveMethod) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
  // Without the high part the distance is a signed 32-bit number; with it,
  // the two make one signed 64-bit number.
  off_t offset = distance;
  if (distanceHigh != nullptr)
    offset = static_cast<off_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
        static_cast<uint32_t>(distance));
  int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
               : moveMethod == FILE_CURRENT ? SEEK_CUR
               : moveMethod == FILE_END     ? SEEK_END
                                            : -1;
  if (whence < 0)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  off_t position = lseek(object->fd, offset, whence);
  if (position < 0)
    return FailWith(errno == EINVAL ? ERROR_NEGATIVE_SEEK
                                    : ErrorFromErrno(errno),
                    INVALID_SET_FILE_POINTER);
  if (distanceHigh != nullptr)
    *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
  else if (position > 0x7FFFFFFF)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

// Folder by folder from the root (or the current directory), each opened
// beneath the one before with O_NOFOLLOW, and the file created beneath the
// last: a folder renamed or swapped for a link after it was opened changes
// nothing, because no path is looked up again.
HANDLE CreateFileOnRealFolders(LPCWSTR fileName) {
  if (fileName == nullptr || fileName[0] == 0)
    return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::string path = NativePath(fileName);
  std::vector<std::string> names;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".")
      names.push_back(name);
    start = end + 1;
  }
  if (names.empty() || names.back() == "..")
    return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  int folder =
      open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return FailWithErrno(INVALID_HANDLE_VALUE);
  for (size_t i = 0; i + 1 < names.size(); i++) {
    const char *name = names[i].c_str();
    int next =
        openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT &&
        (mkdirat(folder, name, 0777) == 0 || errno == EEXIST))
      next =
          openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int error = errno;
      struct stat info;
      bool link = fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(info.st_mode);
      close(folder);
      if (link)
        return FailWith(ERROR_STOPPED_ON_SYMLINK, INVALID_HANDLE_VALUE);
      if (error == ENOTDIR || error == ENOENT)
        return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
      errno = error;
      return FailWithErrno(INVALID_HANDLE_VALUE);
    }
    close(folder);
    folder = next;
  }
  // O_EXCL never follows a link in the last place: a dangling one counts as
  // a name that is taken.
  int fd = openat(folder, names.back().c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  int error = errno;
  if (fd >= 0) {
    // The new name, durable as CREATE_NEW makes it (a descriptor of O_PATH
    // cannot be flushed itself).
    int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing >= 0) {
      fsync(listing);
      close(listing);
    }
  }
  close(folder);
  if (fd < 0) {
    if (error == EEXIST)
      return FailWith(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    errno = error;
    return FailWithErrno(INVALID_HANDLE_VALUE);
  }
  SetLastError(ERROR_SUCCESS);
  return new HandleObject{HandleKind::File, fd};
}

// ---- Opening beneath a folder's handle ----

// A listed name as the file system takes it: one component, each U+F05C the
// "\" it stands for. False for anything that is not one component.
static bool NativeEntryName(LPCWSTR name, std::string *native) {
  if (name == nullptr)
    return false;
  std::u16string units(name);
  if (units.empty() || units == u"." || units == u"..")
    return false;
  for (char16_t &unit : units) {
    if (unit == u'/' || unit == u'\\')
      return false;
    if (unit == BackslashInName)
      unit = u'\\';
  }
  *native = Utf16ToUtf8(units.data(), units.size());
  return true;
}

// Why an open beneath a folder with O_NOFOLLOW failed, as Windows says it.
static DWORD EntryOpenError(int folder, const std::string &name, int error) {
  struct stat info;
  if (error == ELOOP ||
      (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
       S_ISLNK(info.st_mode)))
    return ERROR_STOPPED_ON_SYMLINK;
  if (error == ENOENT)
    return ERROR_FILE_NOT_FOUND;
  if (error == ENOTDIR)
    return ERROR_DIRECTORY;
  return ErrorFromErrno(error);
}

HANDLE CreateFileInFolder(HANDLE folder, LPCWSTR name, DWORD desiredAccess,
                          DWORD flags) {
  HandleObject *parent = AsHandle(folder, HandleKind::File);
  if (parent == nullptr || parent->fd < 0)
    return FailWith(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  std::string native;
  if (!NativeEntryName(name, &native))
    return FailWith(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  if (desiredAccess & DELETE)
    return OpenRemovalHandleAt(parent->fd, native);
  if (flags & FILE_FLAG_BACKUP_SEMANTICS) {
    int fd = openat(parent->fd, native.c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return FailWith(EntryOpenError(parent->fd, native, errno),
                      INVALID_HANDLE_VALUE);
    SetLastError(ERROR_SUCCESS);
    return new HandleObject{HandleKind::File, fd};
  }
  // Looked at before it is opened: a device may act on being opened, and
  // only a regular file is read.
  struct stat before;
  if (fstatat(parent->fd, native.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return FailWith(EntryOpenError(parent->fd, native, errno),
                    INVALID_HANDLE_VALUE);
  if (S_ISLNK(before.st_mode))
    return FailWith(ERROR_STOPPED_ON_SYMLINK, INVALID_HANDLE_VALUE);
  if (!S_ISREG(before.st_mode))
    return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  int fd = openat(parent->fd, native.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return FailWith(EntryOpenError(parent->fd, native, errno),
                    INVALID_HANDLE_VALUE);
  // Whatever was put in its place between the look and the open is not used.
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_dev != before.st_dev || info.st_ino != before.st_ino) {
    close(fd);
    return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  fcntl(fd, F_SETFL, 0);
  SetLastError(ERROR_SUCCESS);
  return new HandleObject{HandleKind::File, fd};
}

HANDLE OpenFolderToWalk(LPCWSTR path) {
  if (path == nullptr || path[0] == 0)
    return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::string native = NativePath(path);
  int fd = open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return FailWith(MissingPathError(native), INVALID_HANDLE_VALUE);
    if (errno == ENOTDIR)
      return FailWith(ERROR_DIRECTORY, INVALID_HANDLE_VALUE);
    return FailWithErrno(INVALID_HANDLE_VALUE);
  }
  SetLastError(ERROR_SUCCESS);
  return new HandleObject{HandleKind::File, fd};
}

// ---- Attributes and the current directory ----

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  std::string cwd(256, '\0');
  while (getcwd(&cwd[0], cwd.size()) == nullptr) {
    if (errno != ERANGE)
      return FailWithErrno(0u);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  std::u16string wide = Utf8ToUtf16(cwd.data(), cwd.size());
  DWORD length = static_cast<DWORD>(wide.size());
  if (buffer == nullptr || bufferLength < length + 1)
    return length + 1;
  std::memcpy(buffer, wide.data(), length * sizeof(WCHAR));
  buffer[length] = 0;
  return length;
}

DWORD AttributesOf(const struct stat &info) {
  if (S_ISDIR(info.st_mode))
    return FILE_ATTRIBUTE_DIRECTORY;
  if (!S_ISREG(info.st_mode))
    return FILE_ATTRIBUTE_DEVICE;
  // A file without its owner's write permission counts as read-only.
  return (info.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL
                                  : FILE_ATTRIBUTE_READONLY;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (fileName == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  std::string path;
  struct stat info;
  if (!StatWin32Path(fileName, &path, &info))
    return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(info);
}

void SplitFileSize(const struct stat &info, DWORD *high, DWORD *low) {
  uint64_t size =
      S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
  *high = static_cast<DWORD>(size >> 32);
  *low = static_cast<DWORD>(size);
}

// ---- Handle queries ----

HANDLE OpenDirectoryHandle(const std::string &path) {
#ifdef O_PATH
  // Enough to tell the directory apart; no right to read it is needed.
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
#endif
  if (fd < 0)
    return FailWithErrno(INVALID_HANDLE_VALUE);
  SetLastError(ERROR_SUCCESS);
  return new HandleObject{HandleKind::File, fd};
}

BOOL GetFileInformationByHandle(HANDLE file,
                                LPBY_HANDLE_FILE_INFORMATION information) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr || information == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  struct stat info;
  if (fstat(object->fd, &info) != 0)
    return FailWithErrno(FALSE);
  std::memset(information, 0, sizeof *information);
  information->dwFileAttributes = AttributesOf(info);
  information->ftCreationTime = FileTimeOf(info.st_ctim);
  information->ftLastAccessTime = FileTimeOf(info.st_atim);
  information->ftLastWriteTime = FileTimeOf(info.st_mtim);
  uint64_t device = static_cast<uint64_t>(info.st_dev);
  information->dwVolumeSerialNumber =
      static_cast<DWORD>(device ^ (device >> 32));
  SplitFileSize(info, &information->nFileSizeHigh, &information->nFileSizeLow);
  information->nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
  uint64_t inode = static_cast<uint64_t>(info.st_ino);
  information->nFileIndexHigh = static_cast<DWORD>(inode >> 32);
  information->nFileIndexLow = static_cast<DWORD>(inode);
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  struct stat info;
  if (object == nullptr || fstat(object->fd, &info) != 0)
    return FailWith(ERROR_INVALID_HANDLE, DWORD(FILE_TYPE_UNKNOWN));
  SetLastError(ERROR_SUCCESS);
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
    return FILE_TYPE_DISK;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
    return FILE_TYPE_PIPE;
  return FILE_TYPE_CHAR;
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr || object->fd < 0 || (path == nullptr && size > 0))
    return FailWith(ERROR_INVALID_HANDLE, 0u);
  std::string link = "/proc/self/fd/" + std::to_string(object->fd);
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlink(link.c_str(), &target[0], target.size());
    if (n < 0)
      return FailWithErrno(0u);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (target.empty() || target[0] != '/')
    return FailWith(ERROR_INVALID_HANDLE, 0u); // a pipe or socket, not a path
  std::u16string wide;
  size_t from = 0;
  for (size_t slash = 0; slash != std::string::npos; from = slash + 1) {
    slash = target.find('/', from);
    size_t end = slash == std::string::npos ? target.size() : slash;
    wide += ListedName(target.data() + from, end - from);
    if (slash != std::string::npos)
      wide += u'/';
  }
  DWORD length = static_cast<DWORD>(wide.size());
  if (size < length + 1)
    return length + 1;
  std::memcpy(path, wide.data(), length * sizeof(WCHAR));
  path[length] = 0;
  return length;
}

int HandleToFileDescriptor(HANDLE file) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  return object == nullptr ? -1 : object->fd;
}

// ---- fopen_s ----

errno_t fopen_s(FILE **file, const char *fileName, const char *mode) {
  if (file == nullptr || fileName == nullptr || mode == nullptr)
    return EINVAL;
  *file = nullptr;
  int flags;
  switch (mode[0]) {
  case 'r':
    flags = std::strchr(mode, '+') ? O_RDWR : O_RDONLY;
    break;
  case 'w':
    flags = (std::strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    break;
  case 'a':
    flags = (std::strchr(mode, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    break;
  default:
    return EINVAL;
  }
  std::string path = NativePath(fileName);
  int fd = OpenRegularFile(path, flags, 0666);
  if (fd < 0)
    return errno != 0 ? errno : EACCES;
  FILE *stream = fdopen(fd, mode);
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    return error;
  }
  *file = stream;
  return 0;
}

static struct timespec TimespecOf(const FILETIME &time) {
  const uint64_t EpochDifference = 11644473600ull; // 1601 to 1970, seconds
  uint64_t ticks =
      (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  struct timespec result;
  uint64_t seconds = ticks / 10000000ull;
  result.tv_sec =
      static_cast<time_t>(seconds) - static_cast<time_t>(EpochDifference);
  result.tv_nsec = static_cast<long>((ticks % 10000000ull) * 100);
  return result;
}

BOOL SetFileTime(HANDLE file, const FILETIME *, const FILETIME *lastAccessTime,
                 const FILETIME *lastWriteTime) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (lastAccessTime != nullptr)
    times[0] = TimespecOf(*lastAccessTime);
  if (lastWriteTime != nullptr)
    times[1] = TimespecOf(*lastWriteTime);
  if (futimens(object->fd, times) != 0)
    return FailWithErrno(FALSE);
  return TRUE;
}

// ---- The owner and access of a file, as text for the record ----

bool SaveFileSecurity(HANDLE file, std::string *text) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  struct stat info;
  if (object == nullptr || fstat(object->fd, &info) != 0)
    return false;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "posix:%04o:%lu:%lu",
                static_cast<unsigned>(info.st_mode & 07777),
                static_cast<unsigned long>(info.st_uid),
                static_cast<unsigned long>(info.st_gid));
  *text = buffer;
  return true;
}

bool ApplyFileSecurity(HANDLE file, const std::string &text) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, false);
  unsigned mode = 0;
  unsigned long uid = 0, gid = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "posix:%o:%lu:%lu%c", &mode, &uid, &gid,
                  &tail) != 3 ||
      mode > 07777)
    return FailWith(ERROR_INVALID_DATA, false);
  // The owner first: a change of owner clears the set-id bits, which the
  // mode then puts back.
  if (fchown(object->fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    return FailWithErrno(false);
  if (fchmod(object->fd, static_cast<mode_t>(mode)) != 0)
    return FailWithErrno(false);
  return true;
}

// ---- Named streams: the POSIX file systems keep none ----

bool ListFileStreams(HANDLE file, std::vector<FileStream> *streams) {
  if (AsHandle(file, HandleKind::File) == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, false);
  streams->clear();
  return true;
}

HANDLE OpenFileStream(HANDLE file, const WString &name, bool create) {
  (void)file;
  (void)name;
  (void)create;
  return FailWith(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
}
