// Fuzz target: the registry file writer. A key tree made from the input is
// written in every form; what is written must read back (by the reader) as
// exactly that tree. In the form of a key backup (UTF-16, version 5.00) the
// writer may refuse only a tree that the format cannot hold: a name with a
// line break, a name too long, a key too deep, two names that the registry
// takes for one.
#include "fuzz_util.h"

#include <unordered_set>

namespace {

// Takes the input a piece at a time.
struct Input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  unsigned Byte() { return at < size ? data[at++] : 0; }
  WCHAR Unit() {
    // Mostly letters, now and then anything, so that names collide by case
    // and hold what is hard to write.
    unsigned choice = Byte();
    if (choice < 160)
      return static_cast<WCHAR>("aAbBeE\xC9\xE9"[choice % 8] & 0xFF);
    if (choice < 200) {
      static const WCHAR Hard[] = {
          '\\', '"', '\r',   '\n',   0,      ' ',    '[',    ']',    '=',  ';',
          '#',  '@', 0xD800, 0xDC80, 0xDCC3, 0xDCA9, 0xDE00, 0xFEFF, 0x3C2};
      return Hard[choice % (sizeof Hard / sizeof Hard[0])];
    }
    return static_cast<WCHAR>(Byte() | Byte() << 8);
  }
  WString Name(size_t longest) {
    unsigned length = Byte();
    if (length >= 250)
      length = static_cast<unsigned>(longest) - 2 + (length - 250) % 4;
    WString name;
    for (unsigned i = 0; i < length && !empty(); i++)
      name.push_back(Unit());
    if (length > 0 && name.size() < length)
      name.resize(length, 'x');
    return name;
  }
};

bool Breaks(const WString &name) {
  return name.find(WCHAR('\r')) != WString::npos ||
         name.find(WCHAR('\n')) != WString::npos;
}

// Keys named "\" or empty, or with "\" in them, cannot stand in a key line;
// they are left out of the trees made here.
bool KeyNameAllowed(const WString &name) {
  return !name.empty() && name.find(WCHAR('\\')) == WString::npos;
}

void Build(Input &in, RegKey &key, size_t depth, size_t *keys) {
  unsigned values = in.Byte() % 6;
  for (unsigned i = 0; i < values && !in.empty(); i++) {
    RegValue value;
    value.name = in.Name(16383);
    unsigned type = in.Byte();
    value.type =
        type < 200
            ? type % 12
            : (in.Byte() | in.Byte() << 8 | in.Byte() << 16 | in.Byte() << 24);
    unsigned length = in.Byte();
    if (length > 240)
      length = (length - 240) * 97; // now and then a long one
    for (unsigned b = 0; b < length; b++)
      value.data.push_back(static_cast<BYTE>(in.empty() ? 0 : in.Byte()));
    key.values.push_back(std::move(value));
  }
  unsigned subkeys = in.Byte() % 4;
  if (in.Byte() == 255)
    subkeys = 1; // a chain down towards the depth limit
  for (unsigned i = 0; i < subkeys && !in.empty() && *keys < 600; i++) {
    WString name = in.Name(255);
    if (!KeyNameAllowed(name))
      continue;
    (*keys)++;
    // Kept in the order the store keeps, by folded name; a name that folds
    // like another is put after it.
    auto child = std::make_shared<RegKey>();
    child->name = name;
    child->folded = FoldRegName(name);
    child->parent = &key;
    auto at = key.subkeys.begin();
    while (at != key.subkeys.end() && !(child->folded < (*at)->folded))
      ++at;
    at = key.subkeys.insert(at, child);
    Build(in, **at, depth + 1, keys);
  }
}

// Why the backup form cannot hold the tree, or "" when it can.
std::string Unholdable(const RegKey &key, size_t depth) {
  if (depth > 513)
    return "too deep";
  std::unordered_set<WString> names;
  for (const RegValue &value : key.values) {
    if (Breaks(value.name) || value.name.size() > 16383)
      return "value name";
    if (!names.insert(FoldRegName(value.name)).second)
      return "two values of one name";
  }
  names.clear();
  for (const auto &child : key.subkeys) {
    if (Breaks(child->name) || child->name.size() > 255)
      return "key name";
    if (!names.insert(child->folded).second)
      return "two subkeys of one name";
    std::string why = Unholdable(*child, depth + 1);
    if (!why.empty())
      return why;
  }
  return std::string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  RegKey top;
  top.name = TEXT("Svc");
  top.folded = FoldRegName(top.name);
  size_t keys = 0;
  // How deep the path above the tree is.
  unsigned above = in.Byte() % 8;
  WString path = TEXT("HKEY_LOCAL_MACHINE");
  for (unsigned i = 0; i < above; i++)
    path += TEXT("\\P");
  path += TEXT("\\Svc");
  Build(in, top, 2 + above, &keys);
  std::string before = DumpTree(top, "Svc");

  static const RegTextFormat Forms[] = {
      {RegTextEncoding::Utf16, false, true},
      {RegTextEncoding::Utf8, false, false},
      {RegTextEncoding::Utf8Bom, false, true},
      {RegTextEncoding::Utf16, true, false},
      {RegTextEncoding::Utf8, true, true},
      {RegTextEncoding::Utf8Bom, true, false},
  };
  for (size_t f = 0; f < sizeof Forms / sizeof Forms[0]; f++) {
    std::string bytes, why;
    bool written = WriteRegText({{&top, path}}, Forms[f], &bytes, &why);
    if (f == 0) {
      std::string unholdable = Unholdable(top, 2 + above);
      FUZZ_CHECK(written || !unholdable.empty(), "refused: %s\n%s", why.c_str(),
                 before.c_str());
      FUZZ_CHECK(!written || unholdable.empty(), "written though %s",
                 unholdable.c_str());
    }
    if (!written)
      continue;
    RegText text;
    RegTextError error;
    FUZZ_CHECK(ParseRegText(bytes, &text, &error), "form %zu, line %zu: %s", f,
               error.line, error.what.c_str());
    FUZZ_CHECK(text.format.encoding == Forms[f].encoding &&
                   text.format.regedit4 == Forms[f].regedit4,
               "form %zu", f);
    const RegKey *back = text.roots[2].get();
    for (unsigned i = 0; i < above && back != nullptr; i++) {
      auto next = FindRegSubkey(*back, TEXT("P"));
      back = next.get();
    }
    std::shared_ptr<RegKey> svc =
        back != nullptr ? FindRegSubkey(*back, top.folded) : nullptr;
    FUZZ_CHECK(svc != nullptr, "form %zu: no key read back", f);
    std::string after = DumpTree(*svc, "Svc");
    FUZZ_CHECK(after == before, "form %zu\n%s\n--- read back as ---\n%s", f,
               before.c_str(), after.c_str());
  }
  return 0;
}
