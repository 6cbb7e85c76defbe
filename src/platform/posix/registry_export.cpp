// The export store: a registry export text as the registry, changed by
// rewriting the text.
//
// Divisions of this file:
//   Cutting     a key's lines cut out of the text, every other byte kept
//   Checking    that the cut text still imports as the tree less the key
//   Whole text  the fallback: the tree written out anew
//   The store   deletion, creation and values, each written before it is
//               made in the tree
//
// A deletion costs what the key's lines cost: the text is not read again.
// Cutting lines can change only the keys above the cut one (a line below it
// may be what created them, or what gave them their spelling), so those are
// checked against the sections that stay; where they would change, a key
// line is put in the place of the cut lines, and where that does not do
// either, the whole tree is written out and read back before it is used.
#include "registry_store.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

struct Span {
  size_t from, to; // bytes of the old text left out
};

// A text with some sections cut out, and perhaps a key line put in.
struct Cut {
  std::vector<Span> spans;
  size_t lastCreator = std::string::npos; // of the sections cut whole
  bool insert = false;
  WString insertPath; // spelled, of the key line put in
  WString insertFolded;
};

struct ExportStore : RegistryStore {
  std::string path; // symbolic links resolved
  std::string bytes;
  RegTextFormat format;
  std::vector<RegTextSection> sections;
  struct stat info {};

  std::string ReadOnlyReason() override { return ReplaceRefusal(path); }
  bool Unchanged() override;
  DWORD DeleteTree(RegKey &key, bool contentsOnly,
                   std::shared_ptr<RegKey> *removed) override;
  DWORD CreateKey(RegKey &parent, const WString &name,
                  std::shared_ptr<RegKey> *created) override;
  DWORD SetValue(RegKey &key, const RegValue &value) override;
  DWORD DeleteValue(RegKey &key, const WString &name) override;

  DWORD Replace(const std::string &text);
  DWORD Append(const std::string &lines, RegTextSection section);
};

} // namespace

// ---- Cutting
// -------------------------------------------------------------------

static bool AtOrBelow(const WString &path, const WString &key) {
  return path.size() >= key.size() && path.compare(0, key.size(), key) == 0 &&
         (path.size() == key.size() || path[key.size()] == WCHAR('\\'));
}

static Cut CutOf(const std::vector<RegTextSection> &sections,
                 const WString &folded, bool contentsOnly) {
  Cut cut;
  for (const RegTextSection &section : sections) {
    if (!AtOrBelow(section.foldedPath, folded))
      continue;
    bool itself = section.foldedPath.size() == folded.size();
    if (itself && contentsOnly) {
      // The key's own lines stay, without its values.
      if (!section.removes)
        cut.spans.push_back({section.headerEnd, section.end});
      continue;
    }
    if (!section.removes)
      cut.lastCreator = section.begin;
    cut.spans.push_back({section.begin, section.end});
  }
  return cut;
}

static std::string CutText(const std::string &bytes, const Cut &cut,
                           const RegTextFormat &format) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  for (const Span &span : cut.spans) {
    out.append(bytes, at, span.from - at);
    if (cut.insert && span.from == cut.lastCreator)
      out +=
          EncodeRegTextLine(WCHAR('[') + cut.insertPath + WCHAR(']'), format);
    at = span.to;
  }
  out.append(bytes, at, std::string::npos);
  return out;
}

// ---- Checking
// ------------------------------------------------------------------

static WString Component(const WString &path, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; i++)
    start = path.find(WCHAR('\\'), start) + 1;
  size_t end = path.find(WCHAR('\\'), start);
  return path.substr(start, end == WString::npos ? WString::npos : end - start);
}

// Whether the keys from the root down to `kept` come out of the sections
// that stay as they are in the tree: each created after the last line that
// removed it, spelled as the first line that then names it.
static bool KeepsChain(const std::vector<RegTextSection> &sections,
                       const Cut &cut, const RegKey &kept) {
  std::vector<const RegKey *> chain; // below the root, top first
  for (const RegKey *at = &kept; at->parent != nullptr; at = at->parent)
    chain.insert(chain.begin(), at);
  std::vector<WString> prefixes;
  for (const RegKey *key : chain)
    prefixes.push_back(RegKeyPath(*key, true));
  std::vector<bool> exists(chain.size(), false);
  std::vector<WString> spelling(chain.size());

  auto apply = [&](const WString &folded, const WString &spelled,
                   bool removes) {
    size_t depth = 0;
    while (depth < chain.size() && AtOrBelow(folded, prefixes[depth]))
      depth++;
    if (removes) {
      if (depth > 0 && folded.size() == prefixes[depth - 1].size())
        std::fill(exists.begin() + static_cast<std::ptrdiff_t>(depth - 1),
                  exists.end(), false);
      return;
    }
    for (size_t d = 0; d < depth; d++) {
      if (!exists[d]) {
        exists[d] = true;
        spelling[d] = Component(spelled, d + 1);
      }
    }
  };

  size_t span = 0;
  for (const RegTextSection &section : sections) {
    while (span < cut.spans.size() && cut.spans[span].to <= section.begin)
      span++;
    bool whole =
        span < cut.spans.size() && cut.spans[span].from == section.begin;
    if (cut.insert && section.begin == cut.lastCreator)
      apply(cut.insertFolded, cut.insertPath, false);
    if (!whole)
      apply(section.foldedPath, section.path, section.removes);
  }
  for (size_t d = 0; d < chain.size(); d++) {
    if (!exists[d] || spelling[d] != chain[d]->name)
      return false;
  }
  return true;
}

// The sections of the cut text: those that stay, at their new offsets.
static std::vector<RegTextSection>
SectionsAfter(const std::vector<RegTextSection> &sections, const Cut &cut,
              size_t insertLength) {
  auto map = [&](size_t offset) {
    size_t moved = offset;
    for (const Span &span : cut.spans) {
      if (span.to <= offset)
        moved -= span.to - span.from;
    }
    if (cut.insert && cut.lastCreator < offset)
      moved += insertLength;
    return moved;
  };
  std::vector<RegTextSection> kept;
  for (const RegTextSection &section : sections) {
    if (cut.insert && section.begin == cut.lastCreator) {
      RegTextSection line;
      line.begin = map(section.begin);
      line.headerEnd = line.end = line.begin + insertLength;
      line.path = cut.insertPath;
      line.foldedPath = cut.insertFolded;
      kept.push_back(std::move(line));
    }
    bool whole =
        std::any_of(cut.spans.begin(), cut.spans.end(), [&](const Span &span) {
          return span.from == section.begin;
        });
    if (whole)
      continue;
    RegTextSection moved = section;
    bool trimmed =
        std::any_of(cut.spans.begin(), cut.spans.end(), [&](const Span &span) {
          return span.from == section.headerEnd && span.from != span.to;
        });
    moved.begin = map(section.begin);
    moved.headerEnd = map(section.headerEnd);
    moved.end = trimmed ? moved.headerEnd : map(section.end);
    kept.push_back(std::move(moved));
  }
  return kept;
}

// ---- Whole text
// ------------------------------------------------------------------

static bool SameTree(const RegKey &a, const RegKey &b) {
  if (a.name != b.name || a.values.size() != b.values.size() ||
      a.subkeys.size() != b.subkeys.size())
    return false;
  for (size_t i = 0; i < a.values.size(); i++) {
    const RegValue &x = a.values[i], &y = b.values[i];
    if (x.name != y.name || x.type != y.type || x.data != y.data)
      return false;
  }
  for (size_t i = 0; i < a.subkeys.size(); i++) {
    if (!SameTree(*a.subkeys[i], *b.subkeys[i]))
      return false;
  }
  return true;
}

// The tree as a text in the store's form; the root keys themselves only
// where they hold values. Read back and compared before it is used.
static bool WholeText(const RegistryStore &store, const RegTextFormat &format,
                      std::string *bytes, RegText *reread) {
  std::vector<RegTextSubtree> parts;
  std::vector<RegKey> valuesOnly(RegRootCount);
  for (int i = 0; i < RegRootCount; i++) {
    const RegKey *root = store.roots[i].get();
    if (root == nullptr)
      continue;
    if (!root->values.empty()) {
      valuesOnly[i].name = root->name;
      valuesOnly[i].values = root->values;
      parts.push_back({&valuesOnly[i], root->name});
    }
    for (const auto &child : root->subkeys)
      parts.push_back({child.get(), root->name + WCHAR('\\') + child->name});
  }
  std::string error;
  RegTextError failure;
  if (!WriteRegText(parts, format, bytes, &error) ||
      !ParseRegText(*bytes, reread, &failure))
    return false;
  for (int i = 0; i < RegRootCount; i++) {
    if (store.roots[i] != nullptr &&
        !SameTree(*store.roots[i], *reread->roots[i]))
      return false;
  }
  return true;
}

// ---- The store
// -------------------------------------------------------------------

bool ExportStore::Unchanged() {
  struct stat now;
  return stat(path.c_str(), &now) == 0 && IdentityOf(now) == IdentityOf(info);
}

DWORD ExportStore::Replace(const std::string &text) {
  // A file changed by someone else since it was read is not overwritten
  // with a text made from the old one.
  if (!Unchanged()) {
    ReportStoreProblem(path, "the file has changed since it was read; "
                             "nothing was written");
    return ERROR_CANTWRITE;
  }
  struct stat written;
  DWORD error = ReplaceStoreFile(path, text, info, &written);
  if (error != ERROR_SUCCESS)
    return error;
  info = written;
  lastWrite = FileTimeOf(written.st_mtim);
  return ERROR_SUCCESS;
}

DWORD ExportStore::DeleteTree(RegKey &key, bool contentsOnly,
                              std::shared_ptr<RegKey> *removed) {
  if (!ReadOnlyReason().empty())
    return ERROR_ACCESS_DENIED;
  Cut cut = CutOf(sections, RegKeyPath(key, true), contentsOnly);
  const RegKey *kept = contentsOnly ? &key : key.parent;
  bool cuttable = KeepsChain(sections, cut, *kept);
  if (!cuttable && cut.lastCreator != std::string::npos &&
      kept->parent != nullptr) {
    cut.insert = true;
    cut.insertPath = RegKeyPath(*kept, false);
    cut.insertFolded = RegKeyPath(*kept, true);
    cuttable = KeepsChain(sections, cut, *kept);
  }

  // The tree as it will be, so that the whole text can be written from it;
  // put back as it was when the write fails.
  std::shared_ptr<RegKey> gone;
  std::vector<RegValue> values;
  std::vector<std::shared_ptr<RegKey>> subkeys;
  RegKey *parent = key.parent;
  size_t position = 0;
  if (contentsOnly) {
    values.swap(key.values);
    subkeys.swap(key.subkeys);
  } else {
    auto at = std::find_if(parent->subkeys.begin(), parent->subkeys.end(),
                           [&](const std::shared_ptr<RegKey> &child) {
                             return child.get() == &key;
                           });
    position = static_cast<size_t>(at - parent->subkeys.begin());
    gone = *at;
    parent->subkeys.erase(at);
  }
  auto putBack = [&] {
    if (contentsOnly) {
      key.values.swap(values);
      key.subkeys.swap(subkeys);
    } else {
      parent->subkeys.insert(parent->subkeys.begin() +
                                 static_cast<std::ptrdiff_t>(position),
                             gone);
    }
  };

  std::string text;
  RegText reread;
  DWORD error = ERROR_SUCCESS;
  try {
    if (cuttable) {
      text = CutText(bytes, cut, format);
    } else if (!WholeText(*this, format, &text, &reread)) {
      ReportStoreProblem(path, "the key cannot be removed from the text; "
                               "nothing was written");
      error = ERROR_CANTWRITE;
    }
    if (error == ERROR_SUCCESS)
      error = Replace(text);
    if (error == ERROR_SUCCESS) {
      size_t insertLength =
          cut.insert ? EncodeRegTextLine(
                           WCHAR('[') + cut.insertPath + WCHAR(']'), format)
                           .size()
                     : 0;
      sections = cuttable ? SectionsAfter(sections, cut, insertLength)
                          : std::move(reread.sections);
      bytes = std::move(text);
    }
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != ERROR_SUCCESS) {
    putBack();
    return error;
  }
  if (contentsOnly) {
    // The subkeys go with a holder of their own, for the handles on them.
    gone = std::make_shared<RegKey>();
    gone->subkeys = std::move(subkeys);
  }
  *removed = std::move(gone);
  return ERROR_SUCCESS;
}

DWORD ExportStore::Append(const std::string &lines, RegTextSection section) {
  if (!ReadOnlyReason().empty())
    return ERROR_ACCESS_DENIED;
  std::string text = bytes;
  // The new lines start on a line of their own.
  std::string eol = EncodeRegTextLine(WString(), format);
  bool ended = text.size() >= eol.size() &&
               text.compare(text.size() - eol.size(), eol.size(), eol) == 0;
  if (format.encoding != RegTextEncoding::Utf16 && !text.empty() &&
      text.back() == '\n')
    ended = true;
  if (!ended)
    text += eol;
  section.begin = text.size();
  section.headerEnd += section.begin;
  text += lines;
  section.end = text.size();
  DWORD error = Replace(text);
  if (error != ERROR_SUCCESS)
    return error;
  bytes = std::move(text);
  sections.push_back(std::move(section));
  return ERROR_SUCCESS;
}

// The lines of a key with the given values, in the store's form, without
// the file's header; *headerLength is where the values begin in them.
static bool KeyLines(const RegKey &key, const RegTextFormat &format,
                     std::string *lines, size_t *headerLength) {
  std::string header, whole, error;
  if (!WriteRegText({}, format, &header, &error) ||
      !WriteRegText({{&key, RegKeyPath(key, false)}}, format, &whole, &error))
    return false;
  *lines = whole.substr(header.size());
  RegKey bare;
  bare.name = key.name;
  std::string bareText;
  WriteRegText({{&bare, RegKeyPath(key, false)}}, format, &bareText, &error);
  // The bare key's text is its line and a blank line.
  *headerLength = bareText.size() - header.size() -
                  EncodeRegTextLine(WString(), format).size();
  return true;
}

DWORD ExportStore::CreateKey(RegKey &parent, const WString &name,
                             std::shared_ptr<RegKey> *created) {
  RegKey probe;
  probe.name = name;
  probe.parent = &parent;
  std::string lines;
  RegTextSection section;
  if (!KeyLines(probe, format, &lines, &section.headerEnd))
    return ERROR_INVALID_PARAMETER;
  section.path = RegKeyPath(probe, false);
  section.foldedPath =
      RegKeyPath(parent, true) + WCHAR('\\') + FoldRegName(name);
  DWORD error = Append(lines, std::move(section));
  if (error != ERROR_SUCCESS)
    return error;
  *created = AddRegSubkey(parent, name);
  return ERROR_SUCCESS;
}

DWORD ExportStore::SetValue(RegKey &key, const RegValue &value) {
  // A value line after the others: an import keeps the value's place and
  // takes the new data, as the tree does.
  RegKey probe;
  probe.name = key.name;
  probe.parent = key.parent;
  probe.values.push_back(value);
  std::string lines;
  RegTextSection section;
  if (!KeyLines(probe, format, &lines, &section.headerEnd))
    return ERROR_INVALID_PARAMETER;
  section.path = RegKeyPath(key, false);
  section.foldedPath = RegKeyPath(key, true);
  DWORD error = Append(lines, std::move(section));
  if (error != ERROR_SUCCESS)
    return error;
  WString folded = FoldRegName(value.name);
  for (RegValue &old : key.values) {
    if (FoldRegName(old.name) == folded) {
      old.type = value.type;
      old.data = value.data;
      return ERROR_SUCCESS;
    }
  }
  key.values.push_back(value);
  return ERROR_SUCCESS;
}

DWORD ExportStore::DeleteValue(RegKey &key, const WString &name) {
  WString folded = FoldRegName(name);
  auto held = std::find_if(
      key.values.begin(), key.values.end(),
      [&](const RegValue &value) { return FoldRegName(value.name) == folded; });
  if (held == key.values.end())
    return ERROR_FILE_NOT_FOUND;
  // The key's line and "name"=- after the others: an import removes it.
  WString line = u"@=-";
  if (!name.empty()) {
    line = u"\"";
    for (WCHAR unit : name) {
      if (unit == '\r' || unit == '\n')
        return ERROR_INVALID_PARAMETER; // no line of the file can hold it
      if (unit == 0)
        line += u"\\0";
      else if (unit == '\\' || unit == '"')
        line += WString(1, u'\\') + unit;
      else
        line += unit;
    }
    line += u"\"=-";
  }
  RegKey probe;
  probe.name = key.name;
  probe.parent = key.parent;
  std::string lines;
  RegTextSection section;
  if (!KeyLines(probe, format, &lines, &section.headerEnd))
    return ERROR_INVALID_PARAMETER;
  lines.insert(section.headerEnd, EncodeRegTextLine(line, format));
  section.path = RegKeyPath(key, false);
  section.foldedPath = RegKeyPath(key, true);
  DWORD error = Append(lines, std::move(section));
  if (error != ERROR_SUCCESS)
    return error;
  key.values.erase(held);
  return ERROR_SUCCESS;
}

std::unique_ptr<RegistryStore> OpenExportStore(const std::string &path,
                                               const std::string &bytes,
                                               const struct stat &info,
                                               DWORD *error) {
  auto store = std::make_unique<ExportStore>();
  RegText text;
  RegTextError failure;
  if (!ParseRegText(bytes, &text, &failure)) {
    ReportStoreProblem(path, "line " + std::to_string(failure.line) + ": " +
                                 failure.what + "; the store is not used");
    *error = ERROR_BADDB;
    return nullptr;
  }
  for (int i = 0; i < RegRootCount; i++)
    store->roots[i] = std::move(text.roots[i]);
  store->path = path;
  store->bytes = bytes;
  store->format = text.format;
  store->sections = std::move(text.sections);
  store->info = info;
  store->lastWrite = FileTimeOf(info.st_mtim);
  return store;
}
