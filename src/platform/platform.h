// The one header through which the program reaches the operating system.
//
// The program speaks Win32. On Windows these are the system's own calls; on
// POSIX the back end in posix/ supplies the same names with the behaviour the
// program relies on. Nothing outside src/platform tests which OS it runs on.
#pragma once

#ifdef _WIN32
#include "win32/win32.h"
#else
#include "posix/posix.h"
#endif

#include <string>

// A UTF-16 string of the program: paths, registry names, process names.
typedef std::basic_string<WCHAR> WString;

// Hands a formatted UTF-16 text to standard output (one per OS).
void WriteWideToStdout(const WString &text);

// Scans the file named by an 8-bit path with a libyara scanner, as
// yr_scanner_scan_file does, and returns libyara's result code (0 when the
// file was scanned; ERROR_COULD_NOT_OPEN_FILE, 3, when it cannot be opened).
// On POSIX the path reads "\" as "/" like every path of the layer, and
// anything but a regular file is refused unopened: a FIFO would block the run
// and a device may act on being opened.
struct YR_SCAN_CONTEXT;
int ScanFileByName(YR_SCAN_CONTEXT *scanner, const char *path);

// Makes a folder of the program's own (the backup folder) one that only its
// owner may enter, list or change: mode 0700 on POSIX. A path that is not a
// folder is left alone and counts as done; a link is never followed. On
// Windows the folder keeps the access that its parent gives it.
BOOL KeepFolderToOwner(LPCWSTR path);

// Creates a new file, and every missing folder on the way to it, without
// passing through a link: every folder on the way, from the root down, must
// be a real folder (not a symbolic link, junction or other reparse point),
// and the file is made in the very folders that were checked, whoever
// renames or swaps them meanwhile. Returns a handle open for reading and
// writing that others may open for reading or deletion, or INVALID_HANDLE_VALUE with the last error: ERROR_FILE_EXISTS
// when the name is taken (a dangling link included), ERROR_STOPPED_ON_SYMLINK
// when a link is on the way. Folders made before a failure stay.
HANDLE CreateFileOnRealFolders(LPCWSTR path);

// Scans the memory of a process with a libyara scanner, as
// yr_scanner_scan_proc does, and returns libyara's result code. On POSIX only
// the pages that the process holds (resident or swapped out) are read, as
// Windows gives libyara only committed memory: a reservation of terabytes
// costs nothing to read.
int ScanProcessMemory(YR_SCAN_CONTEXT *scanner, DWORD processId);

// What a run's record keeps of where it ran, so that an undo in another
// setting can tell. The registry store: empty for the machine's own registry
// (always on Windows); on POSIX the store file that DREL_REGISTRY names, as
// given. Whether that store is a hive file (it begins with "regf"): a hive
// of a Windows disk, never the registry of the machine drel runs on.
WString RegistryStoreName();
bool RegistryStoreIsHive();
// The mounted Windows volume of an offline run, as given or found; empty
// when the run is not offline (always on Windows).
WString OfflineVolume();

// Whether the run has the rights it needs to reach every process, service
// and file: an elevated token on Windows, root on POSIX.
bool RunsElevated();

// The owner and access of an open file as one line of text, for the record,
// and back. On POSIX "posix:MODE:UID:GID" (the mode's permission bits in
// octal); on Windows the owner, group and DACL in SDDL. Applying sets them
// on an open file; false, with the last error, when any part cannot be set
// (another owner needs root, or on Windows the restore privilege).
bool SaveFileSecurity(HANDLE file, std::string *text);
bool ApplyFileSecurity(HANDLE file, const std::string &text);

// Makes the output folder that the command line names when it is missing:
// its last name only, with no one but the program's user allowed in from its
// creation (mode 0700 on POSIX; on Windows a protected access list for SYSTEM
// and Administrators). Returns 0 when it was made, ERROR_ALREADY_EXISTS when a
// folder is there already (left as it is), ERROR_DIRECTORY when something
// else is, or the error of the creation (ERROR_PATH_NOT_FOUND for a missing
// parent).
DWORD MakeOutputFolder(LPCWSTR path);

// Holds the output folder for this run alone until the handle is closed or
// the program ends, however it ends: a second run on the same folder gets
// INVALID_HANDLE_VALUE with ERROR_LOCK_VIOLATION. On POSIX a lock on the
// folder itself; on Windows the file "drel.lock" in it, open unshared and
// deleted on close. Other failures carry their own error.
HANDLE LockOutputFolder(LPCWSTR folder);
