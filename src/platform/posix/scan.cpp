// Scanning a file by name on POSIX: opened here, so that only a regular file
// reaches libyara, then scanned by its descriptor. The name is a Win32 path
// like every other ("\" read as "/").
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

int ScanFileByName(YR_SCAN_CONTEXT *scanner, const char *path) {
  std::string native = NativePath(path);
  // A device can act on being opened, so anything but a regular file is
  // refused before it is opened; the open checks again what it got.
  struct stat before;
  if (stat(native.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
    return ERROR_COULD_NOT_OPEN_FILE;
  // O_NONBLOCK: a FIFO put in its place meanwhile does not wait for a writer.
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return ERROR_COULD_NOT_OPEN_FILE;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_dev != before.st_dev || info.st_ino != before.st_ino) {
    close(fd);
    return ERROR_COULD_NOT_OPEN_FILE;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int result = yr_scanner_scan_fd(scanner, fd);
  close(fd);
  return result;
}
