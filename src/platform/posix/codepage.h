// Code pages: MultiByteToWideChar and WideCharToMultiByte.
//
// Simple adaptors: CP_ACP, CP_OEMCP and CP_UTF8 are all UTF-8 here. A byte
// that is not part of valid UTF-8 becomes the lone surrogate U+DC80..U+DCFF
// and turns back into the same byte, so a name read from disk round-trips
// exactly. CP_OEMCP is the exception on the way out: what no character
// stands for becomes the default character ("?" unless one is given), as
// Windows writes it for what the OEM code page cannot represent.
#pragma once

#include "types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                        int multiByteCount, LPWSTR wide, int wideCount);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount,
                        LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar);
