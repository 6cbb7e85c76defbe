// The thread's last error and errno translation: the bottom of the layer,
// which calls nothing of it.
#include "fail.h"

#include <cerrno>

static thread_local DWORD LastError = ERROR_SUCCESS;

DWORD GetLastError() { return LastError; }

void SetLastError(DWORD code) { LastError = code; }

DWORD ErrorFromErrno(int error) {
  switch (error) {
  case 0:
    return ERROR_SUCCESS;
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
    return ERROR_ACCESS_DENIED;
  case EEXIST:
    return ERROR_ALREADY_EXISTS;
  case ENOTEMPTY:
    return ERROR_DIR_NOT_EMPTY;
  case ENOSPC:
  case EDQUOT:
    return ERROR_DISK_FULL;
  case EFBIG:
    return ERROR_FILE_TOO_LARGE;
  case EMFILE:
  case ENFILE:
    return ERROR_TOO_MANY_OPEN_FILES;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case EINVAL:
    return ERROR_INVALID_PARAMETER;
  case EBUSY:
  case ETXTBSY:
    return ERROR_BUSY;
  case EPIPE:
    return ERROR_BROKEN_PIPE;
  case ELOOP:
    return ERROR_CANT_RESOLVE_FILENAME;
  case ESRCH:
    return ERROR_INVALID_PARAMETER;
  case EFAULT:
    return ERROR_INVALID_ADDRESS;
  case EIO:
  default:
    return ERROR_IO_DEVICE;
  }
}
