// The registry store's text: parsing an export into keys and values, and the
// texts written back after a deletion.
//
// The store holds what importing the file into an empty registry would give:
// a [key] line creates the key and its ancestors, a [-key] line removes a key
// and everything below it, "name"=- removes a value, and a value stored twice
// keeps its first place and its last data.
#include "registry_store.h"

#include <algorithm>
#include <cstring>

const char16_t *const RootNames[RootCount] = {
    u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER", u"HKEY_LOCAL_MACHINE",
    u"HKEY_USERS",        nullptr,              u"HKEY_CURRENT_CONFIG"};
static const char16_t *const RootShortNames[RootCount] = {
    u"HKCR", u"HKCU", u"HKLM", u"HKU", nullptr, u"HKCC"};

static const size_t MaxKeyNameLength = 255;
static const size_t MaxValueNameLength = 16383;

// ---- Names ---------------------------------------------------------------------

static char16_t Upcase(char16_t c) {
  if (c < 0x80)
    return c >= 'a' && c <= 'z' ? c - 32 : c;
  if (c < 0x100) {
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
      return c - 32;
    if (c == 0xFF)
      return 0x178;
    if (c == 0xB5)
      return 0x39C;
    return c;
  }
  if (c <= 0x17F) { // Latin Extended-A: upper and lower case in pairs
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) ||
        (c >= 0x14A && c <= 0x177))
      return c & ~1u;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
      return (c & 1u) ? c : c - 1;
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2)
    return c - 32;
  switch (c) {
  case 0x3C2: return 0x3A3;
  case 0x3AC: return 0x386;
  case 0x3AD: return 0x388;
  case 0x3AE: return 0x389;
  case 0x3AF: return 0x38A;
  case 0x3CC: return 0x38C;
  case 0x3CD: return 0x38E;
  case 0x3CE: return 0x38F;
  default: break;
  }
  if (c >= 0x430 && c <= 0x44F)
    return c - 32;
  if (c >= 0x450 && c <= 0x45F)
    return c - 80;
  if (c >= 0xFF41 && c <= 0xFF5A)
    return c - 32;
  return c;
}

WString FoldName(const WString &name) {
  WString folded(name);
  for (char16_t &c : folded)
    c = Upcase(c);
  return folded;
}

static bool LessFolded(const std::shared_ptr<RegistryNode> &node,
                       const WString &folded) {
  return node->folded < folded;
}

std::shared_ptr<RegistryNode> FindSubkey(const RegistryNode &parent,
                                         const WString &folded) {
  auto at = std::lower_bound(parent.subkeys.begin(), parent.subkeys.end(),
                             folded, LessFolded);
  if (at == parent.subkeys.end() || (*at)->folded != folded)
    return nullptr;
  return *at;
}

static RegistryNode *AddSubkey(RegistryNode &parent, const WString &name) {
  WString folded = FoldName(name);
  auto at = std::lower_bound(parent.subkeys.begin(), parent.subkeys.end(),
                             folded, LessFolded);
  if (at != parent.subkeys.end() && (*at)->folded == folded)
    return at->get();
  auto node = std::make_shared<RegistryNode>();
  node->name = name;
  node->folded = std::move(folded);
  node->parent = &parent;
  return parent.subkeys.insert(at, std::move(node))->get();
}

static void RemoveSubkey(RegistryNode &parent, const RegistryNode *child) {
  for (auto at = parent.subkeys.begin(); at != parent.subkeys.end(); ++at) {
    if (at->get() == child) {
      parent.subkeys.erase(at);
      return;
    }
  }
}

WString KeyPath(const RegistryNode &node, bool folded) {
  std::vector<const RegistryNode *> chain;
  for (const RegistryNode *at = &node; at != nullptr; at = at->parent)
    chain.push_back(at);
  WString path;
  for (size_t i = chain.size(); i-- > 0;) {
    if (!path.empty())
      path += u'\\';
    path += folded ? chain[i]->folded : chain[i]->name;
  }
  return path;
}

// ---- Lines -----------------------------------------------------------------------

namespace {

struct Line {
  size_t begin; // byte offset of the line
  size_t next;  // byte offset of the line after it
  WString text; // without the line end
};

struct ParseError {
  size_t line;
  std::string what;
};

} // namespace

static bool Fail(ParseError *error, size_t line, std::string what) {
  *error = {line, std::move(what)};
  return false;
}

static void StripCarriageReturn(WString &text) {
  if (!text.empty() && text.back() == u'\r')
    text.pop_back();
}

// Splits the text into decoded lines, after the byte-order mark.
static bool SplitLines(const std::string &bytes, StoreEncoding encoding,
                       std::vector<Line> *lines, ParseError *error) {
  if (encoding == StoreEncoding::Utf16) {
    size_t count = (bytes.size() - 2) / 2;
    size_t start = 0;
    for (size_t i = 0; i <= count; i++) {
      bool atEnd = i == count;
      char16_t unit = 0;
      if (!atEnd)
        unit = static_cast<char16_t>(
            static_cast<unsigned char>(bytes[2 + 2 * i]) |
            static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
      if (!atEnd && unit != u'\n')
        continue;
      if (atEnd && start == count && !lines->empty())
        break;
      Line line{2 + 2 * start, 2 + 2 * (atEnd ? i : i + 1), WString()};
      line.text.reserve(i - start);
      for (size_t j = start; j < i; j++)
        line.text.push_back(static_cast<char16_t>(
            static_cast<unsigned char>(bytes[2 + 2 * j]) |
            static_cast<unsigned char>(bytes[3 + 2 * j]) << 8));
      StripCarriageReturn(line.text);
      lines->push_back(std::move(line));
      start = i + 1;
    }
    if ((bytes.size() - 2) % 2 != 0) {
      *error = {lines->size(), "the text ends in half a UTF-16 character"};
      return false;
    }
    return true;
  }
  size_t start = encoding == StoreEncoding::Utf8Bom ? 3 : 0;
  while (start < bytes.size() || lines->empty()) {
    size_t newline = bytes.find('\n', start);
    size_t end = newline == std::string::npos ? bytes.size() : newline;
    size_t next = newline == std::string::npos ? end : end + 1;
    Line line{start, next, Utf8ToUtf16(bytes.data() + start, end - start)};
    StripCarriageReturn(line.text);
    lines->push_back(std::move(line));
    start = next;
    if (newline == std::string::npos)
      break;
  }
  return true;
}

// ---- Values ------------------------------------------------------------------------

static bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

static size_t SkipBlanks(const WString &text, size_t at) {
  while (at < text.size() && IsBlank(text[at]))
    at++;
  return at;
}

static WString TrimRight(const WString &text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1]))
    end--;
  return text.substr(0, end);
}

static bool StartsWithAsciiNoCase(const WString &text, size_t at,
                                  const char *prefix) {
  size_t length = std::strlen(prefix);
  if (at > text.size() || text.size() - at < length)
    return false;
  for (size_t i = 0; i < length; i++) {
    if (Upcase(text[at + i]) != Upcase(static_cast<char16_t>(prefix[i])))
      return false;
  }
  return true;
}

static int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9')
    return c - u'0';
  if (c >= u'a' && c <= u'f')
    return c - u'a' + 10;
  if (c >= u'A' && c <= u'F')
    return c - u'A' + 10;
  return -1;
}

// A quoted text starting at text[at] == '"'; only \\ and \" are escapes, as
// exports write them. Leaves at after the closing quote.
static bool ParseQuoted(const WString &text, size_t *at, WString *out,
                        std::string *what) {
  size_t i = *at + 1;
  out->clear();
  while (i < text.size()) {
    char16_t c = text[i];
    if (c == u'"') {
      *at = i + 1;
      return true;
    }
    if (c == u'\\') {
      if (i + 1 < text.size() && (text[i + 1] == u'\\' || text[i + 1] == u'"')) {
        out->push_back(text[i + 1]);
        i += 2;
        continue;
      }
      *what = "an escape other than \\\\ or \\\" in a quoted text";
      return false;
    }
    out->push_back(c);
    i++;
  }
  *what = "a quoted text without its closing quote";
  return false;
}

static void AppendUtf16Bytes(std::vector<BYTE> &data, const WString &text) {
  for (char16_t c : text) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
}

// A comma-separated list of hex bytes; one trailing comma is allowed.
static bool ParseHexList(const WString &text, size_t at,
                         std::vector<BYTE> *data) {
  at = SkipBlanks(text, at);
  while (at < text.size()) {
    int high = HexDigit(text[at]);
    if (high < 0)
      return false;
    int value = high;
    at++;
    if (at < text.size() && HexDigit(text[at]) >= 0) {
      value = value * 16 + HexDigit(text[at]);
      at++;
    }
    data->push_back(static_cast<BYTE>(value));
    at = SkipBlanks(text, at);
    if (at == text.size())
      break;
    if (text[at] != u',')
      return false;
    at = SkipBlanks(text, at + 1);
  }
  return true;
}

// Text stored by a REGEDIT4 file in hex(2) and hex(7) is in the ANSI code
// page (UTF-8 here); the registry holds it as UTF-16.
static std::vector<BYTE> AnsiToUtf16Bytes(const std::vector<BYTE> &ansi) {
  WString wide = Utf8ToUtf16(reinterpret_cast<const char *>(ansi.data()),
                             ansi.size());
  std::vector<BYTE> data;
  AppendUtf16Bytes(data, wide);
  return data;
}

enum class ValueAction { Set, Remove };

// The part of a value line after "name"=. Hex lists may go on over further
// lines, each continued one ending in a backslash.
static bool ParseValueData(const std::vector<Line> &lines, size_t *index,
                           size_t at, bool regedit4, RegistryValue *value,
                           ValueAction *action, ParseError *error) {
  const WString &text = lines[*index].text;
  size_t lineNumber = *index + 1;
  *action = ValueAction::Set;
  auto fail = [&](const char *what) {
    *error = {lineNumber, what};
    return false;
  };
  auto onlyBlanksAfter = [&](size_t from) {
    return SkipBlanks(text, from) == text.size();
  };
  if (at < text.size() && text[at] == u'-') {
    if (!onlyBlanksAfter(at + 1))
      return fail("text after the value");
    *action = ValueAction::Remove;
    return true;
  }
  if (at < text.size() && text[at] == u'"') {
    WString data;
    std::string what;
    if (!ParseQuoted(text, &at, &data, &what)) {
      *error = {lineNumber, what};
      return false;
    }
    if (!onlyBlanksAfter(at))
      return fail("text after the value");
    value->type = REG_SZ;
    AppendUtf16Bytes(value->data, data);
    value->data.push_back(0);
    value->data.push_back(0);
    return true;
  }
  if (StartsWithAsciiNoCase(text, at, "dword:")) {
    WString digits = TrimRight(text.substr(at + 6));
    if (digits.empty() || digits.size() > 8)
      return fail("a dword that is not 1 to 8 hex digits");
    uint32_t number = 0;
    for (char16_t c : digits) {
      if (HexDigit(c) < 0)
        return fail("a dword that is not 1 to 8 hex digits");
      number = number * 16 + static_cast<uint32_t>(HexDigit(c));
    }
    value->type = REG_DWORD;
    for (int i = 0; i < 4; i++)
      value->data.push_back(static_cast<BYTE>(number >> (8 * i)));
    return true;
  }
  if (!StartsWithAsciiNoCase(text, at, "hex"))
    return fail("a value that is not a string, dword: or hex");
  at += 3;
  DWORD type = REG_BINARY;
  if (at < text.size() && text[at] == u'(') {
    size_t close = text.find(u')', at);
    if (close == WString::npos || close == at + 1 || close - at - 1 > 8)
      return fail("a hex(type) whose type is not 1 to 8 hex digits");
    type = 0;
    for (size_t i = at + 1; i < close; i++) {
      if (HexDigit(text[i]) < 0)
        return fail("a hex(type) whose type is not 1 to 8 hex digits");
      type = type * 16 + static_cast<DWORD>(HexDigit(text[i]));
    }
    at = close + 1;
  }
  if (at >= text.size() || text[at] != u':')
    return fail("no \":\" after hex");
  // Join the continued lines.
  WString list = TrimRight(text.substr(at + 1));
  while (!list.empty() && list.back() == u'\\') {
    list.pop_back();
    if (*index + 1 >= lines.size())
      return fail("a continued line at the end of the file");
    ++*index;
    const WString &more = lines[*index].text;
    list += TrimRight(more.substr(SkipBlanks(more, 0)));
  }
  std::vector<BYTE> data;
  if (!ParseHexList(list, 0, &data)) {
    *error = {lineNumber, "a byte list that is not hex bytes separated by "
                          "commas"};
    return false;
  }
  if (regedit4 && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ))
    data = AnsiToUtf16Bytes(data);
  value->type = type;
  value->data = std::move(data);
  return true;
}

static void StoreValue(RegistryNode &node, RegistryValue value,
                       ValueAction action) {
  WString folded = FoldName(value.name);
  for (auto at = node.values.begin(); at != node.values.end(); ++at) {
    if (FoldName(at->name) != folded)
      continue;
    if (action == ValueAction::Remove) {
      node.values.erase(at);
    } else {
      at->type = value.type;
      at->data = std::move(value.data);
    }
    return;
  }
  if (action == ValueAction::Set)
    node.values.push_back(std::move(value));
}

// ---- Keys --------------------------------------------------------------------------

static int RootIndex(const WString &name) {
  WString folded = FoldName(name);
  for (int i = 0; i < RootCount; i++) {
    if (RootNames[i] == nullptr)
      continue;
    if (folded == RootNames[i] || folded == RootShortNames[i])
      return i;
  }
  return -1;
}

// The names of a key line's path, its root first.
static bool SplitKeyPath(const WString &path, std::vector<WString> *names,
                         std::string *what) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find(u'\\', start);
    WString name = path.substr(start, slash == WString::npos ? WString::npos
                                                             : slash - start);
    if (name.empty()) {
      *what = "an empty key name in a key line";
      return false;
    }
    if (name.size() > MaxKeyNameLength) {
      *what = "a key name longer than 255 characters";
      return false;
    }
    if (name.find(u'\0') != WString::npos) {
      *what = "a NUL character in a key name";
      return false;
    }
    names->push_back(std::move(name));
    if (slash == WString::npos)
      return true;
    start = slash + 1;
  }
}

namespace {
struct SectionState {
  bool open = false;
  size_t trailingComment = std::string::npos;
};
} // namespace

static void CloseSection(RegistryStore *store, SectionState &state,
                         size_t at) {
  if (!state.open)
    return;
  store->sections.back().end =
      state.trailingComment != std::string::npos ? state.trailingComment : at;
  state.open = false;
}

static bool ParseKeyLine(RegistryStore *store, const WString &text,
                         size_t lineNumber, RegistryNode **current,
                         StoreSection *section, ParseError *error) {
  size_t close = text.rfind(u']');
  if (close == WString::npos)
    return Fail(error, lineNumber, "a key line without its closing \"]\"");
  if (SkipBlanks(text, close + 1) != text.size())
    return Fail(error, lineNumber, "text after a key line's \"]\"");
  size_t open = SkipBlanks(text, 0) + 1;
  section->removes = open < close && text[open] == u'-';
  if (section->removes)
    open++;
  std::vector<WString> names;
  std::string what;
  if (!SplitKeyPath(text.substr(open, close - open), &names, &what))
    return Fail(error, lineNumber, what);
  int root = RootIndex(names[0]);
  if (root < 0)
    return Fail(error, lineNumber, "a key line under an unknown root key");
  RegistryNode *node = store->roots[root].get();
  section->foldedPath = RootNames[root];
  for (size_t i = 1; i < names.size(); i++) {
    section->foldedPath += u'\\';
    section->foldedPath += FoldName(names[i]);
  }
  if (!section->removes) {
    for (size_t i = 1; i < names.size(); i++)
      node = AddSubkey(*node, names[i]);
    *current = node;
    return true;
  }
  if (names.size() == 1)
    return Fail(error, lineNumber, "a line that removes a root key");
  for (size_t i = 1; i < names.size() && node != nullptr; i++)
    node = FindSubkey(*node, FoldName(names[i])).get();
  if (node != nullptr)
    RemoveSubkey(*node->parent, node);
  *current = nullptr;
  return true;
}

static bool ParseValueLine(const std::vector<Line> &lines, size_t *index,
                           bool regedit4, RegistryNode *current,
                           ParseError *error) {
  const WString &text = lines[*index].text;
  size_t lineNumber = *index + 1;
  size_t at = SkipBlanks(text, 0);
  RegistryValue value;
  if (text[at] == u'@') {
    at++;
  } else if (text[at] == u'"') {
    std::string what;
    if (!ParseQuoted(text, &at, &value.name, &what))
      return Fail(error, lineNumber, what);
    if (value.name.size() > MaxValueNameLength)
      return Fail(error, lineNumber, "a value name longer than 16383 "
                                   "characters");
  } else {
    return Fail(error, lineNumber, "a line that is not a key, a value or a "
                                 "comment");
  }
  at = SkipBlanks(text, at);
  if (at >= text.size() || text[at] != u'=')
    return Fail(error, lineNumber, "no \"=\" after a value name");
  at = SkipBlanks(text, at + 1);
  ValueAction action;
  if (!ParseValueData(lines, index, at, regedit4, &value, &action, error))
    return false;
  StoreValue(*current, std::move(value), action);
  return true;
}

static bool DetectEncoding(const std::string &bytes, StoreEncoding *encoding) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    *encoding = StoreEncoding::Utf16;
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    *encoding = StoreEncoding::Utf8Bom;
  } else {
    *encoding = StoreEncoding::Utf8;
  }
  return true;
}

static bool ParseLines(const std::vector<Line> &lines, RegistryStore *store,
                       ParseError *error) {
  WString header = TrimRight(lines[0].text);
  if (header == u"Windows Registry Editor Version 5.00") {
    store->regedit4 = false;
  } else if (header == u"REGEDIT4") {
    store->regedit4 = true;
  } else {
    *error = {1, "the first line is neither \"Windows Registry Editor Version "
                 "5.00\" nor \"REGEDIT4\""};
    return false;
  }
  SectionState state;
  RegistryNode *current = nullptr;
  for (size_t i = 1; i < lines.size(); i++) {
    const WString &text = lines[i].text;
    size_t at = SkipBlanks(text, 0);
    if (at == text.size())
      continue;
    if (text[at] == u';') {
      if (state.open && state.trailingComment == std::string::npos)
        state.trailingComment = lines[i].begin;
      continue;
    }
    if (text[at] == u'[') {
      CloseSection(store, state, lines[i].begin);
      StoreSection section;
      section.begin = lines[i].begin;
      if (!ParseKeyLine(store, text, i + 1, &current, &section, error))
        return false;
      store->sections.push_back(std::move(section));
      state.open = true;
      state.trailingComment = std::string::npos;
      continue;
    }
    if (!state.open)
      return Fail(error, i + 1, "a value before the first key line");
    if (current == nullptr)
      return Fail(error, i + 1, "a value under a line that removes a key");
    if (!ParseValueLine(lines, &i, store->regedit4, current, error))
      return false;
    state.trailingComment = std::string::npos;
  }
  CloseSection(store, state, lines.back().next);
  return true;
}

bool ParseRegistryStore(const std::string &bytes, RegistryStore *store,
                        size_t *errorLine, std::string *error) {
  RegistryStore parsed;
  for (int i = 0; i < RootCount; i++) {
    if (RootNames[i] == nullptr)
      continue;
    parsed.roots[i] = std::make_shared<RegistryNode>();
    parsed.roots[i]->name = RootNames[i];
    parsed.roots[i]->folded = RootNames[i];
  }
  DetectEncoding(bytes, &parsed.encoding);
  std::vector<Line> lines;
  ParseError failure{0, std::string()};
  if (!SplitLines(bytes, parsed.encoding, &lines, &failure) ||
      !ParseLines(lines, &parsed, &failure)) {
    *errorLine = failure.line;
    *error = failure.what;
    return false;
  }
  size_t firstEnd = lines[0].next;
  parsed.crlf = firstEnd >= 2 && lines.size() > 1 &&
                (parsed.encoding == StoreEncoding::Utf16
                     ? bytes.compare(firstEnd - 4, 4, std::string("\r\0\n\0", 4)) == 0
                     : bytes.compare(firstEnd - 2, 2, "\r\n") == 0);
  if (lines.size() == 1)
    parsed.crlf = true;
  parsed.bytes = bytes;
  *store = std::move(parsed);
  return true;
}

// ---- Comparison ----------------------------------------------------------------------

bool SameTree(const RegistryNode &a, const RegistryNode &b,
              const RegistryNode *skip) {
  if (a.name != b.name || a.values.size() != b.values.size())
    return false;
  for (size_t i = 0; i < a.values.size(); i++) {
    const RegistryValue &x = a.values[i];
    const RegistryValue &y = b.values[i];
    if (x.name != y.name || x.type != y.type || x.data != y.data)
      return false;
  }
  size_t j = 0;
  for (const auto &child : b.subkeys) {
    if (child.get() == skip)
      continue;
    if (j >= a.subkeys.size() || !SameTree(*a.subkeys[j], *child, skip))
      return false;
    j++;
  }
  return j == a.subkeys.size();
}

bool SameStore(const RegistryStore &a, const RegistryStore &b,
                      const RegistryNode *skip) {
  for (int i = 0; i < RootCount; i++) {
    if (b.roots[i] != nullptr && !SameTree(*a.roots[i], *b.roots[i], skip))
      return false;
  }
  return true;
}

// ---- Writing back ----------------------------------------------------------------------

static std::string EncodeText(const WString &text, StoreEncoding encoding) {
  if (encoding != StoreEncoding::Utf16)
    return Utf16ToUtf8(text.data(), text.size());
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

static bool RereadsAs(const std::string &text, const RegistryStore &store,
                      const RegistryNode &target, RegistryStore *reread) {
  size_t line;
  std::string what;
  return ParseRegistryStore(text, reread, &line, &what) &&
         SameStore(*reread, store, &target);
}

bool SpliceOutKey(const RegistryStore &store, const RegistryNode &target,
                  std::string *text, RegistryStore *reread) {
  WString path = KeyPath(target, true);
  WString below = path + u'\\';
  std::vector<size_t> cut;
  size_t lastCreator = std::string::npos;
  for (size_t i = 0; i < store.sections.size(); i++) {
    const WString &at = store.sections[i].foldedPath;
    if (at != path && at.compare(0, below.size(), below) != 0)
      continue;
    cut.push_back(i);
    if (!store.sections[i].removes)
      lastCreator = i;
  }
  // Cutting the lines of the key's subtree may leave its parent named by no
  // line at all; then a line for the parent takes the place of the last
  // lines that created the key, after every line that removed an ancestor.
  for (int withParentLine = 0; withParentLine < 2; withParentLine++) {
    if (withParentLine && (lastCreator == std::string::npos ||
                           target.parent == nullptr))
      break;
    std::string out;
    out.reserve(store.bytes.size());
    size_t at = 0;
    for (size_t i : cut) {
      const StoreSection &section = store.sections[i];
      out.append(store.bytes, at, section.begin - at);
      if (withParentLine && i == lastCreator) {
        WString line = u'[' + KeyPath(*target.parent, false) + u']' +
                       (store.crlf ? u"\r\n" : u"\n");
        out += EncodeText(line, store.encoding);
      }
      at = section.end;
    }
    out.append(store.bytes, at, std::string::npos);
    if (RereadsAs(out, store, target, reread)) {
      *text = std::move(out);
      return true;
    }
  }
  return false;
}

static WString EscapeQuoted(const WString &text) {
  WString out;
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"')
      out += u'\\';
    out += c;
  }
  return out;
}

// A string value that an export writes as "text": one terminator at its end
// and none before it.
static bool WritableAsString(const RegistryValue &value, WString *text) {
  const std::vector<BYTE> &data = value.data;
  if (value.type != REG_SZ || data.size() < 2 || data.size() % 2 != 0)
    return false;
  text->clear();
  for (size_t i = 0; i + 2 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0 || c == u'\r' || c == u'\n')
      return false;
    text->push_back(c);
  }
  return data[data.size() - 2] == 0 && data[data.size() - 1] == 0;
}

static WString ValueLine(const RegistryValue &value, bool regedit4,
                         const WString &eol) {
  WString line = value.name.empty() ? WString(u"@=")
                                    : u'"' + EscapeQuoted(value.name) + u"\"=";
  WString text;
  if (WritableAsString(value, &text))
    return line + u'"' + EscapeQuoted(text) + u'"';
  if (value.type == REG_DWORD && value.data.size() == 4) {
    uint32_t number = value.data[0] | value.data[1] << 8 |
                      value.data[2] << 16 |
                      static_cast<uint32_t>(value.data[3]) << 24;
    char digits[16];
    std::snprintf(digits, sizeof digits, "dword:%08x", number);
    return line + Utf8ToUtf16(digits, std::strlen(digits));
  }
  std::vector<BYTE> data = value.data;
  if (regedit4 && (value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)) {
    std::u16string wide;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
      wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    std::string ansi = Utf16ToUtf8(wide.data(), wide.size());
    data.assign(ansi.begin(), ansi.end());
  }
  char prefix[24];
  if (value.type == REG_BINARY)
    std::snprintf(prefix, sizeof prefix, "hex:");
  else
    std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
  line += Utf8ToUtf16(prefix, std::strlen(prefix));
  static const char Digits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); i++) {
    line += Digits[data[i] >> 4];
    line += Digits[data[i] & 15];
    if (i + 1 < data.size()) {
      line += u',';
      if (i % 24 == 23)
        line += u"\\" + eol + u"  ";
    }
  }
  return line;
}

static void SerializeKey(const RegistryNode &node, const RegistryNode *skip,
                         bool isRoot, bool regedit4, const WString &eol,
                         WString &out) {
  if (!isRoot || !node.values.empty()) {
    out += u'[' + KeyPath(node, false) + u']' + eol;
    for (const RegistryValue &value : node.values)
      out += ValueLine(value, regedit4, eol) + eol;
    out += eol;
  }
  for (const auto &child : node.subkeys) {
    if (child.get() != skip)
      SerializeKey(*child, skip, false, regedit4, eol, out);
  }
}

std::string SerializeRegistryStore(const RegistryStore &store,
                                   const RegistryNode *skip) {
  WString eol = store.crlf ? u"\r\n" : u"\n";
  WString text = store.regedit4 ? WString(u"REGEDIT4")
                                : WString(u"Windows Registry Editor Version 5.00");
  text += eol + eol;
  for (int i = 0; i < RootCount; i++) {
    if (store.roots[i] != nullptr)
      SerializeKey(*store.roots[i], skip, true, store.regedit4, eol, text);
  }
  std::string bytes;
  if (store.encoding == StoreEncoding::Utf16)
    bytes = "\xFF\xFE";
  else if (store.encoding == StoreEncoding::Utf8Bom)
    bytes = "\xEF\xBB\xBF";
  return bytes + EncodeText(text, store.encoding);
}
