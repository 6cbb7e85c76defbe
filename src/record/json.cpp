// JSON strings in and out, for the record's lines.
#include "record/json.h"

#include <cstdio>
#include <cstdlib>

static void AppendEscape(std::string &out, unsigned unit) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", unit);
  out += escape;
}

std::string JsonString(const WString &text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); i++) {
    uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      AppendUtf8(out,
                 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      i++;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendEscape(out, unit);
    } else if (unit == '"' || unit == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(unit));
    } else if (unit == '\n') {
      out += "\\n";
    } else if (unit == '\r') {
      out += "\\r";
    } else if (unit == '\t') {
      out += "\\t";
    } else if (unit < 0x20 || unit == 0x7F) {
      AppendEscape(out, unit);
    } else {
      AppendUtf8(out, unit);
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonNarrowString(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      AppendEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// ---- Reading ----

namespace {
struct Reader {
  const std::string &text;
  size_t at = 0;
  void SkipSpace() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' ||
                                text[at] == '\r' || text[at] == '\n'))
      at++;
  }
  bool Take(char c) {
    SkipSpace();
    if (at < text.size() && text[at] == c) {
      at++;
      return true;
    }
    return false;
  }
};
} // namespace

static bool ReadHex4(Reader &r, uint32_t *unit) {
  if (r.at + 4 > r.text.size())
    return false;
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) {
    char c = r.text[r.at++];
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  *unit = value;
  return true;
}

// Decodes one UTF-8 sequence; false for bytes that are not one.
static bool ReadUtf8(Reader &r, uint32_t *code) {
  auto lead = static_cast<unsigned char>(r.text[r.at]);
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  if (lead < 0x80) {
    *code = lead;
    r.at++;
    return true;
  }
  if (extra < 0 || lead > 0xF4 ||
      r.at + static_cast<size_t>(extra) >= r.text.size())
    return false;
  uint32_t value = lead & (0x3F >> extra);
  for (int i = 1; i <= extra; i++) {
    auto next = static_cast<unsigned char>(r.text[r.at + i]);
    if ((next & 0xC0) != 0x80)
      return false;
    value = (value << 6) | (next & 0x3F);
  }
  r.at += static_cast<size_t>(extra) + 1;
  *code = value;
  return true;
}

static bool ReadString(Reader &r, WString *out) {
  if (!r.Take('"'))
    return false;
  out->clear();
  while (r.at < r.text.size()) {
    char c = r.text[r.at];
    if (c == '"') {
      r.at++;
      return true;
    }
    uint32_t code = 0;
    if (c == '\\') {
      r.at++;
      if (r.at >= r.text.size())
        return false;
      char e = r.text[r.at++];
      switch (e) {
      case '"':
      case '\\':
      case '/':
        code = static_cast<uint32_t>(e);
        break;
      case 'b':
        code = '\b';
        break;
      case 'f':
        code = '\f';
        break;
      case 'n':
        code = '\n';
        break;
      case 'r':
        code = '\r';
        break;
      case 't':
        code = '\t';
        break;
      case 'u':
        if (!ReadHex4(r, &code))
          return false;
        // Units go back as they were written, paired or not.
        out->push_back(static_cast<WCHAR>(code));
        continue;
      default:
        return false;
      }
    } else if (!ReadUtf8(r, &code)) {
      return false;
    }
    if (code >= 0x10000) {
      out->push_back(static_cast<WCHAR>(0xD800 + ((code - 0x10000) >> 10)));
      out->push_back(static_cast<WCHAR>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<WCHAR>(code));
    }
  }
  return false;
}

static bool SkipValue(Reader &r, int depth);

static bool ReadValue(Reader &r, JsonValue *value, int depth) {
  r.SkipSpace();
  if (r.at >= r.text.size())
    return false;
  char c = r.text[r.at];
  if (c == '"') {
    value->kind = JsonValue::String;
    return ReadString(r, &value->text);
  }
  if (c == '{' || c == '[') {
    value->kind = JsonValue::Other;
    return SkipValue(r, depth);
  }
  static const struct {
    const char *word;
    JsonValue::Kind kind;
    bool boolean;
  } Words[] = {{"true", JsonValue::Bool, true},
               {"false", JsonValue::Bool, false},
               {"null", JsonValue::Null, false}};
  for (const auto &word : Words) {
    size_t length = std::char_traits<char>::length(word.word);
    if (r.text.compare(r.at, length, word.word) == 0) {
      r.at += length;
      value->kind = word.kind;
      value->boolean = word.boolean;
      return true;
    }
  }
  const char *start = r.text.c_str() + r.at;
  char *end = nullptr;
  long long number = std::strtoll(start, &end, 10);
  if (end == start)
    return false;
  r.at += static_cast<size_t>(end - start);
  // A fraction or an exponent is stepped over; the record writes integers.
  while (r.at < r.text.size() &&
         std::string(".eE+-0123456789").find(r.text[r.at]) != std::string::npos)
    r.at++;
  value->kind = JsonValue::Number;
  value->number = number;
  return true;
}

// Steps over an array or an object, however deep (to a sane limit).
static bool SkipValue(Reader &r, int depth) {
  if (depth > 64)
    return false;
  bool object = r.Take('{');
  if (!object && !r.Take('['))
    return false;
  char close = object ? '}' : ']';
  if (r.Take(close))
    return true;
  do {
    JsonValue ignored;
    if (object) {
      WString key;
      if (!ReadString(r, &key) || !r.Take(':'))
        return false;
    }
    if (!ReadValue(r, &ignored, depth + 1))
      return false;
  } while (r.Take(','));
  return r.Take(close);
}

bool ParseJsonObject(const std::string &line, JsonObject *object) {
  Reader r{line};
  object->clear();
  if (!r.Take('{'))
    return false;
  if (!r.Take('}')) {
    do {
      WString key;
      JsonValue value;
      if (!ReadString(r, &key) || !r.Take(':') || !ReadValue(r, &value, 1))
        return false;
      std::string narrowKey(key.begin(), key.end());
      (*object)[narrowKey] = value;
    } while (r.Take(','));
    if (!r.Take('}'))
      return false;
  }
  r.SkipSpace();
  return r.at == r.text.size();
}
