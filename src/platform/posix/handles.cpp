// Handles: the kinds a HANDLE points at and their one close path.
#include "internal.h"

#include <cerrno>
#include <unistd.h>

HandleObject *AsHandle(HANDLE handle, HandleKind kind) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    return nullptr;
  auto *object = static_cast<HandleObject *>(handle);
  if (kind == HandleKind::File && (object->kind == HandleKind::StdStream ||
                                   object->kind == HandleKind::Removal))
    return object;
  return object->kind == kind ? object : nullptr;
}

// Closes a file or a token handle.
static BOOL CloseFileObject(HandleObject *object) {
  bool closed = true;
  if (object->fd >= 0)
    closed = close(object->fd) == 0;
  int error = errno;
  delete object;
  if (!closed) {
    errno = error;
    return FailWithErrno(FALSE);
  }
  return TRUE;
}

// The one close path of every handle kind but the find handle, which only
// FindClose closes: Windows refuses it here with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  auto *object = static_cast<HandleObject *>(handle);
  switch (object->kind) {
  case HandleKind::StdStream:
    return TRUE; // the process's own streams stay open
  case HandleKind::File:
  case HandleKind::Token:
    return CloseFileObject(object);
  case HandleKind::Process:
  case HandleKind::Snapshot:
    return CloseProcessHandle(object);
  case HandleKind::Removal:
    return CloseRemovalHandle(object);
  case HandleKind::Find:
    break;
  }
  return FailWith(ERROR_INVALID_HANDLE, FALSE);
}
