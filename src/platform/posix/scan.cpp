// Scanning a file by name on POSIX: opened here, so that only a regular file
// reaches libyara, then scanned by its descriptor. The name is a Win32 path
// like every other ("\" read as "/").
#include "internal.h"
#include "offline.h"

#include <fcntl.h>
#include <unistd.h>
#include <yara.h>

int ScanFileByName(YR_SCAN_CONTEXT *scanner, const char *path) {
  // A device can act on being opened, so anything but a regular file is
  // refused before it is opened, and what the open gets must be the file
  // that was checked.
  // On an offline run the image lies on the volume, whatever its form.
  std::string native = NativePath(OfflineImagePath(path).c_str());
  int fd = OpenRegularFile(native, O_RDONLY | O_NOCTTY, 0, true);
  if (fd < 0)
    return ERROR_COULD_NOT_OPEN_FILE;
  int result = yr_scanner_scan_fd(scanner, fd);
  close(fd);
  return result;
}
