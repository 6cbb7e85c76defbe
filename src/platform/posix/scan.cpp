// Scanning a file by name on POSIX: opened here, so that only a regular file
// reaches libyara, then scanned by its descriptor.
#include "../platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

int ScanFileByName(YR_SCAN_CONTEXT *scanner, const char *path) {
  // O_NONBLOCK: opening a FIFO waits for no writer; it is refused below.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return ERROR_COULD_NOT_OPEN_FILE;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return ERROR_COULD_NOT_OPEN_FILE;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int result = yr_scanner_scan_fd(scanner, fd);
  close(fd);
  return result;
}
