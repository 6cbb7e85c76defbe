// How a call of the POSIX layer fails: the last error set from errno or from
// a Win32 code, and the failure value returned. Below everything else of the
// layer but its last error.
#pragma once

#include "errors.h"

#include <cerrno>

// The Win32 error code for an errno value at the point of failure.
DWORD ErrorFromErrno(int error);
// Sets the last error from errno and returns the given failure value.
template <typename T> T FailWithErrno(T failure) {
  SetLastError(ErrorFromErrno(errno));
  return failure;
}
template <typename T> T FailWith(DWORD code, T failure) {
  SetLastError(code);
  return failure;
}
