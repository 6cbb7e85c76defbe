// The registry file format: parsing a file into a key tree, and writing a
// key tree as "reg export" does.
//
// Divisions of this file:
//   Names       case folding, subkey order, key paths
//   Text        UTF-8 and UTF-16LE, line by line
//   Tree        applying [key], [-key], "name"=... and "name"=- in order
//   Values      the data forms after "name"=
//   Parser      header, key lines, value lines, sections
//   Writer      the export form
#include "regfile/reg_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

// Casts to the UTF-16 unit type, for characters and code points alike.
#define U16(c) static_cast<WCHAR>(c)

// Full root names, indexed by root number. The null slot has no name and is passed over wherever
// the table is walked. Every name here is upper case ASCII, so each equals its own folded form.
const WCHAR *const RegRootNames[RegRootCount] = {TEXT("HKEY_CLASSES_ROOT"),
                                                 TEXT("HKEY_CURRENT_USER"),
                                                 TEXT("HKEY_LOCAL_MACHINE"),
                                                 TEXT("HKEY_USERS"),
                                                 nullptr,
                                                 TEXT("HKEY_CURRENT_CONFIG")};
// Short forms accepted in key lines, at the same indexes as RegRootNames.
static const WCHAR *const RootShortNames[RegRootCount] = {
    TEXT("HKCR"), TEXT("HKCU"), TEXT("HKLM"),
    TEXT("HKU"),  nullptr,      TEXT("HKCC")};

static const size_t MaxKeyNameLength = 255;
static const size_t MaxValueNameLength = 16383;
// Windows keeps the registry within 512 levels; so does the tree, which
// also bounds every walk of it.
static const size_t MaxKeyDepth = 512;

// ---- Names
// -------------------------------------------------------------------

static WCHAR Upcase(WCHAR c) {
  // Maps one UTF-16 unit to its upper case for name comparison, range by range. A unit outside
  // every range listed comes back unchanged.
  unsigned u = c;
  if (u < 0x80)
    return u >= 'a' && u <= 'z' ? U16(u - 32) : c;
  // 0xE0..0xFE, except 0xF7, move down by 32. 0xFF maps to 0x178 and 0xB5 to 0x39C. The rest of
  // 0x80..0xFF stay as they are.
  if (u < 0x100) {
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7)
      return U16(u - 32);
    if (u == 0xFF)
      return U16(0x178);
    if (u == 0xB5)
      return U16(0x39C);
    return c;
  }
  if (u <= 0x17F) { // Latin Extended-A: upper and lower case in pairs
    // In these runs the upper case is the even unit of each pair: 0x101 gives 0x100.
    if ((u >= 0x100 && u <= 0x12F) || (u >= 0x132 && u <= 0x137) ||
        (u >= 0x14A && u <= 0x177))
      return U16(u & ~1u);
    // In these runs the upper case is odd, so an even unit steps down one: 0x13A gives 0x139, and
    // 0x139 stays.
    if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E))
      return (u & 1u) ? c : U16(u - 1);
    return c;
  }
  // 0x3C2 is kept out of this run because it maps to 0x3A3, not 0x3A2.
  if (u >= 0x3B1 && u <= 0x3CB && u != 0x3C2)
    return U16(u - 32);
  switch (u) {
  case 0x3C2:
    return U16(0x3A3);
  case 0x3AC:
    return U16(0x386);
  case 0x3AD:
    return U16(0x388);
  case 0x3AE:
    return U16(0x389);
  case 0x3AF:
    return U16(0x38A);
  case 0x3CC:
    return U16(0x38C);
  case 0x3CD:
    return U16(0x38E);
  case 0x3CE:
    return U16(0x38F);
  default:
    break;
  }
  if (u >= 0x430 && u <= 0x44F)
    return U16(u - 32);
  // These sit 80 above their upper case: 0x451 gives 0x401.
  if (u >= 0x450 && u <= 0x45F)
    return U16(u - 80);
  if (u >= 0xFF41 && u <= 0xFF5A)
    return U16(u - 32);
  return c;
}

// Every name comparison in this file uses this form. Two names count as one when their folded
// forms are equal.
WString FoldRegName(const WString &name) {
  WString folded(name);
  for (WCHAR &c : folded)
    c = Upcase(c);
  return folded;
}

static bool LessFolded(const std::shared_ptr<RegKey> &key,
                       const WString &folded) {
  return key->folded < folded;
}

// A binary search, so parent.subkeys must be in folded order, as AddRegSubkey and
// TreeBuilder::Finish leave it. Returns null when no subkey matches.
std::shared_ptr<RegKey> FindRegSubkey(const RegKey &parent,
                                      const WString &folded) {
  auto at = std::lower_bound(parent.subkeys.begin(), parent.subkeys.end(),
                             folded, LessFolded);
  if (at == parent.subkeys.end() || (*at)->folded != folded)
    return nullptr;
  return *at;
}

// Inserts at the sorted place so that FindRegSubkey keeps working. It does not look for a key of
// an equal folded name; a new one lands before such a key. The parent pointer is raw, and
// parent.subkeys owns the new key.
std::shared_ptr<RegKey> AddRegSubkey(RegKey &parent, const WString &name) {
  auto key = std::make_shared<RegKey>();
  key->name = name;
  key->folded = FoldRegName(name);
  key->parent = &parent;
  auto at = std::lower_bound(parent.subkeys.begin(), parent.subkeys.end(),
                             key->folded, LessFolded);
  parent.subkeys.insert(at, key);
  return key;
}

// Joins the names from the root down with backslashes, using either the folded or the given names.
// A key with no parent gives just its own name.
WString RegKeyPath(const RegKey &key, bool folded) {
  std::vector<const RegKey *> chain;
  for (const RegKey *at = &key; at != nullptr; at = at->parent)
    chain.push_back(at);
  WString path;
  for (size_t i = chain.size(); i-- > 0;) {
    if (!path.empty())
      path += U16('\\');
    path += folded ? chain[i]->folded : chain[i]->name;
  }
  return path;
}

// ---- Text
// --------------------------------------------------------------------

// UTF-8 to UTF-16; a byte that is not part of valid UTF-8 becomes the lone
// surrogate U+DC80..U+DCFF, so that any name reads and writes back as it was.
static void AppendUtf8(const char *bytes, size_t count, WString &out) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (i < count) {
    unsigned c = s[i];
    // The lead byte sets the sequence length. A continuation byte or 0xF8..0xFF as lead gives 0,
    // which is never valid.
    size_t length = c < 0x80         ? 1
                    : (c >> 5) == 6  ? 2
                    : (c >> 4) == 14 ? 3
                    : (c >> 3) == 30 ? 4
                                     : 0;
    unsigned code = length == 1   ? c
                    : length == 2 ? c & 0x1F
                    : length == 3 ? c & 0x0F
                                  : c & 0x07;
    // A sequence cut off by the end of count is invalid too.
    bool valid = length > 0 && i + length <= count;
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = U+00E9.
    for (size_t k = 1; valid && k < length; k++) {
      if ((s[i + k] & 0xC0) != 0x80)
        valid = false;
      else
        code = code << 6 | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms, code points past U+10FFFF and encoded surrogates, so each code point
    // has only one way in. C0 80 therefore gives two stray units, U+DCC0 and U+DC80.
    if (valid &&
        ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
         (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
         (code >= 0xD800 && code <= 0xDFFF)))
      valid = false;
    if (!valid) {
      // Only the lead byte is taken, and the next byte is tried again as a lead. Bytes under 0x80
      // are always valid, so c here is 0x80..0xFF.
      out.push_back(U16(0xDC00 | c));
      i++;
      continue;
    }
    // Above U+FFFF a pair is written: U+1F600 gives D83D DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(U16(0xD800 | (code >> 10)));
      out.push_back(U16(0xDC00 | (code & 0x3FF)));
    } else {
      out.push_back(U16(code));
    }
    i += length;
  }
}

// UTF-16 to UTF-8, the reverse of AppendUtf8. False when a surrogate has no
// UTF-8 form (one that is unpaired and not one of the stray-byte ones).
static bool ToUtf8(const WString &text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); i++) {
    unsigned c = text[i];
    // A high surrogate followed by a low one is joined back into one code point. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out->push_back(static_cast<char>(c & 0xFF));
      continue;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | c >> 6));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | c >> 12));
      out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | c >> 18));
      out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// UTF-16LE, low byte first, as registry string data is held. No terminator is added.
static void AppendUtf16Bytes(std::vector<BYTE> &data, const WString &text) {
  for (WCHAR c : text) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
}

namespace {

// Reads a text one line at a time, so that nothing but the file and the
// line at hand is held while parsing.
struct LineReader {
  // The whole text is held by reference, so it must outlive the reader.
  const std::string &bytes;
  RegTextEncoding encoding;
  size_t next = 0;   // byte offset of the line to read next
  size_t number = 0; // of the line last read, 1-based

  // The line's text without its line end; begin is its byte offset, and
  // *crlf tells whether it ended in "\r\n".
  bool Read(WString *text, size_t *begin, bool *crlf) {
    // The number > 0 test lets an empty text, or one holding only the byte-order mark, still give
    // one empty line. That way ParseHeader always has a line to look at. A text that ends in a
    // line break gives no empty line after it.
    if (next >= bytes.size() && number > 0)
      return false;
    text->clear();
    *begin = next;
    *crlf = false;
    number++;
    // Units are built low byte first. Only the unit 0x000A ends a line, and a single trailing byte
    // is not read.
    if (encoding == RegTextEncoding::Utf16) {
      size_t i = next;
      while (i + 1 < bytes.size()) {
        WCHAR c = U16(static_cast<unsigned char>(bytes[i]) |
                      static_cast<unsigned char>(bytes[i + 1]) << 8);
        i += 2;
        if (c == U16('\n')) {
          next = i;
          return Finish(text, crlf, true);
        }
        text->push_back(c);
      }
      next = bytes.size();
      return Finish(text, crlf, false);
    }
    // A 0x0A byte is always a line break in UTF-8, so the line is found before it is decoded.
    size_t newline = bytes.find('\n', next);
    size_t end = newline == std::string::npos ? bytes.size() : newline;
    AppendUtf8(bytes.data() + next, end - next, *text);
    next = newline == std::string::npos ? bytes.size() : newline + 1;
    return Finish(text, crlf, newline != std::string::npos);
  }

  bool Finish(WString *text, bool *crlf, bool ended) {
    // Only a line that ended in "\n" can lose a "\r". A "\r" at the end of the last line stays in
    // its text.
    if (ended && !text->empty() && text->back() == U16('\r')) {
      text->pop_back();
      *crlf = true;
    }
    return true;
  }
};

// ---- Tree
// ----------------------------------------------------------------------

// Applies the lines of a file to the tree in order. The indexes find a key's
// subkeys and values by folded name while the file is read; subkeys are put
// in order once at the end, so a file in any order costs no more than a
// sorted one.
struct TreeBuilder {
  // Maps each parent to a table from folded subkey name to its index in parent.subkeys. The
  // indexes stay valid while reading because subkeys are only appended, and removed ones leave a
  // null in their slot.
  std::unordered_map<const RegKey *, std::unordered_map<WString, size_t>> keys;
  // Maps each key to a table from folded value name to its index in key.values.
  std::unordered_map<const RegKey *, std::unordered_map<WString, size_t>>
      values;

  // Returns the existing subkey of that folded name, which keeps the name it was first given.
  // Otherwise appends a new subkey.
  RegKey *Child(RegKey &parent, const WString &name) {
    WString folded = FoldRegName(name);
    auto &index = keys[&parent];
    auto known = index.find(folded);
    if (known != index.end())
      return parent.subkeys[known->second].get();
    auto key = std::make_shared<RegKey>();
    key->name = name;
    key->folded = folded;
    key->parent = &parent;
    index.emplace(std::move(folded), parent.subkeys.size());
    parent.subkeys.push_back(std::move(key));
    return parent.subkeys.back().get();
  }

  // Returns null when no such subkey is known, including one removed earlier in the file.
  RegKey *Find(RegKey &parent, const WString &folded) {
    auto &index = keys[&parent];
    auto known = index.find(folded);
    return known == index.end() ? nullptr : parent.subkeys[known->second].get();
  }

  // Drops the index entries of a key and of every key below it before the key is freed. A key made
  // later at the same address then does not inherit them. MaxKeyDepth bounds the recursion.
  void Forget(const RegKey &key) {
    keys.erase(&key);
    values.erase(&key);
    for (const auto &child : key.subkeys) {
      if (child != nullptr)
        Forget(*child);
    }
  }

  // Leaves a gap, closed by Finish, so that removing costs the same however
  // many subkeys the parent has.
  void Remove(RegKey &parent, RegKey *child) {
    // ParseKeyLine only passes a child that it found through this index, so known is valid. Moving
    // out of the slot leaves the null that Finish erases, and gone frees the subtree when it goes
    // out of scope.
    auto &index = keys[&parent];
    auto known = index.find(child->folded);
    std::shared_ptr<RegKey> gone = std::move(parent.subkeys[known->second]);
    index.erase(known);
    Forget(*gone);
  }

  // A value whose folded name already exists keeps its place and its first name, and takes the new
  // type and data. A later line in the file thus overrides an earlier one.
  void SetValue(RegKey &key, RegValue value) {
    auto &index = values[&key];
    WString folded = FoldRegName(value.name);
    auto known = index.find(folded);
    if (known != index.end()) {
      key.values[known->second].type = value.type;
      key.values[known->second].data = std::move(value.data);
      return;
    }
    index.emplace(std::move(folded), key.values.size());
    key.values.push_back(std::move(value));
  }

  void RemoveValue(RegKey &key, const WString &name) {
    auto &index = values[&key];
    auto known = index.find(FoldRegName(name));
    if (known == index.end())
      return;
    size_t at = known->second;
    // Erasing shifts later values down, so each index above the erased one is lowered by one to
    // match.
    key.values.erase(key.values.begin() + static_cast<std::ptrdiff_t>(at));
    index.erase(known);
    for (auto &entry : index) {
      if (entry.second > at)
        entry.second--;
    }
  }

  // Runs once per root after the last line. It erases the nulls that Remove left, then sorts by
  // folded name all the way down, so that FindRegSubkey can search the tree.
  static void Finish(RegKey &key) {
    key.subkeys.erase(
        std::remove(key.subkeys.begin(), key.subkeys.end(), nullptr),
        key.subkeys.end());
    std::sort(
        key.subkeys.begin(), key.subkeys.end(),
        [](const std::shared_ptr<RegKey> &a, const std::shared_ptr<RegKey> &b) {
          return a->folded < b->folded;
        });
    for (const auto &child : key.subkeys)
      Finish(*child);
  }
};

// ---- Values
// --------------------------------------------------------------------

bool IsBlank(WCHAR c) { return c == U16(' ') || c == U16('\t'); }

size_t SkipBlanks(const WString &text, size_t at) {
  while (at < text.size() && IsBlank(text[at]))
    at++;
  return at;
}

bool IsCommentStart(WCHAR c) { return c == U16(';') || c == U16('#'); }

// Nothing but blanks, or a comment, from at on.
bool AtLineEnd(const WString &text, size_t at) {
  // A trailing "; note" after a value therefore counts as the line's end.
  at = SkipBlanks(text, at);
  return at == text.size() || text[at] == U16(';');
}

bool StartsWithAsciiNoCase(const WString &text, size_t at, const char *prefix) {
  size_t length = std::strlen(prefix);
  // Written so that no subtraction can wrap when at is past the end.
  if (at > text.size() || text.size() - at < length)
    return false;
  for (size_t i = 0; i < length; i++) {
    // Both sides go through Upcase, so "DWORD:" and "Hex" match.
    if (Upcase(text[at + i]) != Upcase(U16(prefix[i])))
      return false;
  }
  return true;
}

int HexDigit(WCHAR c) {
  if (c >= U16('0') && c <= U16('9'))
    return c - U16('0');
  if (c >= U16('a') && c <= U16('f'))
    return c - U16('a') + 10;
  if (c >= U16('A') && c <= U16('F'))
    return c - U16('A') + 10;
  return -1;
}

} // namespace

// ---- Parser
// ----------------------------------------------------------------------

namespace {

struct Parser {
  LineReader reader;
  RegText &out;
  TreeBuilder tree;
  WString line; // the line at hand
  // Byte offset in the whole text where the line at hand starts, counting any byte-order mark.
  size_t lineBegin = 0;
  bool lineCrlf = false;
  // Filled by Fail and only meaningful after a parse step returns false.
  RegTextError error;
  // True from a key line until the next key line or the end of the text.
  bool sectionOpen = false;
  // Byte offset of the first comment line since the section's last key or value line, or npos. It
  // becomes the section's end, so comments just before the next key line fall outside the section.
  size_t trailingComment = std::string::npos;
  // The key that value lines apply to. It is null after a line that removes a key.
  RegKey *current = nullptr;

  Parser(const std::string &bytes, RegText &text, RegTextEncoding encoding,
         size_t start)
      : reader{bytes, encoding, start}, out(text) {}

  // Records the number of the line being read and returns false, so callers can return its result
  // directly.
  bool Fail(const char *what) {
    error.line = reader.number;
    error.what = what;
    return false;
  }

  bool NextLine() { return reader.Read(&line, &lineBegin, &lineCrlf); }

  // A quoted text starting at line[*at] == '"'; a line break inside the
  // quotes is part of the text. Leaves *at after the closing quote.
  bool ParseQuoted(size_t *at, WString *text) {
    size_t i = *at + 1;
    // Kept so that an unclosed quote is reported at the line where it opened, not the last line.
    size_t startLine = reader.number;
    text->clear();
    while (true) {
      if (i >= line.size()) {
        // A line break inside quotes keeps the file's own line end, "\r\n" when the broken line
        // had one.
        bool crlf = lineCrlf;
        if (reader.next >= reader.bytes.size()) {
          Fail("a quoted text without its closing quote");
          error.line = startLine;
          return false;
        }
        NextLine();
        if (crlf)
          text->push_back(U16('\r'));
        text->push_back(U16('\n'));
        i = 0;
        continue;
      }
      WCHAR c = line[i];
      if (c == U16('"')) {
        *at = i + 1;
        return true;
      }
      if (c == U16('\\') && i + 1 < line.size()) {
        WCHAR e = line[i + 1];
        text->push_back(e == U16('n')   ? U16('\n')
                        : e == U16('r') ? U16('\r')
                        : e == U16('0') ? U16(0)
                                        : e);
        i += 2;
        continue;
      }
      text->push_back(c);
      i++;
    }
  }

  // A comma-separated list of hex bytes, continued over lines that end in a
  // backslash; comment lines within it are passed over.
  bool ParseHexList(size_t at, std::vector<BYTE> *data) {
    while (true) {
      at = SkipBlanks(line, at);
      if (at == line.size() || line[at] == U16(';'))
        return true;
      // Only blanks or a ';' comment may follow the continuing backslash. The following lines that
      // begin with ';' or '#' are passed over, and the first other line carries on the list.
      if (line[at] == U16('\\')) {
        if (!AtLineEnd(line, at + 1))
          return Fail("text after a \"\\\" that continues a line");
        do {
          if (reader.next >= reader.bytes.size())
            return Fail("a continued line at the end of the file");
          NextLine();
          at = SkipBlanks(line, 0);
        } while (at < line.size() && IsCommentStart(line[at]));
        continue;
      }
      // One or two hex digits make a byte: "a" gives 0x0a, "1f" gives 0x1f.
      int high = HexDigit(line[at]);
      if (high < 0)
        return Fail("a byte list that is not hex bytes separated by commas");
      int value = high;
      at++;
      if (at < line.size() && HexDigit(line[at]) >= 0)
        value = value * 16 + HexDigit(line[at++]);
      data->push_back(static_cast<BYTE>(value));
      at = SkipBlanks(line, at);
      // A comma may end the list: "01,02," at a line end gives two bytes, because the loop then
      // finds the line's end and returns.
      if (at == line.size() || line[at] == U16(';'))
        return true;
      if (line[at] != U16(','))
        return Fail("a byte list that is not hex bytes separated by commas");
      at++;
    }
  }

  // The data after "name"=. Sets *remove for "name"=-.
  bool ParseData(size_t at, RegValue *value, bool *remove) {
    *remove = false;
    // "name"=- removes the value. Only blanks or a comment may follow.
    if (at < line.size() && line[at] == U16('-')) {
      if (!AtLineEnd(line, at + 1))
        return Fail("text after the value");
      *remove = true;
      return true;
    }
    if (at < line.size() && line[at] == U16('"')) {
      WString text;
      if (!ParseQuoted(&at, &text))
        return false;
      if (!AtLineEnd(line, at))
        return Fail("text after the value");
      // REG_SZ data is the text in UTF-16LE plus a two-byte terminator, so "" gives just 00 00.
      value->type = REG_SZ;
      AppendUtf16Bytes(value->data, text);
      value->data.push_back(0);
      value->data.push_back(0);
      return true;
    }
    if (StartsWithAsciiNoCase(line, at, "dword:")) {
      at += 6;
      uint32_t number = 0;
      size_t digits = 0;
      // At most 8 digits pass the check below, so number cannot overflow. "dword:2a" stores 2a 00
      // 00 00, low byte first.
      while (at < line.size() && HexDigit(line[at]) >= 0) {
        number = number * 16 + static_cast<uint32_t>(HexDigit(line[at++]));
        digits++;
      }
      if (digits == 0 || digits > 8 || !AtLineEnd(line, at))
        return Fail("a dword that is not 1 to 8 hex digits");
      value->type = REG_DWORD;
      for (int i = 0; i < 4; i++)
        value->data.push_back(static_cast<BYTE>(number >> (8 * i)));
      return true;
    }
    if (!StartsWithAsciiNoCase(line, at, "hex"))
      return Fail("a value that is not a string, dword: or hex");
    at += 3;
    DWORD type = REG_BINARY;
    // "hex(7):" gives type 7, while a plain "hex:" gives REG_BINARY.
    if (at < line.size() && line[at] == U16('(')) {
      size_t close = line.find(U16(')'), at);
      // Needs one to eight characters between the parentheses; the loop below checks that each is
      // a hex digit.
      if (close == WString::npos || close == at + 1 || close - at - 1 > 8)
        return Fail("a hex(type) whose type is not 1 to 8 hex digits");
      type = 0;
      for (size_t i = at + 1; i < close; i++) {
        if (HexDigit(line[i]) < 0)
          return Fail("a hex(type) whose type is not 1 to 8 hex digits");
        type = type * 16 + static_cast<DWORD>(HexDigit(line[i]));
      }
      at = close + 1;
    }
    if (at >= line.size() || line[at] != U16(':'))
      return Fail("no \":\" after hex");
    std::vector<BYTE> data;
    if (!ParseHexList(at + 1, &data))
      return false;
    if (out.format.regedit4 &&
        (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
      // ANSI text in a REGEDIT4 file; the registry holds UTF-16.
      WString wide;
      AppendUtf8(reinterpret_cast<const char *>(data.data()), data.size(),
                 wide);
      data.clear();
      AppendUtf16Bytes(data, wide);
    }
    value->type = type;
    value->data = std::move(data);
    return true;
  }

  // Sets or removes one value of current. ParseLines calls it only when the line holds a non-blank
  // character and current is not null.
  bool ParseValueLine() {
    size_t at = SkipBlanks(line, 0);
    RegValue value;
    // "@" is the default value, whose name stays empty.
    if (line[at] == U16('@')) {
      at++;
    } else if (line[at] == U16('"')) {
      if (!ParseQuoted(&at, &value.name))
        return false;
      if (value.name.size() > MaxValueNameLength)
        return Fail("a value name longer than 16383 characters");
    } else {
      return Fail("a line that is not a key, a value or a comment");
    }
    at = SkipBlanks(line, at);
    if (at >= line.size() || line[at] != U16('='))
      return Fail("no \"=\" after a value name");
    at = SkipBlanks(line, at + 1);
    bool remove = false;
    if (!ParseData(at, &value, &remove))
      return false;
    if (remove)
      tree.RemoveValue(*current, value.name);
    else
      tree.SetValue(*current, std::move(value));
    return true;
  }

  // Returns the index of a root named by its full or short name in any case, or -1. The nameless
  // slot never matches.
  static int RootIndex(const WString &name) {
    WString folded = FoldRegName(name);
    for (int i = 0; i < RegRootCount; i++) {
      if (RegRootNames[i] != nullptr &&
          (folded == RegRootNames[i] || folded == RootShortNames[i]))
        return i;
    }
    return -1;
  }

  // The names of a key line's path, its root first.
  bool SplitKeyPath(const WString &path, std::vector<WString> *names) {
    // Splits at every backslash, so a leading, trailing or doubled one makes an empty name and
    // fails. The root counts as one name, so up to 513 names pass.
    size_t start = 0;
    while (true) {
      size_t slash = path.find(U16('\\'), start);
      WString name = path.substr(start, slash == WString::npos ? WString::npos
                                                               : slash - start);
      if (name.empty())
        return Fail("an empty key name in a key line");
      if (name.size() > MaxKeyNameLength)
        return Fail("a key name longer than 255 characters");
      names->push_back(std::move(name));
      if (names->size() > MaxKeyDepth + 1)
        return Fail("a key more than 512 levels deep");
      if (slash == WString::npos)
        return true;
      start = slash + 1;
    }
  }

  bool ParseKeyLine(RegTextSection *section) {
    // The last ']' closes the line, so "[HKCU\a]b]" names the key "a]b" under HKCU.
    size_t close = line.rfind(U16(']'));
    if (close == WString::npos)
      return Fail("a key line without its closing \"]\"");
    // Only blanks may follow the ']'; a comment is not allowed there.
    if (SkipBlanks(line, close + 1) != line.size())
      return Fail("text after a key line's \"]\"");
    // One past the '[' that ParseLines found as the first non-blank character.
    size_t open = SkipBlanks(line, 0) + 1;
    section->removes = open < close && line[open] == U16('-');
    if (section->removes)
      open++;
    std::vector<WString> names;
    if (!SplitKeyPath(line.substr(open, close - open), &names))
      return false;
    int root = RootIndex(names[0]);
    if (root < 0)
      return Fail("a key line under an unknown root key");
    RegKey *key = out.roots[root].get();
    // Paths always use the full root name: "[HKCU\Software]" gives "HKEY_CURRENT_USER\Software".
    // foldedPath folds only the names below the root, since the full root name is already folded.
    section->path = section->foldedPath = RegRootNames[root];
    for (size_t i = 1; i < names.size(); i++) {
      section->path += U16('\\');
      section->path += names[i];
      section->foldedPath += U16('\\');
      section->foldedPath += FoldRegName(names[i]);
    }
    if (!section->removes) {
      for (size_t i = 1; i < names.size(); i++)
        key = tree.Child(*key, names[i]);
      current = key;
      return true;
    }
    if (names.size() == 1)
      return Fail("a line that removes a root key");
    // A key that is not in the tree is not an error. The walk stops at the first missing name and
    // nothing is removed.
    for (size_t i = 1; i < names.size() && key != nullptr; i++)
      key = tree.Find(*key, FoldRegName(names[i]));
    if (key != nullptr)
      tree.Remove(*key->parent, key);
    // Value lines then fail until a key line that adds a key.
    current = nullptr;
    return true;
  }

  // Ends the open section at its trailing comments if there are any. Otherwise it ends at the
  // given offset, which is the next key line or the end of the text.
  void CloseSection(size_t at) {
    if (!sectionOpen)
      return;
    out.sections.back().end =
        trailingComment != std::string::npos ? trailingComment : at;
    sectionOpen = false;
  }

  bool ParseHeader() {
    NextLine();
    // Cuts trailing blanks. A line of blanks only gives npos + 1 == 0, an empty header.
    WString header = line.substr(0, line.find_last_not_of(TEXT(" \t")) + 1);
    // The first line's end sets the line end used when writing. A text of one line counts as
    // "\r\n".
    out.format.crlf = lineCrlf || reader.next >= reader.bytes.size();
    if (header == TEXT("Windows Registry Editor Version 5.00"))
      out.format.regedit4 = false;
    else if (header == TEXT("REGEDIT4"))
      out.format.regedit4 = true;
    else
      return Fail("the first line is neither \"Windows Registry Editor "
                  "Version 5.00\" nor \"REGEDIT4\"");
    return true;
  }

  bool ParseLines() {
    while (NextLine()) {
      size_t at = SkipBlanks(line, 0);
      if (at == line.size())
        continue;
      if (IsCommentStart(line[at])) {
        // Only the first comment in a run counts, and a blank line does not reset it.
        if (sectionOpen && trailingComment == std::string::npos)
          trailingComment = lineBegin;
        continue;
      }
      if (line[at] == U16('[')) {
        CloseSection(lineBegin);
        RegTextSection section;
        section.begin = lineBegin;
        // The byte offset just past the key line.
        section.headerEnd = reader.next;
        if (!ParseKeyLine(&section))
          return false;
        out.sections.push_back(std::move(section));
        sectionOpen = true;
        trailingComment = std::string::npos;
        continue;
      }
      if (!sectionOpen)
        return Fail("a value before the first key line");
      if (current == nullptr)
        return Fail("a value under a line that removes a key");
      if (!ParseValueLine())
        return false;
      // A value line after comments takes those comments back into the section.
      trailingComment = std::string::npos;
    }
    CloseSection(reader.bytes.size());
    return true;
  }
};

} // namespace

bool ParseRegText(const std::string &bytes, RegText *text,
                  RegTextError *error) {
  // Parsed into a local so that *text is untouched when parsing fails.
  RegText parsed;
  for (int i = 0; i < RegRootCount; i++) {
    if (RegRootNames[i] == nullptr)
      continue;
    parsed.roots[i] = std::make_shared<RegKey>();
    parsed.roots[i]->name = RegRootNames[i];
    // Root names are already upper case ASCII, so each is its own folded form.
    parsed.roots[i]->folded = RegRootNames[i];
  }
  size_t start = 0;
  // "FF FE" marks UTF-16LE and is skipped. "EF BB BF" marks UTF-8 with a byte-order mark. Anything
  // else is read as plain UTF-8.
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) {
    parsed.format.encoding = RegTextEncoding::Utf16;
    start = 2;
    // Checked before any line is read, so the error's line is counted here: it starts at 1, and
    // each 0x000A unit with a whole unit after it adds one.
    if (bytes.size() % 2 != 0) {
      *error = {0, "the text ends in half a UTF-16 character"};
      // The line is that of the last one; count them.
      size_t lines = 1;
      for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        if (bytes[i] == '\n' && bytes[i + 1] == 0 && i + 3 < bytes.size())
          lines++;
      }
      error->line = lines;
      return false;
    }
  } else if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    parsed.format.encoding = RegTextEncoding::Utf8Bom;
    start = 3;
  } else {
    parsed.format.encoding = RegTextEncoding::Utf8;
  }
  // Section offsets are into bytes itself, so they count the byte-order mark.
  Parser parser(bytes, parsed, parsed.format.encoding, start);
  if (!parser.ParseHeader() || !parser.ParseLines()) {
    *error = parser.error;
    return false;
  }
  // Subkeys are only put in order here, after every line has been applied.
  for (const auto &root : parsed.roots) {
    if (root != nullptr)
      TreeBuilder::Finish(*root);
  }
  *text = std::move(parsed);
  return true;
}

// ---- Writer
// ------------------------------------------------------------------------

namespace {

struct Writer {
  const RegTextFormat &format;
  // Checked after each key's own lines are written, before its subkeys.
  size_t limit; // of the text, in UTF-16 units
  // "\r\n" or "\n", taken from the format.
  WString eol;
  // The whole text as UTF-16 units. It is encoded only once everything is written.
  WString text;
  std::string error;

  bool Fail(const std::string &what) {
    error = what;
    return false;
  }

  // Whether a name can stand in the text: no line break, and in a UTF-8 file
  // a UTF-8 form that reads back as the same name (stray-byte units that
  // would run together into a character do not).
  bool Writable(const WString &name) {
    // A line break would split a key or value line.
    if (name.find(U16('\n')) != WString::npos ||
        name.find(U16('\r')) != WString::npos)
      return false;
    return format.encoding == RegTextEncoding::Utf16 || ReadsBackAsUtf8(name);
  }

  // Encodes, decodes again and compares. The stray units U+DCC3 U+DCA9 become the bytes C3 A9,
  // which read back as U+00E9, so they fail.
  static bool ReadsBackAsUtf8(const WString &text) {
    std::string utf8;
    if (!ToUtf8(text, &utf8))
      return false;
    WString back;
    AppendUtf8(utf8.data(), utf8.size(), back);
    return back == text;
  }

  // Names that the text could not give back as they are: too long for a key
  // or value line, or two that the registry takes for one (the second
  // would be read into the first).
  bool CheckNames(const RegKey &key, const WString &path) {
    // Compares folded names, so names that differ only in case, like "Run" and "RUN", count as
    // one.
    std::unordered_set<WString> seen;
    for (const RegValue &value : key.values) {
      if (value.name.size() > MaxValueNameLength)
        return Fail("a value name longer than 16383 characters in " +
                    Narrow(path));
      if (!seen.insert(FoldRegName(value.name)).second)
        return Fail("two values of one name in " + Narrow(path));
    }
    seen.clear();
    for (const auto &child : key.subkeys) {
      if (child->name.size() > MaxKeyNameLength)
        return Fail("a key name longer than 255 characters in " + Narrow(path));
      if (!seen.insert(FoldRegName(child->name)).second)
        return Fail("two subkeys of one name in " + Narrow(path));
    }
    return true;
  }

  // Puts a backslash before each backslash and quote, which ParseQuoted takes off again.
  static WString Escaped(const WString &name) {
    WString out;
    for (WCHAR c : name) {
      if (c == U16('\\') || c == U16('"'))
        out += U16('\\');
      out += c;
    }
    return out;
  }

  // A REG_SZ that reads back the same from "text": one terminator at its
  // end, no NUL before it, no control character, and a UTF-8 form where the
  // file is UTF-8.
  bool AsQuotedText(const RegValue &value, WString *quoted) {
    const std::vector<BYTE> &data = value.data;
    // The data must be an even count of bytes ending in 00 00. The loop below leaves that
    // terminator out.
    if (value.type != REG_SZ || data.size() < 2 || data.size() % 2 != 0 ||
        data[data.size() - 2] != 0 || data[data.size() - 1] != 0)
      return false;
    WString units;
    for (size_t i = 0; i + 2 < data.size(); i += 2) {
      WCHAR c = U16(data[i] | data[i + 1] << 8);
      // NUL counts as a control character, so a NUL before the end, a tab or a line break sends
      // the value to the hex(1) form instead.
      if (c < 0x20 || c == 0x7F)
        return false;
      // A surrogate unit, lone or paired, is refused in UTF-8 files, so such a value is written as
      // hex.
      if (format.encoding != RegTextEncoding::Utf16 && c >= 0xD800 &&
          c <= 0xDFFF)
        return false;
      units.push_back(c);
    }
    *quoted = U16('"') + Escaped(units) + U16('"');
    return true;
  }

  void Ascii(const char *s) {
    for (; *s != 0; s++)
      text.push_back(U16(*s));
  }

  // The bytes of a hex(2) or hex(7) value in a REGEDIT4 file, where they
  // are ANSI text (taken as UTF-8) and the registry's data is UTF-16. False
  // when no such bytes read back as the data: an odd count, or text that
  // has no UTF-8 form that reads back the same.
  static bool RegEdit4Bytes(const std::vector<BYTE> &data, std::string *ansi) {
    // Odd data cannot be UTF-16.
    if (data.size() % 2 != 0)
      return false;
    WString wide;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
      wide.push_back(U16(data[i] | data[i + 1] << 8));
    return ReadsBackAsUtf8(wide) && ToUtf8(wide, ansi);
  }

  // True for every value except a hex(2) or hex(7) in a REGEDIT4 file, which must convert as
  // RegEdit4Bytes does. WriteKey checks this before calling WriteValue.
  bool ValueWritable(const RegValue &value) {
    if (!format.regedit4 ||
        (value.type != REG_EXPAND_SZ && value.type != REG_MULTI_SZ))
      return true;
    std::string ansi;
    return RegEdit4Bytes(value.data, &ansi);
  }

  void WriteValue(const RegValue &value) {
    // Where the value line starts, so the width of the hex lines counts the name and "=" too.
    size_t column = text.size();
    if (value.name.empty())
      text += U16('@');
    else
      text += U16('"') + Escaped(value.name) + U16('"');
    text += U16('=');
    WString quoted;
    if (AsQuotedText(value, &quoted)) {
      text += quoted;
      text += eol;
      return;
    }
    char prefix[32];
    // Only a four-byte REG_DWORD takes the dword: form; any other size goes to hex(4).
    if (value.type == REG_DWORD && value.data.size() == 4) {
      uint32_t number = value.data[0] | value.data[1] << 8 |
                        value.data[2] << 16 |
                        static_cast<uint32_t>(value.data[3]) << 24;
      // Eight digits, zero-filled: 42 gives "dword:0000002a".
      std::snprintf(prefix, sizeof prefix, "dword:%08x", number);
      Ascii(prefix);
      text += eol;
      return;
    }
    std::vector<BYTE> data = value.data;
    if (format.regedit4 &&
        (value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)) {
      std::string ansi;
      // ValueWritable has already checked this conversion before WriteValue runs.
      RegEdit4Bytes(data, &ansi);
      data.assign(ansi.begin(), ansi.end());
    }
    if (value.type == REG_BINARY)
      std::snprintf(prefix, sizeof prefix, "hex:");
    else
      std::snprintf(prefix, sizeof prefix,
                    "hex(%x):", static_cast<unsigned>(value.type));
    Ascii(prefix);
    // Lines of at most 80 characters, continued with "\" and two blanks.
    static const char Digits[] = "0123456789abcdef";
    size_t width = text.size() - column;
    for (size_t i = 0; i < data.size(); i++) {
      bool last = i + 1 == data.size();
      // A byte takes three characters with its comma, and the last byte takes two. The line breaks
      // when the next byte would pass 79 characters, which leaves room for the backslash. A
      // continuation line starts at width 2, so it holds 25 bytes when more follow.
      if (width + (last ? 2 : 3) > 79) {
        text += U16('\\');
        text += eol;
        Ascii("  ");
        width = 2;
      }
      text += U16(Digits[data[i] >> 4]);
      text += U16(Digits[data[i] & 15]);
      width += 2;
      if (!last) {
        text += U16(',');
        width++;
      }
    }
    text += eol;
  }

  // depth: the names in path, its root included.
  bool WriteKey(const RegKey &key, const WString &path, size_t depth) {
    // Writes the key line, then the values in their stored order, a blank line, and then each
    // subkey in turn, depth first.
    if (!Writable(path))
      return Fail("a key name that cannot be written: " + Narrow(path));
    if (depth > MaxKeyDepth + 1)
      return Fail("a key more than 512 levels deep: " + Narrow(path));
    if (!CheckNames(key, path))
      return false;
    text += U16('[') + path + U16(']') + eol;
    for (const RegValue &value : key.values) {
      if (!Writable(value.name))
        return Fail("a value name that cannot be written in " + Narrow(path));
      if (!ValueWritable(value))
        return Fail("a value that a REGEDIT4 file cannot hold in " +
                    Narrow(path));
      WriteValue(value);
    }
    text += eol;
    // Checked once per key, after its values and before its subkeys.
    if (text.size() > limit)
      return Fail(RegTextTooLarge);
    for (const auto &child : key.subkeys) {
      // Child paths use the given names, so the text keeps their case.
      if (!WriteKey(*child, path + U16('\\') + child->name, depth + 1))
        return false;
    }
    return true;
  }

  // Used for error messages only. Anything but printable ASCII becomes '?'.
  static std::string Narrow(const WString &name) {
    std::string out;
    for (WCHAR c : name)
      out.push_back(c < 0x80 && c >= 0x20 ? static_cast<char>(c) : '?');
    return out;
  }
};

// Utf8Bom gives the same bytes as Utf8; WriteRegText adds the byte-order mark.
std::string Encode(const WString &text, RegTextEncoding encoding) {
  std::string bytes;
  if (encoding != RegTextEncoding::Utf16) {
    ToUtf8(text, &bytes);
    return bytes;
  }
  bytes.reserve(text.size() * 2);
  for (WCHAR c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

} // namespace

const char *const RegTextTooLarge = "the text would be larger than its limit";

// On failure *bytes is left as it was and *error says why. On success the text holds the header
// line, a blank line, and then each subtree in the order given.
bool WriteRegText(const std::vector<RegTextSubtree> &keys,
                  const RegTextFormat &format, std::string *bytes,
                  std::string *error, size_t limit) {
  Writer writer{format, limit,
                format.crlf ? WString(TEXT("\r\n")) : WString(TEXT("\n")),
                WString(), std::string()};
  writer.text = format.regedit4 ? TEXT("REGEDIT4")
                                : TEXT("Windows Registry Editor Version 5.00");
  writer.text += writer.eol + writer.eol;
  for (const RegTextSubtree &subtree : keys) {
    // depth counts the path's names, so "HKEY_CURRENT_USER\Software\X" gives 3. name counts the
    // characters since the last backslash, so any name over 255 fails here, before WriteKey runs.
    size_t depth = 1, name = 0;
    for (WCHAR c : subtree.path) {
      name = c == U16('\\') ? 0 : name + 1;
      depth += c == U16('\\');
      if (name > MaxKeyNameLength) {
        *error = "a key name longer than 255 characters: " +
                 Writer::Narrow(subtree.path);
        return false;
      }
    }
    if (!writer.WriteKey(*subtree.key, subtree.path, depth)) {
      *error = writer.error;
      return false;
    }
  }
  std::string out;
  // UTF-16 and UTF-8 with a mark get their byte-order mark first; plain UTF-8 has none.
  if (format.encoding == RegTextEncoding::Utf16)
    out = "\xFF\xFE";
  else if (format.encoding == RegTextEncoding::Utf8Bom)
    out = "\xEF\xBB\xBF";
  out += Encode(writer.text, format.encoding);
  *bytes = std::move(out);
  return true;
}

// One line with the format's line end, in the format's encoding, without any byte-order mark.
std::string EncodeRegTextLine(const WString &line,
                              const RegTextFormat &format) {
  return Encode(line + (format.crlf ? TEXT("\r\n") : TEXT("\n")),
                format.encoding);
}
