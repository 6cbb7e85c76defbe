// The helpers over the Win32 calls that both builds share (platform.h).
#include "platform/platform.h"

#include <cstring>
#include <type_traits>

WString AnsiToWide(const std::string &text) {
  // The terminator is converted with the text, so the result carries one.
  int count = static_cast<int>(text.size()) + 1;
  int units = MultiByteToWideChar(CP_ACP, 0, text.c_str(), count, nullptr, 0);
  if (units <= 0)
    return WString();
  std::vector<WCHAR> buffer(static_cast<size_t>(units));
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), count, buffer.data(), units);
  return WString(buffer.data());
}

void AppendUtf8(std::string &out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

bool ReadFileChunks(const WString &path, DWORD share,
                    const std::function<void(const char *, DWORD)> &take) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  std::vector<char> chunk(1 << 16);
  DWORD got = 0;
  bool failed = false;
  for (;;) {
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got,
                  nullptr)) {
      failed = true;
      break;
    }
    if (got == 0)
      break;
    take(chunk.data(), got);
  }
  DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return !failed;
}

bool ReadWholeFile(const WString &path, std::string *bytes, DWORD share) {
  std::string text;
  if (!ReadFileChunks(path, share, [&text](const char *piece, DWORD count) {
        text.append(piece, count);
      }))
    return false;
  *bytes = std::move(text);
  return true;
}

KeyPathParts SplitKeyPath(const WString &path) {
  KeyPathParts parts;
  size_t slash = path.find_last_of(WCHAR('\\'));
  if (slash == WString::npos) {
    parts.name = path;
  } else {
    parts.parent = path.substr(0, slash);
    parts.name = path.substr(slash + 1);
  }
  return parts;
}

LSTATUS ReadRegistryValue(HKEY key, const WCHAR *name, DWORD *type,
                          std::vector<BYTE> *data, DWORD limit) {
  data->clear();
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  for (int tries = 0; tries < 8 && status == ERROR_SUCCESS; tries++) {
    if (size == 0)
      return ERROR_SUCCESS;
    if (size > limit)
      break;
    data->resize(size);
    DWORD got = size;
    status = RegQueryValueExW(key, name, nullptr, type, data->data(), &got);
    if (status == ERROR_SUCCESS) {
      data->resize(got);
      return ERROR_SUCCESS;
    }
    size = got;
    if (status == ERROR_MORE_DATA)
      status = ERROR_SUCCESS; // grown meanwhile: again, at its new size
  }
  data->clear();
  return status == ERROR_SUCCESS ? static_cast<LSTATUS>(ERROR_MORE_DATA)
                                 : status;
}

WString RegistryValueText(const std::vector<BYTE> &data) {
  WString text(data.size() / sizeof(WCHAR), 0);
  if (!text.empty())
    std::memcpy(&text[0], data.data(), text.size() * sizeof(WCHAR));
  size_t end = text.find(WCHAR(0));
  if (end != WString::npos)
    text.resize(end);
  return text;
}

WString AsciiToWide(const char *text, size_t count) {
  WString out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++)
    out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(text[i])));
  return out;
}

WString AsciiToWide(const std::string &text) {
  return AsciiToWide(text.data(), text.size());
}

static WCHAR FoldAscii(WCHAR unit) {
  return unit >= 'A' && unit <= 'Z' ? static_cast<WCHAR>(unit - 'A' + 'a')
                                    : unit;
}

// Whether text starts with the count units of prefix, ASCII case aside.
template <typename Unit>
static bool StartsWithFolded(const WString &text, const Unit *prefix,
                             size_t count) {
  if (text.size() < count)
    return false;
  for (size_t i = 0; i < count; i++) {
    WCHAR other = static_cast<WCHAR>(
        static_cast<typename std::make_unsigned<Unit>::type>(prefix[i]));
    if (FoldAscii(text[i]) != FoldAscii(other))
      return false;
  }
  return true;
}

bool SameIgnoringAsciiCase(const WString &a, const WString &b) {
  return a.size() == b.size() && StartsWithFolded(a, b.data(), b.size());
}

bool SameIgnoringAsciiCase(const WString &a, const char *b) {
  size_t count = std::strlen(b);
  return a.size() == count && StartsWithFolded(a, b, count);
}

bool StartsWithIgnoringAsciiCase(const WString &text, const char *prefix) {
  return StartsWithFolded(text, prefix, std::strlen(prefix));
}
