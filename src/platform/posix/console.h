// Console: the standard handles and the console window.
//
// Trivial stubs: there is no console window to shape here, so the title and
// the screen buffer size succeed and do nothing. GetStdHandle gives handles
// on the process's own standard streams, which CloseHandle leaves open.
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
