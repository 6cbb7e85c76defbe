// Code page conversion: every code page is UTF-8, and bytes that are not valid
// UTF-8 travel through UTF-16 as lone surrogates U+DC80..U+DCFF.
#include "internal.h"

#include <cstring>

static const char16_t EscapeBase = 0xDC00;

// Length of the valid UTF-8 sequence at bytes[0..count), or 0 when it is not
// one (overlong forms, encoded surrogates and values past U+10FFFF included).
static size_t ValidSequenceLength(const unsigned char *bytes, size_t count,
                                  char32_t *codePoint) {
  unsigned char lead = bytes[0];
  size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (length > count)
    return 0;
  for (size_t i = 1; i < length; i++) {
    if ((bytes[i] & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *codePoint = value;
  return length;
}

std::u16string Utf8ToUtf16(const char *text, size_t count) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  std::u16string out;
  out.reserve(count);
  size_t i = 0;
  while (i < count) {
    char32_t codePoint;
    size_t length = ValidSequenceLength(bytes + i, count - i, &codePoint);
    if (length == 0) {
      out.push_back(static_cast<char16_t>(EscapeBase + bytes[i]));
      i++;
      continue;
    }
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(codePoint));
    }
    i += length;
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t *units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      char32_t high = unit - 0xD800;
      char32_t low = units[i + 1] - 0xDC00;
      AppendUtf8(out, 0x10000 + (high << 10) + low);
      i++;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(static_cast<char>(unit - EscapeBase));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD); // a lone surrogate of other origin
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

static bool KnownCodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_UTF8;
}

static bool HasEscapes(const std::u16string &units) {
  for (char16_t unit : units) {
    if (unit >= 0xDC80 && unit <= 0xDCFF)
      return true;
  }
  return false;
}

// Whether a UTF-16 text holds a surrogate that is not part of a pair.
static bool HasLoneSurrogate(const WCHAR *units, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < count &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
      i++;
    else if (units[i] >= 0xD800 && units[i] <= 0xDFFF)
      return true;
  }
  return false;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                        int multiByteCount, LPWSTR wide, int wideCount) {
  if (!KnownCodePage(codePage) || multiByte == nullptr || multiByteCount == 0 ||
      multiByteCount < -1 || wideCount < 0 ||
      (wideCount > 0 && wide == nullptr))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  size_t count = multiByteCount == -1 ? std::strlen(multiByte) + 1
                                      : static_cast<size_t>(multiByteCount);
  std::u16string out = Utf8ToUtf16(multiByte, count);
  if ((flags & MB_ERR_INVALID_CHARS) && HasEscapes(out))
    return FailWith(ERROR_NO_UNICODE_TRANSLATION, 0);
  if (out.size() > 0x7FFFFFFF)
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  int needed = static_cast<int>(out.size());
  if (wideCount == 0)
    return needed;
  if (needed > wideCount)
    return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
  return needed;
}

static size_t WideLength(LPCWSTR wide) {
  size_t length = 0;
  while (wide[length] != 0)
    length++;
  return length;
}

// The OEM code page is where text leaves for other readers (the report, which
// YAML readers load only as valid UTF-8): a unit that no character stands for
// (a lone surrogate, a byte carried over from a name that was not UTF-8)
// becomes the default character, as Windows writes it for what its OEM code
// page cannot represent. CP_ACP keeps such bytes, so names round-trip.
static std::string Utf16ToOem(const WCHAR *units, size_t count,
                              LPCSTR defaultChar, bool *usedDefault) {
  char replacement =
      defaultChar != nullptr && defaultChar[0] != 0 ? defaultChar[0] : '?';
  std::string out;
  out.reserve(count);
  size_t start = 0;
  for (size_t i = 0; i < count; i++) {
    bool pair = units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < count &&
                units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (pair) {
      i++;
      continue;
    }
    if (units[i] < 0xD800 || units[i] > 0xDFFF)
      continue;
    out += Utf16ToUtf8(units + start, i - start);
    out.push_back(replacement);
    *usedDefault = true;
    start = i + 1;
  }
  out += Utf16ToUtf8(units + start, count - start);
  return out;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount,
                        LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar) {
  if (!KnownCodePage(codePage) || wide == nullptr || wideCount == 0 ||
      wideCount < -1 || multiByteCount < 0 ||
      (multiByteCount > 0 && multiByte == nullptr))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  // As on Windows, UTF-8 has no default character to ask for.
  if (codePage == CP_UTF8 &&
      (defaultChar != nullptr || usedDefaultChar != nullptr))
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  size_t count =
      wideCount == -1 ? WideLength(wide) + 1 : static_cast<size_t>(wideCount);
  if ((flags & WC_ERR_INVALID_CHARS) && HasLoneSurrogate(wide, count))
    return FailWith(ERROR_NO_UNICODE_TRANSLATION, 0);
  bool usedDefault = false;
  std::string out = codePage == CP_OEMCP
                        ? Utf16ToOem(wide, count, defaultChar, &usedDefault)
                        : Utf16ToUtf8(wide, count);
  if (usedDefaultChar != nullptr)
    *usedDefaultChar = usedDefault ? TRUE : FALSE;
  if (out.size() > 0x7FFFFFFF)
    return FailWith(ERROR_INVALID_PARAMETER, 0);
  int needed = static_cast<int>(out.size());
  if (multiByteCount == 0)
    return needed;
  if (needed > multiByteCount)
    return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(multiByte, out.data(), out.size());
  return needed;
}
