// What the files of the POSIX layer share and the program does not see: the
// handle objects, errno translation, UTF-8 conversion, Win32 paths as the
// file system takes them, and the low-level I/O helpers (io.h).
#pragma once

#include "../platform.h"
#include "fail.h"
#include "io.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// What a HANDLE points at on POSIX. Every kind has one close path:
// CloseHandle for files, tokens, processes, snapshots and removal handles (a
// standard stream stays open), FindClose alone for a find handle, as on
// Windows.
enum class HandleKind {
  File,
  StdStream,
  Token,
  Find,
  Process,
  Snapshot,
  Removal
};

struct HandleObject {
  HandleKind kind;
  int fd = -1;
};

// The handle as the given kind, or null when it is none or another kind (a
// standard stream counts as a file).
HandleObject *AsHandle(HANDLE handle, HandleKind kind);
// Releases a process or snapshot handle (processes.cpp); CloseHandle
// passes those kinds here.
BOOL CloseProcessHandle(HandleObject *object);
// A handle with DELETE access on a name (removal.cpp): opened by CreateFileW,
// released by CloseHandle.
HANDLE OpenRemovalHandle(const std::string &path);
// The same for a name in a folder held open (the descriptor stays the
// caller's).
HANDLE OpenRemovalHandleAt(int folder, const std::string &name);
BOOL CloseRemovalHandle(HandleObject *object);

// The Win32 attributes of a file as stat describes it: a directory, a
// device (anything but a regular file), or a file, read-only when its owner
// may not write it.
DWORD AttributesOf(const struct stat &info);

// UTF-16 <-> UTF-8 with stray bytes carried as U+DC80..U+DCFF.
std::u16string Utf8ToUtf16(const char *bytes, size_t count);
std::string Utf16ToUtf8(const char16_t *units, size_t count);

// A Win32 path as the POSIX file system takes it: UTF-8, "\" read as "/",
// a leading "\\?\" dropped; in the wide form U+F05C read as a "\" inside a
// name.
std::string NativePath(LPCWSTR path);
std::string NativePath(const char *path);

// stat (or lstat, without followLinks) of a Win32 path; *native receives the
// path as the file system takes it. False with the last error set as Windows
// sets it for that path.
bool StatWin32Path(LPCWSTR path, std::string *native, struct stat *info,
                   bool followLinks = true);

// The private-use character that a listing shows for each "\" inside a
// name, as other Windows layers over POSIX file systems do: a Win32 path
// would read the "\" as a separator. NativePath maps it back.
const char16_t BackslashInName = 0xF05C;
// A file name from the file system as Win32 lists it; one to one, so that
// NativePath of the listed name is the name again.
std::u16string ListedName(const char *name, size_t length);

// The size of a regular file in the two halves Win32 gives it; 0 for
// anything else.
void SplitFileSize(const struct stat &info, DWORD *high, DWORD *low);

// A directory, as CreateFileW opens it with FILE_FLAG_BACKUP_SEMANTICS.
HANDLE OpenDirectoryHandle(const std::string &path);

// A mapping of a process, [start, end), as /proc/PID/maps lists it.
struct MemoryMapping {
  uint64_t start = 0, end = 0;
};
// The readable mappings of a /proc/PID/maps text, in its order; lines that
// are not in the kernel's form are passed over, and so is the kernel's own
// vsyscall page, which cannot be read.
std::vector<MemoryMapping> ReadableMappings(const std::string &maps);
