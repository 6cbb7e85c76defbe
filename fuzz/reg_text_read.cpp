// Fuzz target: the registry file reader on any bytes. A text that parses
// gives a tree within the format's limits, in folded order, with sections
// that lie within the text; written back in its own form it reads back as
// the same tree.
#include "fuzz_util.h"

static void CheckKey(const RegKey &key, size_t depth) {
  FUZZ_CHECK(depth <= 513, "%zu levels", depth);
  for (size_t i = 0; i < key.subkeys.size(); i++) {
    const RegKey &child = *key.subkeys[i];
    FUZZ_CHECK(child.parent == &key, "%s", Shown(child.name).c_str());
    FUZZ_CHECK(child.folded == FoldRegName(child.name), "%s",
               Shown(child.name).c_str());
    FUZZ_CHECK(!child.name.empty() && child.name.size() <= 255, "%zu",
               child.name.size());
    FUZZ_CHECK(i == 0 || key.subkeys[i - 1]->folded < child.folded, "%s",
               Shown(child.name).c_str());
    CheckKey(child, depth + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string bytes(reinterpret_cast<const char *>(data), size);
  RegText text;
  RegTextError error;
  if (!ParseRegText(bytes, &text, &error)) {
    FUZZ_CHECK(error.line >= 1 && !error.what.empty(), "line %zu", error.line);
    return 0;
  }
  std::vector<RegTextSubtree> keys;
  for (const auto &root : text.roots) {
    if (root == nullptr)
      continue;
    CheckKey(*root, 1);
    if (!root->values.empty())
      keys.push_back({root.get(), root->name});
    for (const auto &child : root->subkeys)
      keys.push_back({child.get(), root->name + WCHAR('\\') + child->name});
  }
  size_t last = 0;
  for (const RegTextSection &section : text.sections) {
    FUZZ_CHECK(section.begin >= last && section.begin <= section.headerEnd &&
                   section.headerEnd <= section.end &&
                   section.end <= bytes.size(),
               "%zu %zu %zu", section.begin, section.headerEnd, section.end);
    last = section.end;
  }
  std::string written, why;
  if (!WriteRegText(keys, text.format, &written, &why))
    return 0;
  RegText again;
  FUZZ_CHECK(ParseRegText(written, &again, &error), "line %zu: %s", error.line,
             error.what.c_str());
  for (size_t i = 0; i < RegRootCount; i++) {
    if (text.roots[i] == nullptr)
      continue;
    // The root's own values are written only where it has some.
    std::string before = DumpTree(*text.roots[i], "root");
    std::string after = DumpTree(*again.roots[i], "root");
    FUZZ_CHECK(before == after, "\n%s\n--- read back as ---\n%s",
               before.c_str(), after.c_str());
  }
  return 0;
}
