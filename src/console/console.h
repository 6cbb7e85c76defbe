// The console printers that every subsystem prints through, and the report of
// a failed platform call. The OS-specific output call (WriteWideToStdout)
// stays in src/platform.
#pragma once

#include "platform/platform.h"

#include <cstdarg>
#include <string>

// Narrow console printer: printf semantics, writes to stdout.
int ConsolePrintA(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Wide console printer: the format is UTF-16 and each %s takes a UTF-16
// string; widths and precisions count UTF-16 units. Writes to the same stdout
// stream as the narrow printer, so the two interleave in call order.
// Every %s argument is a name, path or key that came from outside (a folder
// listing, a process, the registry) and is shown with ConsoleVisible, so that
// no name can move the cursor, erase a line or forge one of its own.
int ConsolePrintW(const WCHAR *format, ...);

// A text with each control character (C0, DEL and C1: U+0000..U+001F,
// U+007F..U+009F) shown as "\xHH", e.g. "a\x1B[2Kb" for "a", ESC, "[2Kb".
// Only for the console; the report escapes such characters its own way.
WString ConsoleVisible(const WString &text);
// The same for an 8-bit text whose bytes are characters of their own value.
std::string ConsoleVisible(const std::string &text);

// Formats like ConsolePrintW into a UTF-16 string. Understands the flags
// "-0+ #", a width and precision (digits or *), the length modifiers h, l, ll,
// z and I64, and the conversions s c d i u x X o p and %%. A null %s argument
// prints "(null)".
WString FormatWide(const WCHAR *format, va_list args);

// Whether standard output is a terminal (on Windows, a console).
bool ConsoleIsTerminal();

// Prints a status line (a scan's progress) as a whole line of its own, from
// any thread: at the start of a line as it stands; after a line that the next
// print would overwrite ("\r[*]Scan ..."), after "\r\n", which ends that line
// where it stands; in the middle of any other line not at all, and returns
// false. The line holds no line end and no control character.
bool ConsolePrintStatusLine(const WString &line);

// Prints a failed platform call's code and its system text:
// "ERROR CODE:%d\n" and "ERROR MESSAGE:%s\n".
void PrintErrorCode(DWORD code);
