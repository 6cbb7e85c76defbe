// The run's output folder: made when missing, and held for one run at a time.
#include "internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

DWORD MakeOutputFolder(LPCWSTR path) {
  if (path == nullptr || path[0] == 0)
    return ERROR_PATH_NOT_FOUND;
  std::string native = NativePath(path);
  // 0700 from the start, whatever the umask.
  if (mkdir(native.c_str(), 0700) == 0)
    return ERROR_SUCCESS;
  int error = errno;
  if (error == EEXIST) {
    struct stat info;
    if (stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return ERROR_ALREADY_EXISTS;
    return ERROR_DIRECTORY;
  }
  if (error == ENOENT || error == ENOTDIR)
    return ERROR_PATH_NOT_FOUND;
  return ErrorFromErrno(error);
}

HANDLE LockOutputFolder(LPCWSTR folder) {
  if (folder == nullptr || folder[0] == 0)
    return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::string native = NativePath(folder);
  int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return FailWithErrno(INVALID_HANDLE_VALUE);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    return FailWith(error == EWOULDBLOCK ? DWORD(ERROR_LOCK_VIOLATION)
                                         : ErrorFromErrno(error),
                    INVALID_HANDLE_VALUE);
  }
  auto *object = new HandleObject;
  object->kind = HandleKind::File;
  object->fd = fd;
  SetLastError(ERROR_SUCCESS);
  return object;
}
