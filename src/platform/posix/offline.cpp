// An offline run's Windows volume: where it is mounted, and its paths
// resolved below it without regard to case and without ever leaving it.
//
// The volume is hostile: ntfs-3g and ntfs3 show its junctions and symbolic
// links as Linux links, often with absolute targets, which the host would
// follow into its own folders. So every name of a path on the volume is
// looked at here, and a link is followed as Windows would follow it, within
// the volume, or not at all.
#include "offline.h"

#include "internal.h"
#include "regfile/reg_text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Links met while one path is resolved, as the Linux kernel allows.
static const int MaxLinks = 40;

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

static bool IsDriveC(const std::string &path) {
  return path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') &&
         path[1] == ':' && (path.size() == 2 || path[2] == '/');
}

static bool HasDriveLetter(const std::string &path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') ||
          (path[0] >= 'a' && path[0] <= 'z'));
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

// ---- Names and links below the volume ----

namespace {

struct Volume {
  std::string given; // the root as set, the base of every resolved path
  std::string real;  // the same folder with the host's links resolved
};

} // namespace

// The volume mounted at root; its real path is looked up once per root.
static Volume VolumeOf(const std::string &root) {
  static std::mutex lock;
  static Volume last;
  std::lock_guard<std::mutex> hold(lock);
  if (last.given == root && !last.real.empty())
    return last;
  Volume volume;
  volume.given = root;
  char real[PATH_MAX];
  if (realpath(root.c_str(), real) != nullptr)
    volume.real = real;
  last = volume;
  return volume;
}

static std::string Joined(const Volume &volume,
                          const std::vector<std::string> &names) {
  std::string path = volume.given == "/" ? std::string() : volume.given;
  for (const std::string &name : names)
    path += "/" + name;
  return path.empty() ? "/" : path;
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

// Bytes of a name that the volume chose, fit for a line on a terminal.
static std::string Shown(const std::string &text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// Says once per link that it is not followed.
static void SayNotFollowed(const std::string &link, const std::string &target,
                           const char *why) {
  static std::mutex lock;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> hold(lock);
  if (!told.insert(link).second)
    return;
  std::fprintf(stderr,
               "drel: the link %s on the Windows volume leads to %s, %s; it "
               "is not followed\n",
               Shown(link).c_str(), Shown(target).c_str(), why);
  std::fflush(stderr);
}

// What an absolute link target names below the volume, in *rest: the
// volume's own mount path (as set or as the host resolves it), the form
// ntfs-3g gives a junction to a drive ("/.NTFS-3G/C:/..."), or drive C: in
// Windows form. False when the target lies outside the volume, or cannot be
// told to lie inside it.
static bool OnVolume(const Volume &volume, std::string target,
                     std::string *rest) {
  for (char &c : target) {
    if (c == '\\')
      c = '/';
  }
  static const char Ntfs3g[] = "/.NTFS-3G/";
  if (target.compare(0, sizeof Ntfs3g - 1, Ntfs3g) == 0)
    target.erase(0, sizeof Ntfs3g - 1);
  if (IsDriveC(target)) {
    *rest = target.substr(2);
    return true;
  }
  for (const std::string &prefix : {volume.real, volume.given}) {
    if (prefix.empty() || prefix[0] != '/')
      continue;
    if (prefix == "/") {
      *rest = target;
      return true;
    }
    if (target.compare(0, prefix.size(), prefix) == 0 &&
        (target.size() == prefix.size() || target[prefix.size()] == '/')) {
      *rest = target.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// Resolves names below the volume's root: "." and ".." as Windows takes
// them, never above the root; each name matched without regard to case; a
// link followed within the volume (a relative target from the link's
// folder, an absolute one when it names the volume). False, with a line,
// when a link leads out of the volume or links nest too deep.
static bool Resolve(const Volume &volume, const std::vector<std::string> &names,
                    std::string *resolved) {
  std::deque<std::string> pending(names.begin(), names.end());
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    std::string name = pending.front();
    pending.pop_front();
    if (name == ".")
      continue;
    if (name == "..") {
      if (!done.empty())
        done.pop_back();
      continue;
    }
    std::string folder = Joined(volume, done);
    std::string real = MatchIn(folder, name);
    std::string here = (folder == "/" ? "" : folder) + "/" + real;
    struct stat info;
    if (lstat(here.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      done.push_back(real);
      continue;
    }
    char target[PATH_MAX];
    ssize_t length = readlink(here.c_str(), target, sizeof target - 1);
    if (length < 0) {
      SayNotFollowed(here, "(unreadable)", "which cannot be read");
      return false;
    }
    target[length] = 0;
    if (++links > MaxLinks) {
      SayNotFollowed(here, target, "one link of too many in a row");
      return false;
    }
    std::string text(target, static_cast<size_t>(length));
    std::string rest = text;
    bool absolute = !text.empty() &&
                    (text[0] == '/' || text[0] == '\\' || HasDriveLetter(text));
    if (absolute && !OnVolume(volume, text, &rest)) {
      SayNotFollowed(here, text, "outside the volume");
      return false;
    }
    if (absolute)
      done.clear();
    for (char &c : rest) {
      if (c == '\\')
        c = '/';
    }
    std::vector<std::string> more = Split(rest);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  *resolved = Joined(volume, done);
  return true;
}

std::string OfflinePath(const std::string &path) {
  if (!IsDriveC(path))
    return path;
  std::string root = OfflineWindowsRoot();
  if (root.empty())
    return path;
  std::string resolved;
  if (!Resolve(VolumeOf(root), Split(path.substr(2)), &resolved))
    return std::string();
  return resolved;
}

bool OfflineHostPath(const std::string &path, std::string *resolved) {
  std::string root = OfflineWindowsRoot();
  *resolved = path;
  if (root.empty() || IsDriveC(path))
    return true;
  Volume volume = VolumeOf(root);
  std::string below;
  bool relative = path.empty() || path[0] != '/';
  if (root == "." && relative && path.compare(0, 3, "../") != 0)
    below = path;
  else if (path.compare(0, root.size() + 1, root + "/") == 0)
    below = path.substr(root.size() + 1);
  else if (relative || !OnVolume(volume, path, &below))
    return true; // not on the volume: the responder's own file
  return Resolve(volume, Split(below), resolved);
}

std::string OfflineImagePath(const std::string &path) {
  if (OfflineWindowsRoot().empty())
    return path;
  std::string win32 = path;
  for (char &c : win32) {
    if (c == '/')
      c = '\\';
  }
  for (const char *prefix : {"\\\\?\\", "\\??\\"}) {
    if (win32.compare(0, 4, prefix) == 0)
      win32.erase(0, 4);
  }
  if (HasDriveLetter(win32)) {
    bool driveC = win32[0] == 'C' || win32[0] == 'c';
    return driveC && (win32.size() == 2 || win32[2] == '\\') ? win32
                                                             : std::string();
  }
  if (!win32.empty() && win32[0] == '\\')
    return "C:" + win32;
  return "C:\\Windows\\System32\\" + win32;
}
