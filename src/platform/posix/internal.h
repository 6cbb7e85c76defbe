// Helpers shared by the POSIX back end's files; not part of the layer's API.
#pragma once

#include "../platform.h"

#include <string>
#include <sys/types.h>

// What a HANDLE points at on POSIX.
enum class HandleKind { File, StdStream, Token, Find, Process, Snapshot, Removal };

struct HandleObject {
  HandleKind kind;
  int fd = -1;
};

HandleObject *AsHandle(HANDLE handle, HandleKind kind);
// Releases a process or snapshot handle (processes.cpp); CloseHandle
// passes those kinds here.
BOOL CloseProcessHandle(HandleObject *object);
// A handle with DELETE access on a name (removal.cpp): opened by CreateFileW,
// released by CloseHandle.
HANDLE OpenRemovalHandle(const std::string &path);
BOOL CloseRemovalHandle(HandleObject *object);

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

// The Win32 attributes of a file as stat describes it: a directory, a
// device (anything but a regular file), or a file, read-only when its owner
// may not write it.
DWORD AttributesOf(const struct stat &info);

// UTF-16 <-> UTF-8 with stray bytes carried as U+DC80..U+DCFF.
std::u16string Utf8ToUtf16(const char *bytes, size_t count);
std::string Utf16ToUtf8(const char16_t *units, size_t count);

// A Win32 path as the POSIX file system takes it: UTF-8, "\" read as "/",
// a leading "\\?\" dropped.
std::string NativePath(LPCWSTR path);
std::string NativePath(const char *path);

// Opens a regular file and nothing else: FIFOs, sockets and devices are
// refused (ERROR_ACCESS_DENIED) without being opened. Returns the descriptor,
// or -1 with the last error set and errno as open left it.
int OpenRegularFile(const std::string &path, int flags, mode_t mode);
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a path that is not there.
DWORD MissingPathError(const std::string &path);
// Flushes the folder that holds a path, so that a new name in it is durable.
void FlushParentDirectory(const std::string &path);
// A directory, as CreateFileW opens it with FILE_FLAG_BACKUP_SEMANTICS.
HANDLE OpenDirectoryHandle(const std::string &path);
