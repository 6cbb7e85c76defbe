// An offline run's Windows volume: where it is mounted, and its paths
// resolved below it without regard to case.
#include "offline.h"

#include "internal.h"
#include "regfile/reg_text.h"

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

static std::vector<std::string> Split(const std::string &path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > start)
      names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

static WString Folded(const std::string &name) {
  std::u16string wide = Utf8ToUtf16(name.data(), name.size());
  return FoldRegName(WString(wide.begin(), wide.end()));
}

std::string OfflineWindowsRoot() {
  const char *root = std::getenv("DREL_WINDOWS_ROOT");
  if (root != nullptr && *root != 0)
    return root;
  const char *store = std::getenv("DREL_REGISTRY");
  if (store == nullptr || *store == 0)
    return std::string();
  std::string path = store;
  std::vector<std::string> names = Split(path);
  static const char *const Tail[] = {"WINDOWS", "SYSTEM32", "CONFIG", "SYSTEM"};
  if (names.size() < 4)
    return std::string();
  for (size_t i = 0; i < 4; i++) {
    std::string folded;
    for (char c : names[names.size() - 4 + i])
      folded += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (folded != Tail[i])
      return std::string();
  }
  // Everything before the "Windows" name, as it was written.
  size_t cut = path.size();
  for (int seen = 0; seen < 4; seen++) {
    cut = path.find_last_not_of('/', cut - 1);
    cut = path.find_last_of('/', cut);
    if (cut == std::string::npos)
      return path[0] == '/' ? "/" : ".";
  }
  return cut == 0 ? "/" : path.substr(0, cut);
}

// The entry of a folder whose name matches without regard to case; the
// exact name when it is there.
static std::string MatchIn(const std::string &folder, const std::string &name) {
  struct stat info;
  if (lstat((folder + "/" + name).c_str(), &info) == 0)
    return name;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr)
    return name;
  WString wanted = Folded(name);
  std::string found = name;
  while (dirent *entry = readdir(dir)) {
    if (Folded(entry->d_name) == wanted) {
      found = entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

std::string OfflinePath(const std::string &path) {
  if (path.size() < 2 || (path[0] != 'C' && path[0] != 'c') || path[1] != ':' ||
      (path.size() > 2 && path[2] != '/'))
    return path;
  std::string root = OfflineWindowsRoot();
  if (root.empty())
    return path;
  std::vector<std::string> names;
  for (const std::string &name : Split(path.substr(2))) {
    if (name == ".")
      continue;
    if (name == "..") {
      if (!names.empty())
        names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string resolved = root == "/" ? std::string() : root;
  for (const std::string &name : names)
    resolved += "/" + MatchIn(resolved.empty() ? "/" : resolved, name);
  return resolved.empty() ? "/" : resolved;
}
