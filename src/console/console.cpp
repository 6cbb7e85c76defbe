// The console printers, the same on both builds. The wide printer formats
// with Windows' wprintf rules (%s is a UTF-16 string), which neither glibc
// (32-bit wchar_t) nor mingw's C99 printf (%s is narrow) provide.
//
// Divisions: the two printers; the wide formatter (one conversion, then the
// format); the report of a failed platform call.
#include "console/console.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// Every write to the console goes through here, under one lock: the run's
// thread prints its lines, and a scan's progress line comes from a thread of
// its own. The lock also keeps where the console's line stands, so that the
// progress line begins a line of its own.
static std::mutex ConsoleLock;

enum class LineState {
  Start,   // at the start of a line
  Rewrite, // in a line that began with "\r": the next one overwrites it
  Partial, // in a line that the next print goes on with
};
static LineState Line = LineState::Start;

// Where the line stands after text of count units is written.
template <typename Unit>
static LineState StateAfter(LineState before, const Unit *text, size_t count) {
  if (count == 0)
    return before;
  if (text[count - 1] == '\n')
    return LineState::Start;
  size_t start = count;
  while (start > 0 && text[start - 1] != '\n')
    start--;
  if (start == 0 && before != LineState::Start)
    return text[0] == '\r' && before == LineState::Rewrite ? LineState::Rewrite
                                                           : LineState::Partial;
  return text[start] == '\r' ? LineState::Rewrite : LineState::Partial;
}

template <typename Unit>
static bool HoldsLineEnd(const Unit *text, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (text[i] == '\n')
      return true;
  }
  return false;
}

// Whole lines reach the capture as soon as they are printed: a run that is
// stopped (a killed live-response script, a timeout) keeps every line it
// printed before. A line that the next one overwrites waits in the buffer.
static void WriteNarrow(const char *text, size_t count) {
  std::lock_guard<std::mutex> hold(ConsoleLock);
  fwrite(text, 1, count, stdout);
  Line = StateAfter(Line, text, count);
  if (HoldsLineEnd(text, count))
    fflush(stdout);
}

static void WriteWide(const WString &text) {
  std::lock_guard<std::mutex> hold(ConsoleLock);
  WriteWideToStdout(text);
  Line = StateAfter(Line, text.data(), text.size());
  if (HoldsLineEnd(text.data(), text.size()))
    fflush(stdout);
}

int ConsolePrintA(const char *format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return length;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    WriteNarrow(small, static_cast<size_t>(length));
  } else {
    std::vector<char> large(static_cast<size_t>(length) + 1);
    vsnprintf(large.data(), large.size(), format, again);
    WriteNarrow(large.data(), static_cast<size_t>(length));
  }
  va_end(again);
  return length;
}

static WString FormatText(const WCHAR *format, va_list arguments,
                          bool visibleArguments);

int ConsolePrintW(const WCHAR *format, ...) {
  va_list args;
  va_start(args, format);
  WString text = FormatText(format, args, true);
  va_end(args);
  WriteWide(text);
  return static_cast<int>(text.size());
}

bool ConsoleIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

bool ConsolePrintStatusLine(const WString &line) {
  std::lock_guard<std::mutex> hold(ConsoleLock);
  if (Line == LineState::Partial)
    return false;
  WString text = Line == LineState::Rewrite ? TEXT("\r\n") : WString();
  text += line;
  text += TEXT("\n");
  WriteWideToStdout(text);
  Line = LineState::Start;
  fflush(stdout);
  return true;
}

static bool IsControl(unsigned code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

static const char HexDigits[] = "0123456789ABCDEF";

WString ConsoleVisible(const WString &text) {
  WString out;
  out.reserve(text.size());
  for (WCHAR unit : text) {
    unsigned code = static_cast<unsigned>(unit);
    if (!IsControl(code)) {
      out.push_back(unit);
      continue;
    }
    for (char c : {'\\', 'x', HexDigits[code >> 4], HexDigits[code & 15]})
      out.push_back(static_cast<WCHAR>(c));
  }
  return out;
}

std::string ConsoleVisible(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned code = static_cast<unsigned char>(c);
    if (!IsControl(code)) {
      out.push_back(c);
      continue;
    }
    for (char e : {'\\', 'x', HexDigits[code >> 4], HexDigits[code & 15]})
      out.push_back(e);
  }
  return out;
}

struct Conversion {
  bool left = false;
  std::string flags;
  int width = 0;
  int precision = -1;
  std::string length; // "", "h", "hh", "l", "ll", "z", "I64", "L"
  WCHAR conversion = 0;
};

static void AppendPadded(WString &out, const WString &body,
                         const Conversion &conv) {
  size_t width = conv.width > 0 ? static_cast<size_t>(conv.width) : 0;
  size_t pad = body.size() < width ? width - body.size() : 0;
  if (!conv.left)
    out.append(pad, WCHAR(' '));
  out += body;
  if (conv.left)
    out.append(pad, WCHAR(' '));
}

static void AppendWideString(WString &out, const WCHAR *text,
                             const Conversion &conv, bool visible) {
  static const WCHAR Null[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (text == nullptr)
    text = Null;
  size_t length = 0;
  while (text[length] != 0 &&
         (conv.precision < 0 || length < static_cast<size_t>(conv.precision)))
    length++;
  WString body(text, length);
  AppendPadded(out, visible ? ConsoleVisible(body) : body, conv);
}

// A narrow string in a wide format (%hs, %S): each byte becomes one unit, as
// the text is ASCII wherever the program uses this.
static void AppendNarrowString(WString &out, const char *text,
                               const Conversion &conv) {
  if (text == nullptr)
    text = "(null)";
  size_t length = std::strlen(text);
  if (conv.precision >= 0 && length > static_cast<size_t>(conv.precision))
    length = static_cast<size_t>(conv.precision);
  AppendPadded(out, AsciiToWide(text, length), conv);
}

template <typename T>
static void AppendFormatted(WString &out, const std::string &format, T value) {
  int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n < 0)
    return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&text[0], text.size(), format.c_str(), value);
  text.resize(static_cast<size_t>(n));
  out += AsciiToWide(text.data(), text.size());
}

// Numbers are formatted by the C library from a narrow copy of the conv. The
// l modifier means the 32-bit LONG and DWORD of Win32 on every build.
static void AppendNumber(WString &out, const Conversion &conv, va_list &args) {
  std::string format = "%" + conv.flags;
  if (conv.width > 0)
    format += std::to_string(conv.width);
  if (conv.precision >= 0)
    format += "." + std::to_string(conv.precision);
  char conversion = static_cast<char>(conv.conversion);
  bool isSigned = conversion == 'd' || conversion == 'i';
  if (conversion == 'p') {
    AppendFormatted(out, format + "p", va_arg(args, void *));
  } else if (conversion == 'f' || conversion == 'e' || conversion == 'g' ||
             conversion == 'E' || conversion == 'G') {
    AppendFormatted(out, format + conversion, va_arg(args, double));
  } else if (conv.length == "ll" || conv.length == "I64") {
    format += "ll";
    format += conversion;
    if (isSigned)
      AppendFormatted(out, format, va_arg(args, long long));
    else
      AppendFormatted(out, format, va_arg(args, unsigned long long));
  } else if (conv.length == "z") {
    format += "z";
    format += conversion;
    AppendFormatted(out, format, va_arg(args, size_t));
  } else {
    if (conv.length == "h" || conv.length == "hh")
      format += conv.length;
    format += conversion;
    if (isSigned)
      AppendFormatted(out, format, va_arg(args, int));
    else
      AppendFormatted(out, format, va_arg(args, unsigned int));
  }
}

static bool IsDigit(WCHAR c) { return c >= '0' && c <= '9'; }

// Reads the conversion after a '%'; returns the position after it, or null
// when the format ends inside it.
static const WCHAR *ParseConversion(const WCHAR *p, Conversion &conv,
                                    va_list &args) {
  for (;; p++) {
    if (*p == '-')
      conv.left = true;
    else if (*p == '+' || *p == ' ' || *p == '#' || *p == '0')
      ;
    else
      break;
    conv.flags.push_back(static_cast<char>(*p));
  }
  if (*p == '*') {
    conv.width = va_arg(args, int);
    if (conv.width < 0) {
      conv.left = true;
      conv.flags.push_back('-');
      conv.width = -conv.width;
    }
    p++;
  } else {
    while (IsDigit(*p) && conv.width < 100000)
      conv.width = conv.width * 10 + (*p++ - '0');
    while (IsDigit(*p))
      p++;
  }
  if (*p == '.') {
    p++;
    conv.precision = 0;
    if (*p == '*') {
      conv.precision = va_arg(args, int);
      p++;
    } else {
      while (IsDigit(*p) && conv.precision < 100000)
        conv.precision = conv.precision * 10 + (*p++ - '0');
      while (IsDigit(*p))
        p++;
    }
  }
  if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    conv.length = "I64";
    p += 3;
  } else if (p[0] == 'l' && p[1] == 'l') {
    conv.length = "ll";
    p += 2;
  } else if (p[0] == 'h' && p[1] == 'h') {
    conv.length = "hh";
    p += 2;
  } else if (*p == 'l' || *p == 'h' || *p == 'z' || *p == 'L' || *p == 'w') {
    conv.length = std::string(1, static_cast<char>(*p));
    p++;
  }
  if (*p == 0)
    return nullptr;
  conv.conversion = *p;
  return p + 1;
}

WString FormatWide(const WCHAR *format, va_list arguments) {
  return FormatText(format, arguments, false);
}

static WString FormatText(const WCHAR *format, va_list arguments,
                          bool visibleArguments) {
  va_list args;
  va_copy(args, arguments);
  WString out;
  const WCHAR *p = format;
  while (*p != 0) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const WCHAR *start = p;
    Conversion conv;
    const WCHAR *next = ParseConversion(p + 1, conv, args);
    if (next == nullptr) {
      out.append(start);
      break;
    }
    p = next;
    switch (conv.conversion) {
    case '%':
      out.push_back('%');
      break;
    case 's':
      if (conv.length == "h")
        AppendNarrowString(out, va_arg(args, const char *), conv);
      else
        AppendWideString(out, va_arg(args, const WCHAR *), conv,
                         visibleArguments);
      break;
    case 'S':
      AppendNarrowString(out, va_arg(args, const char *), conv);
      break;
    case 'c': {
      int value = va_arg(args, int);
      WCHAR unit = conv.length == "h"
                       ? static_cast<WCHAR>(static_cast<unsigned char>(value))
                       : static_cast<WCHAR>(value);
      AppendPadded(out, WString(1, unit), conv);
      break;
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'p':
    case 'f':
    case 'e':
    case 'g':
    case 'E':
    case 'G':
      AppendNumber(out, conv, args);
      break;
    default: // not a conversion: print it as it stands
      out.append(start, p);
      break;
    }
  }
  va_end(args);
  return out;
}

void PrintErrorCode(DWORD code) {
  ConsolePrintA("ERROR CODE:%d\n", static_cast<int>(code));
  LPWSTR text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 1033, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // The system's text is the program's own and ends in "\r\n" as Windows
  // words it: printed as it stands, not made visible as a name would be.
  WString line = TEXT("ERROR MESSAGE:");
  line += length > 0 && text != nullptr ? text : TEXT("");
  line += TEXT("\n");
  WriteWide(line);
  if (text != nullptr)
    LocalFree(text);
}
