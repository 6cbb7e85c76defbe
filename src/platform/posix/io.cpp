// The layer's low-level I/O helpers (see io.h): opening a regular file,
// whole reads and writes, directory flushes and times.
#include "io.h"

#include "fail.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

DWORD MissingPathError(const std::string &path) {
  int saved = errno;
  DWORD code = ERROR_PATH_NOT_FOUND;
  size_t slash = path.find_last_of('/');
  struct stat info;
  if (slash == std::string::npos || slash == 0)
    code = ERROR_FILE_NOT_FOUND;
  else if (stat(path.substr(0, slash).c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode))
    code = ERROR_FILE_NOT_FOUND;
  errno = saved;
  return code;
}

// Windows has no FIFOs or devices in its file system; opening one here could
// block forever, read without end, or act on the device.
int OpenRegularFile(const std::string &path, int flags, mode_t mode,
                    bool recheckIdentity) {
  bool createsOnly = (flags & O_CREAT) && (flags & O_EXCL);
  struct stat before;
  bool seen = !createsOnly && stat(path.c_str(), &before) == 0;
  if (seen && !S_ISREG(before.st_mode)) {
    errno = EACCES;
    return FailWith(ERROR_ACCESS_DENIED, -1);
  }
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    if (errno == ENOENT)
      return FailWith(MissingPathError(path), -1);
    return FailWithErrno(-1);
  }
  struct stat info;
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  bool same = !recheckIdentity || (seen && info.st_dev == before.st_dev &&
                                   info.st_ino == before.st_ino);
  if (!regular || !same) {
    close(fd);
    errno = EACCES;
    return FailWith(ERROR_ACCESS_DENIED, -1);
  }
  // The status flags are what was asked for: no need to read them first.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool WriteAll(int fd, const void *bytes, size_t count, size_t *written) {
  const char *next = static_cast<const char *>(bytes);
  size_t done = 0;
  bool complete = true;
  while (done < count) {
    ssize_t n = write(fd, next + done, count - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = ENOSPC;
      complete = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr)
    *written = done;
  return complete;
}

bool ReadAll(int fd, std::string *bytes, size_t limit) {
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    if (static_cast<size_t>(n) > limit - text.size()) {
      errno = EFBIG;
      return false;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  *bytes = std::move(text);
  return true;
}

std::string ParentDirectory(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool FlushDirectory(const std::string &directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool flushed = fsync(fd) == 0;
  int error = errno;
  close(fd);
  errno = error;
  return flushed;
}

FILETIME FileTimeOf(const struct timespec &time) {
  const uint64_t EpochDifference = 11644473600ull; // 1601 to 1970, seconds
  uint64_t ticks =
      (static_cast<uint64_t>(time.tv_sec) + EpochDifference) * 10000000ull +
      static_cast<uint64_t>(time.tv_nsec) / 100;
  FILETIME result;
  result.dwLowDateTime = static_cast<DWORD>(ticks);
  result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return result;
}
