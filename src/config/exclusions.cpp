// Matching paths against ExcludePaths.
#include "config/exclusions.h"

#include <vector>

namespace {

struct ExcludeItem {
  WString form;  // ExclusionForm of the item (wildcards kept)
  bool wildcard; // holds "*" or "?": matched against the whole path
};

std::vector<ExcludeItem> Items;

bool IsSeparator(WCHAR c) { return c == '\\' || c == '/'; }

bool HoldsWildcard(const WString &text) {
  return text.find_first_of(TEXT("*?")) != WString::npos;
}

// "." and ".." taken out by the text alone, separators made "\"; a leading
// separator (two for a network path) and a drive's "X:" are kept.
WString Collapsed(const WString &path) {
  size_t start = 0;
  WString head;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    head = TEXT("\\\\");
    start = 2;
  } else if (!path.empty() && IsSeparator(path[0])) {
    head = TEXT("\\");
    start = 1;
  }
  std::vector<WString> parts;
  for (size_t end = start; end <= path.size(); end++) {
    if (end < path.size() && !IsSeparator(path[end]))
      continue;
    WString part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == TEXT("."))
      continue;
    // Never above the root: "C:\.." is "C:\".
    if (part == TEXT("..")) {
      bool drive =
          parts.size() == 1 && parts[0].size() == 2 && parts[0][1] == ':';
      if (!parts.empty() && parts.back() != TEXT("..") && !drive)
        parts.pop_back();
      else if (head.empty() && parts.empty())
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  WString out = head;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0)
      out += WCHAR('\\');
    out += parts[i];
  }
  // A drive alone names its root.
  if (out.size() == 2 && out[1] == ':')
    out += WCHAR('\\');
  return out;
}

// Whether text matches the whole of pattern: "*" any run of units, "?" any
// one unit. Iterative, going back to the last "*" on a mismatch, so that a
// pattern of many stars costs no more than the product of the two lengths.
bool WildcardMatches(const WString &pattern, const WString &text) {
  size_t p = 0, t = 0;
  size_t star = WString::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      p++;
      t++;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != WString::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    p++;
  return p == pattern.size();
}

// Whether prefix names form or a folder above it, whole components only.
bool PrefixMatches(const WString &prefix, const WString &form) {
  if (form.compare(0, prefix.size(), prefix) != 0)
    return false;
  return form.size() == prefix.size() || form[prefix.size()] == '\\' ||
         (!prefix.empty() && prefix.back() == '\\');
}

bool ItemMatches(const ExcludeItem &item, const WString &form) {
  return item.wildcard ? WildcardMatches(item.form, form)
                       : PrefixMatches(item.form, form);
}

// Whether an item matches the path or any folder above it: for a scan path,
// which the walk enters without looking at the folders above it.
bool MatchesPathOrAbove(const ExcludeItem &item, const WString &form) {
  for (size_t end = 0; end <= form.size(); end++) {
    if (end < form.size() && form[end] != '\\')
      continue;
    // "C:\" and "\" are folders of their own, the separator included.
    size_t length =
        end == 0 || (end > 0 && form[end - 1] == ':') ? end + 1 : end;
    if (length > form.size())
      length = form.size();
    if (length > 0 && ItemMatches(item, form.substr(0, length)))
      return true;
  }
  return false;
}

std::string Narrow(const WString &text) {
  int size =
      WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                          nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::string();
  std::string bytes(static_cast<size_t>(size), 0);
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                      &bytes[0], size, nullptr, nullptr);
  return bytes;
}

} // namespace

WString ExclusionForm(const WString &path, const WString &workingDirectory) {
  WString full = path;
  if (PathIsRelativeW(path.c_str()) && !workingDirectory.empty())
    full = workingDirectory + TEXT("\\") + path;
  return PathCompareForm(Collapsed(full));
}

bool SetExcludePaths(const std::list<WString> &items,
                     const std::list<WString> &scanPaths,
                     const WString &workingDirectory, std::string *fault) {
  std::vector<ExcludeItem> taken;
  for (const WString &item : items) {
    if (item.empty()) {
      *fault = "ExcludePaths holds an empty item";
      return false;
    }
    // A pattern that begins with a wildcard matches anywhere ("*\Temp").
    bool wildcard = HoldsWildcard(item);
    if (PathIsRelativeW(item.c_str()) && item[0] != '*' && item[0] != '?') {
      *fault = "ExcludePaths item is not an absolute path: " + Narrow(item);
      return false;
    }
    ExcludeItem compiled;
    compiled.wildcard = wildcard;
    // Collapsing would take a "*\.." apart; a pattern keeps its text.
    if (wildcard) {
      WString form = item;
      for (WCHAR &c : form)
        if (c == '/')
          c = '\\';
      compiled.form = PathCompareForm(form);
    } else {
      compiled.form = ExclusionForm(item, WString());
    }
    for (const WString &scanPath : scanPaths) {
      if (scanPath.empty())
        continue;
      if (MatchesPathOrAbove(compiled,
                             ExclusionForm(scanPath, workingDirectory))) {
        *fault = "ExcludePaths item " + Narrow(item) +
                 " excludes the whole scan path " + Narrow(scanPath);
        return false;
      }
    }
    taken.push_back(compiled);
  }
  Items = taken;
  return true;
}

bool HasExcludePaths() { return !Items.empty(); }

bool IsExcludedPath(const WString &form) {
  for (const ExcludeItem &item : Items) {
    if (ItemMatches(item, form))
      return true;
  }
  return false;
}
