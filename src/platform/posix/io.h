// The layer's low-level I/O helpers: one way to open a file, read or write
// it whole, flush a directory and turn a time into a
// FILETIME. Every file of the POSIX layer uses these instead of its own
// copies (the registry store's file I/O included).
//
// Conventions: a helper that fails returns false (or -1) with errno saying
// why. Only the ones that say so (OpenRegularFile) also set the thread's last
// error; the others leave it to the caller, which knows the Win32 code its
// own call should give. The bottom of the layer beside errors: these take
// native paths and call nothing else of it (StatWin32Path, which takes a
// Win32 path, is the paths' own).
#pragma once

#include "types.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Opens a regular file and nothing else, the one open of the layer: FIFOs,
// sockets and devices are refused (ERROR_ACCESS_DENIED, errno EACCES)
// without being opened, and a FIFO put in place after that check cannot
// block the open (O_NONBLOCK, cleared again on success). Always close-on-exec.
// With recheckIdentity, the open also fails (ERROR_ACCESS_DENIED) when the
// file it opened is not the one that the check before it saw: nothing put in
// its place meanwhile is used. O_CREAT | O_EXCL creates and never opens what
// is there, so it skips the check. Returns the descriptor, or -1 with the last
// error set and errno as open left it.
int OpenRegularFile(const std::string &path, int flags, mode_t mode,
                    bool recheckIdentity = false);

// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a path that is not there:
// Windows tells a missing file from a missing folder on the way to it.
// Leaves errno as it was.
DWORD MissingPathError(const std::string &path);

// Writes all count bytes, retrying after interruptions. False with errno set
// (ENOSPC when the file takes no more); *written, when given, receives what
// was written either way.
bool WriteAll(int fd, const void *bytes, size_t count,
              size_t *written = nullptr);

// Reads from the current offset to the end of the file into *bytes (which it
// replaces), retrying after interruptions. False with errno set; EFBIG when
// the file holds more than limit bytes.
bool ReadAll(int fd, std::string *bytes,
             size_t limit = static_cast<size_t>(-1));

// The folder a path lies in: "." for a bare name, "/" for a name in the root.
std::string ParentDirectory(const std::string &path);

// Puts a directory's entries (a new name, a rename) on stable storage.
bool FlushDirectory(const std::string &directory);

// A time as Windows gives it: 100-nanosecond intervals since 1601-01-01.
FILETIME FileTimeOf(const struct timespec &time);
