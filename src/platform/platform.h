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
