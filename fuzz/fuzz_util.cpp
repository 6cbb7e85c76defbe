// The fuzz targets' shared helpers.
#include "fuzz_util.h"

#include <filesystem>
#include <unistd.h>

namespace {

struct Scratch {
  std::string path;
  ~Scratch() {
    std::error_code ignored;
    if (!path.empty())
      std::filesystem::remove_all(path, ignored);
  }
};

} // namespace

const std::string &ScratchFolder() {
  static Scratch scratch;
  if (scratch.path.empty()) {
    std::string base =
        std::filesystem::temp_directory_path().string() + "/drel-fuzz-XXXXXX";
    if (mkdtemp(&base[0]) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    scratch.path = base;
  }
  return scratch.path;
}

std::string Shown(const WString &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    unsigned c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    char buffer[16];
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
      std::snprintf(buffer, sizeof buffer, "<%x>", c);
      out += buffer;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

static void Dump(const RegKey &key, const std::string &path, std::string &out) {
  static const char Digits[] = "0123456789abcdef";
  out += path + "\n";
  for (const RegValue &value : key.values) {
    out += "  " + Shown(value.name) + " " + std::to_string(value.type) + ":";
    for (BYTE b : value.data) {
      out += Digits[b >> 4];
      out += Digits[b & 15];
    }
    out += "\n";
  }
  for (const auto &child : key.subkeys)
    Dump(*child, path + "\\" + Shown(child->name), out);
}

std::string DumpTree(const RegKey &key, const std::string &path) {
  std::string out;
  Dump(key, path, out);
  return out;
}

void SilenceStdout() {
  static bool done = false;
  if (!done && std::freopen("/dev/null", "w", stdout) != nullptr)
    done = true;
}
