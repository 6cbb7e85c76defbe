// The helpers over the Win32 calls that both builds share (platform.h).
#include "platform/platform.h"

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
