// Standard output for the wide printer on Windows.
#include "../platform.h"

#include <cwchar>

// On a console, the runtime's wide output in the default C locale loses every
// character outside ASCII, so the text goes to the console as UTF-16 itself.
// A redirected stdout gets the runtime's own wide output, as wprintf would
// give it.
void WriteWideToStdout(const WString &text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  if (output != INVALID_HANDLE_VALUE && output != nullptr &&
      GetConsoleMode(output, &mode)) {
    fflush(stdout);
    DWORD written;
    WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()),
                  &written, nullptr);
    return;
  }
  fputws(text.c_str(), stdout);
}
