// The console printers that every subsystem prints through, and the report of
// a failed platform call. The OS-specific output call (WriteWideToStdout)
// stays in src/platform.
#pragma once

#include "platform/platform.h"

#include <cstdarg>

// Narrow console printer: printf semantics, writes to stdout.
int ConsolePrintA(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Wide console printer: the format is UTF-16 and each %s takes a UTF-16
// string; widths and precisions count UTF-16 units. Writes to the same stdout
// stream as the narrow printer, so the two interleave in call order.
int ConsolePrintW(const WCHAR *format, ...);

// Formats like ConsolePrintW into a UTF-16 string. Understands the flags
// "-0+ #", a width and precision (digits or *), the length modifiers h, l, ll,
// z and I64, and the conversions s c d i u x X o p and %%. A null %s argument
// prints "(null)".
WString FormatWide(const WCHAR *format, va_list args);

// Prints a failed platform call's code and its system text:
// "ERROR CODE:%d\n" and "ERROR MESSAGE:%s\n".
void PrintErrorCode(DWORD code);
