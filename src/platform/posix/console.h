// Console: the standard handles and the console window.
//
// Trivial stubs: there is no console window to shape here, so the title and
// the screen buffer size succeed and do nothing. GetStdHandle gives handles
// on the process's own standard streams, which CloseHandle leaves open.
// Simple adaptor: GetConsoleMode succeeds exactly for a stream that is a
// terminal (isatty), as it succeeds on Windows only for a console.
#pragma once

#include "types.h"

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

typedef struct _COORD {
  SHORT X;
  SHORT Y;
} COORD;

HANDLE GetStdHandle(DWORD stdHandle);
BOOL SetConsoleTitleW(LPCWSTR title);
BOOL SetConsoleScreenBufferSize(HANDLE console, COORD size);
// ERROR_INVALID_HANDLE for a stream that is not a terminal.
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);
