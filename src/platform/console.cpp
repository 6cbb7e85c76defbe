// The console printers, the same on both builds. The wide printer formats
// with Windows' wprintf rules (%s is a UTF-16 string), which neither glibc
// (32-bit wchar_t) nor mingw's C99 printf (%s is narrow) provide.
#include "platform.h"

#include <cstdio>
#include <cstring>

int ConsolePrintA(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int written = vprintf(format, args);
  va_end(args);
  return written;
}

int ConsolePrintW(const WCHAR *format, ...) {
  va_list args;
  va_start(args, format);
  WString text = FormatWide(format, args);
  va_end(args);
  WriteWideToStdout(text);
  return static_cast<int>(text.size());
}

struct Spec {
  bool left = false;
  std::string flags;
  int width = 0;
  int precision = -1;
  std::string length; // "", "h", "hh", "l", "ll", "z", "I64", "L"
  WCHAR conversion = 0;
};

static void AppendPadded(WString &out, const WString &body, const Spec &spec) {
  size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  size_t pad = body.size() < width ? width - body.size() : 0;
  if (!spec.left)
    out.append(pad, WCHAR(' '));
  out += body;
  if (spec.left)
    out.append(pad, WCHAR(' '));
}

static WString Widen(const char *text, size_t count) {
  WString out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++)
    out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(text[i])));
  return out;
}

static void AppendWideString(WString &out, const WCHAR *text,
                             const Spec &spec) {
  static const WCHAR Null[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (text == nullptr)
    text = Null;
  size_t length = 0;
  while (text[length] != 0 &&
         (spec.precision < 0 || length < static_cast<size_t>(spec.precision)))
    length++;
  AppendPadded(out, WString(text, length), spec);
}

// A narrow string in a wide format (%hs, %S): each byte becomes one unit, as
// the text is ASCII wherever the program uses this.
static void AppendNarrowString(WString &out, const char *text,
                               const Spec &spec) {
  if (text == nullptr)
    text = "(null)";
  size_t length = std::strlen(text);
  if (spec.precision >= 0 && length > static_cast<size_t>(spec.precision))
    length = static_cast<size_t>(spec.precision);
  AppendPadded(out, Widen(text, length), spec);
}

template <typename T>
static void AppendFormatted(WString &out, const std::string &format, T value) {
  int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n < 0)
    return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&text[0], text.size(), format.c_str(), value);
  text.resize(static_cast<size_t>(n));
  out += Widen(text.data(), text.size());
}

// Numbers are formatted by the C library from a narrow copy of the spec. The
// l modifier means the 32-bit LONG and DWORD of Win32 on every build.
static void AppendNumber(WString &out, const Spec &spec, va_list &args) {
  std::string format = "%" + spec.flags;
  if (spec.width > 0)
    format += std::to_string(spec.width);
  if (spec.precision >= 0)
    format += "." + std::to_string(spec.precision);
  char conversion = static_cast<char>(spec.conversion);
  bool isSigned = conversion == 'd' || conversion == 'i';
  if (conversion == 'p') {
    AppendFormatted(out, format + "p", va_arg(args, void *));
  } else if (conversion == 'f' || conversion == 'e' || conversion == 'g' ||
             conversion == 'E' || conversion == 'G') {
    AppendFormatted(out, format + conversion, va_arg(args, double));
  } else if (spec.length == "ll" || spec.length == "I64") {
    format += "ll";
    format += conversion;
    if (isSigned)
      AppendFormatted(out, format, va_arg(args, long long));
    else
      AppendFormatted(out, format, va_arg(args, unsigned long long));
  } else if (spec.length == "z") {
    format += "z";
    format += conversion;
    AppendFormatted(out, format, va_arg(args, size_t));
  } else {
    if (spec.length == "h" || spec.length == "hh")
      format += spec.length;
    format += conversion;
    if (isSigned)
      AppendFormatted(out, format, va_arg(args, int));
    else
      AppendFormatted(out, format, va_arg(args, unsigned int));
  }
}

static bool IsDigit(WCHAR c) { return c >= '0' && c <= '9'; }

// Reads the spec after a '%'; returns the position after it, or null when the
// format ends inside the spec.
static const WCHAR *ParseSpec(const WCHAR *p, Spec &spec, va_list &args) {
  for (;; p++) {
    if (*p == '-')
      spec.left = true;
    else if (*p == '+' || *p == ' ' || *p == '#' || *p == '0')
      ;
    else
      break;
    spec.flags.push_back(static_cast<char>(*p));
  }
  if (*p == '*') {
    spec.width = va_arg(args, int);
    if (spec.width < 0) {
      spec.left = true;
      spec.flags.push_back('-');
      spec.width = -spec.width;
    }
    p++;
  } else {
    while (IsDigit(*p) && spec.width < 100000)
      spec.width = spec.width * 10 + (*p++ - '0');
    while (IsDigit(*p))
      p++;
  }
  if (*p == '.') {
    p++;
    spec.precision = 0;
    if (*p == '*') {
      spec.precision = va_arg(args, int);
      p++;
    } else {
      while (IsDigit(*p) && spec.precision < 100000)
        spec.precision = spec.precision * 10 + (*p++ - '0');
      while (IsDigit(*p))
        p++;
    }
  }
  if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    spec.length = "I64";
    p += 3;
  } else if (p[0] == 'l' && p[1] == 'l') {
    spec.length = "ll";
    p += 2;
  } else if (p[0] == 'h' && p[1] == 'h') {
    spec.length = "hh";
    p += 2;
  } else if (*p == 'l' || *p == 'h' || *p == 'z' || *p == 'L' || *p == 'w') {
    spec.length = std::string(1, static_cast<char>(*p));
    p++;
  }
  if (*p == 0)
    return nullptr;
  spec.conversion = *p;
  return p + 1;
}

WString FormatWide(const WCHAR *format, va_list arguments) {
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
    Spec spec;
    const WCHAR *next = ParseSpec(p + 1, spec, args);
    if (next == nullptr) {
      out.append(start);
      break;
    }
    p = next;
    switch (spec.conversion) {
    case '%':
      out.push_back('%');
      break;
    case 's':
      if (spec.length == "h")
        AppendNarrowString(out, va_arg(args, const char *), spec);
      else
        AppendWideString(out, va_arg(args, const WCHAR *), spec);
      break;
    case 'S':
      AppendNarrowString(out, va_arg(args, const char *), spec);
      break;
    case 'c': {
      int value = va_arg(args, int);
      WCHAR unit = spec.length == "h"
                       ? static_cast<WCHAR>(static_cast<unsigned char>(value))
                       : static_cast<WCHAR>(value);
      AppendPadded(out, WString(1, unit), spec);
      break;
    }
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'p':
    case 'f': case 'e': case 'g': case 'E': case 'G':
      AppendNumber(out, spec, args);
      break;
    default: // not a conversion: print the spec as it stands
      out.append(start, p);
      break;
    }
  }
  va_end(args);
  return out;
}
