// The hive store: a Windows registry hive file (such as the SYSTEM hive of
// a mounted Windows volume) as the registry, read and written with libhivex.
//
// Divisions of this file:
//   Opening     the header, the dirty check, a whole walk before use,
//               CurrentControlSet from Select\Current
//   Reading     keys and values read into the tree when first asked for
//   Writing     every change committed to a new file beside the hive,
//               flushed and renamed over it
//
// The hive's root is HKEY_LOCAL_MACHINE\SYSTEM. CurrentControlSet does not
// exist in a hive at rest: Windows makes it at boot as a link to
// ControlSet00N, N being the value Current of the key Select; so does this
// store.
#include "registry_store.h"
#include "hive_cells.h"

#include <hivex.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

struct HiveStore : RegistryStore {
  std::string path;
  hive_h *hive = nullptr;
  std::string dirty; // why the hive is read-only, or ""
  struct stat info {};
  // The hive node of each key of the tree, and the keys of each node (a node
  // below CurrentControlSet is also below its ControlSet00N).
  std::unordered_map<const RegKey *, hive_node_h> nodes;
  std::unordered_multimap<hive_node_h, RegKey *> keys;
  std::unordered_set<const RegKey *> expanded;
  const RegKey *system = nullptr;
  hive_node_h currentSet = 0;
  bool controlSets = false; // the SYSTEM hive, whose CurrentControlSet is made

  ~HiveStore() override {
    if (hive != nullptr)
      hivex_close(hive);
  }

  void Expand(RegKey &key) override;
  std::string ReadOnlyReason() override {
    if (hive == nullptr)
      return "the hive could not be read again after a failed change";
    return dirty.empty() ? ReplaceRefusal(path) : dirty;
  }
  bool Unchanged() override {
    struct stat now;
    return stat(path.c_str(), &now) == 0 && IdentityOf(now) == IdentityOf(info);
  }
  DWORD DeleteTree(RegKey &key, bool contentsOnly,
                   std::shared_ptr<RegKey> *removed) override;
  DWORD CreateKey(RegKey &parent, const WString &name,
                  std::shared_ptr<RegKey> *created) override;
  DWORD SetValue(RegKey &key, const RegValue &value) override;
  DWORD DeleteValue(RegKey &key, const WString &name) override;

  void Map(RegKey &key, hive_node_h node) {
    nodes[&key] = node;
    keys.emplace(node, &key);
  }
  DWORD Commit();
  DWORD DeleteCells(hive_node_h parent, hive_node_h node, bool contentsOnly,
                    const std::string &shown, hive_value_h value = 0);
  DWORD Finish(const std::string &temp, const struct Digest *expected);
  void Reopen();
};

WString FromUtf8(const char *text) {
  return text == nullptr ? WString() : Utf8ToUtf16(text, std::strlen(text));
}

// libhivex hands a value's type back as its enum hive_type, whose values end
// at 11; a hive may hold any 32-bit type, and an enum object holding one
// beyond its range must not be read as the enum. Its bytes are read instead,
// and a type is handed in the same way.
static_assert(sizeof(hive_type) == sizeof(uint32_t), "hive_type is 32 bits");

DWORD TypeFrom(const hive_type &type) {
  uint32_t raw;
  std::memcpy(&raw, &type, sizeof raw);
  return raw;
}

void SetType(hive_type *type, DWORD value) {
  uint32_t raw = value;
  std::memcpy(type, &raw, sizeof raw);
}

} // namespace

static void RemoveUnfinished(const std::string &path);
static bool CopyExtendedAttributes(const std::string &from, int to,
                                   std::string *lost);

// ---- Opening
// -------------------------------------------------------------------

static uint32_t Le32(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Why the hive's header says it must not be written: its two sequence
// numbers differ when changes are still in its .LOG1/.LOG2 files.
static std::string DirtyReason(const std::string &path) {
  unsigned char header[12] = {};
  int fd = OpenRegularFile(path, O_RDONLY, 0);
  if (fd < 0)
    return std::string();
  ssize_t got = read(fd, header, sizeof header);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof header))
    return std::string();
  if (Le32(header + 4) == Le32(header + 8))
    return std::string();
  return "the hive is dirty (its sequence numbers differ: changes are still "
         "in its .LOG1/.LOG2 files, which writing it would lose)";
}

// The hive's tree walked once, so that a damaged hive is refused before
// anything of it is used rather than half read. A key or value that cannot
// be read on its own (a name that is no text, a value larger than libhivex
// reads, a key named twice) does not make the hive unreadable: it is skipped
// where it stands, with a line, and the rest is read.
static bool ReadsWhole(hive_h *hive) {
  struct hivex_visitor visitor;
  std::memset(&visitor, 0, sizeof visitor);
  return hivex_visit(hive, &visitor, sizeof visitor, nullptr,
                     HIVEX_VISIT_SKIP_BAD) == 0;
}

// The control set that Windows boots next: the one Select\Default names.
// Select\Current is only the set in use when the hive was last loaded; it
// and LastKnownGood stand in when Default names no set the hive holds. *said
// tells which was taken and why, or why there is none.
static hive_node_h CurrentControlSet(hive_h *hive, std::string *said) {
  hive_node_h root = hivex_root(hive);
  hive_node_h select = hivex_node_get_child(hive, root, "Select");
  std::string passed;
  for (const char *which : {"Default", "Current", "LastKnownGood"}) {
    hive_value_h value =
        select != 0 ? hivex_node_get_value(hive, select, which) : 0;
    // A type is any 32-bit number in a hive, more than hive_type names: it
    // is read as a number.
    uint32_t type = 0;
    size_t length = 0;
    std::string problem;
    uint32_t number = 0;
    if (value == 0 ||
        hivex_value_type(hive, value, reinterpret_cast<hive_type *>(&type),
                         &length) != 0 ||
        type != hive_t_REG_DWORD || length != 4) {
      problem = std::string("Select\\") + which + " is missing";
    } else {
      number = static_cast<uint32_t>(hivex_value_dword(hive, value));
      if (number < 1 || number > 999)
        problem =
            std::string("Select\\") + which + " is " + std::to_string(number);
    }
    char name[32];
    std::snprintf(name, sizeof name, "ControlSet%03u",
                  static_cast<unsigned>(number));
    hive_node_h set =
        problem.empty() ? hivex_node_get_child(hive, root, name) : 0;
    if (problem.empty() && set == 0)
      problem = std::string("Select\\") + which + " names " + name +
                ", which the hive does not hold";
    if (set != 0) {
      *said = std::string("CurrentControlSet is ") + name + " (Select\\" +
              which + "), the control set that Windows boots" +
              (passed.empty() ? "" : " (" + passed + ")");
      return set;
    }
    passed += (passed.empty() ? "" : "; ") + problem;
  }
  *said = "no control set that Windows would boot (" + passed +
          "), so no CurrentControlSet";
  return 0;
}

std::unique_ptr<RegistryStore> OpenHiveStore(const std::string &path,
                                             const struct stat &info,
                                             DWORD *error, int root,
                                             const WString &mount) {
  auto store = std::make_unique<HiveStore>();
  store->path = path;
  store->info = info;
  store->dirty = DirtyReason(path);
  store->hive =
      hivex_open(path.c_str(), store->dirty.empty() ? HIVEX_OPEN_WRITE : 0);
  if (store->hive == nullptr || !ReadsWhole(store->hive)) {
    ReportStoreProblem(path, std::string("is not a hive that can be read (") +
                                 std::strerror(errno) +
                                 "); the store is not used");
    *error = ERROR_BADDB;
    return nullptr;
  }
  auto top = std::make_shared<RegKey>();
  top->name = top->folded = RegRootNames[root];
  store->roots[root] = top;
  std::shared_ptr<RegKey> system = AddRegSubkey(*top, mount);
  store->Map(*system, hivex_root(store->hive));
  store->system = system.get();
  // Only the SYSTEM hive has control sets.
  store->controlSets = root == 2 && system->folded == u"SYSTEM";
  if (store->controlSets) {
    std::string said;
    store->currentSet = CurrentControlSet(store->hive, &said);
    ReportStoreProblem(path, said);
  }
  if (store->dirty.empty() && ReplaceRefusal(path).empty())
    RemoveUnfinished(path);
  store->lastWrite = FileTimeOf(info.st_mtim);
  return store;
}

// ---- Reading
// -------------------------------------------------------------------

// A key's path in the hive for a line: its names from SYSTEM down, bytes
// that are no text shown as escapes.
static std::string ShownText(const std::string &text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// A key's path below HKEY_LOCAL_MACHINE, as the registry calls spell it.
static WString KeyPath(const RegKey &key) {
  WString path;
  for (const RegKey *at = &key; at != nullptr && at->parent != nullptr;
       at = at->parent)
    path = path.empty() ? at->name : at->name + TEXT("\\") + path;
  return path;
}

static std::string ShownPath(const RegKey &key) {
  std::string path;
  for (const RegKey *at = &key; at != nullptr && at->parent != nullptr;
       at = at->parent) {
    std::string shown =
        ShownText(Utf16ToUtf8(at->name.data(), at->name.size()));
    path = path.empty() ? shown : shown + "\\" + path;
  }
  return path;
}

void HiveStore::Expand(RegKey &key) {
  auto node = nodes.find(&key);
  if (hive == nullptr || node == nodes.end() || !expanded.insert(&key).second)
    return;
  hive_node_h *children = hivex_node_children(hive, node->second);
  for (size_t i = 0; children != nullptr && children[i] != 0; i++) {
    char *name = hivex_node_name(hive, children[i]);
    if (name == nullptr) {
      std::string why = "subkey " + std::to_string(i + 1) +
                        ": its name cannot be read (" + std::strerror(errno) +
                        ")";
      ReportStoreProblem(path, "subkey " + std::to_string(i + 1) + " of " +
                                   ShownPath(key) +
                                   ": its name cannot be read (" +
                                   std::strerror(errno) + "); it is skipped");
      NoteRegistrySkip(KeyPath(key), why);
      continue;
    }
    auto child = std::make_shared<RegKey>();
    child->name = FromUtf8(name);
    child->folded = FoldRegName(child->name);
    child->parent = &key;
    std::free(name);
    // Windows makes CurrentControlSet at boot; a key stored under that name
    // is none of what it boots, and is not taken for it.
    if (&key == system && controlSets &&
        child->folded == FoldRegName(TEXT("CurrentControlSet"))) {
      ReportStoreProblem(
          path,
          "the hive holds a stored key named " +
              ShownText(Utf16ToUtf8(child->name.data(), child->name.size())) +
              ", which Windows does not boot; it is not read");
      continue;
    }
    // A key that the hive names a second time, under another parent (a
    // loop back to a key above, or one key shared by two), is read once:
    // walking it again could go on without end.
    bool again = false;
    auto seen = keys.equal_range(children[i]);
    for (auto at = seen.first; at != seen.second && !again; ++at) {
      auto above = at->second->parent != nullptr
                       ? nodes.find(at->second->parent)
                       : nodes.end();
      again = above == nodes.end() || above->second != node->second;
    }
    if (again) {
      std::string why =
          "subkey " + std::to_string(i + 1) + " (" +
          ShownText(Utf16ToUtf8(child->name.data(), child->name.size())) +
          ") is a key that the hive names elsewhere too";
      ReportStoreProblem(path, why + ", below " + ShownPath(key) +
                                   "; it is skipped there");
      NoteRegistrySkip(KeyPath(key), why);
      continue;
    }
    Map(*child, children[i]);
    key.subkeys.push_back(std::move(child));
  }
  std::free(children);
  if (&key == system && currentSet != 0) {
    auto link = std::make_shared<RegKey>();
    link->name = TEXT("CurrentControlSet");
    link->folded = FoldRegName(link->name);
    link->parent = &key;
    Map(*link, currentSet);
    key.subkeys.push_back(std::move(link));
  }
  std::sort(
      key.subkeys.begin(), key.subkeys.end(),
      [](const std::shared_ptr<RegKey> &a, const std::shared_ptr<RegKey> &b) {
        return a->folded < b->folded;
      });
  hive_value_h *values = hivex_node_values(hive, node->second);
  for (size_t i = 0; values != nullptr && values[i] != 0; i++) {
    RegValue value;
    char *name = hivex_value_key(hive, values[i]);
    hive_type type;
    size_t length = 0;
    char *data = name != nullptr
                     ? hivex_value_value(hive, values[i], &type, &length)
                     : nullptr;
    if (data == nullptr) {
      std::string which = name != nullptr ? " (" + ShownText(name) + ")" : "";
      std::string why = std::strerror(errno);
      ReportStoreProblem(path, "value " + std::to_string(i + 1) + which +
                                   " of " + ShownPath(key) +
                                   " cannot be read (" + why +
                                   "); it is skipped");
      NoteRegistrySkip(KeyPath(key), "value " + std::to_string(i + 1) + which +
                                         " cannot be read (" + why + ")");
      std::free(name);
      continue;
    }
    value.name = FromUtf8(name);
    std::free(name);
    value.type = TypeFrom(type);
    value.data.assign(data, data + length);
    std::free(data);
    key.values.push_back(std::move(value));
  }
  std::free(values);
}

// ---- Writing
// -------------------------------------------------------------------

// ---- Checking what is written ----

namespace {

// Two 64-bit FNV-1a sums with different bases over one stream of bytes.
struct Digest {
  uint64_t a = 14695981039346656037ull, b = 0x84222325cbf29ce4ull;
  void Add(const void *bytes, size_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < length; i++) {
      a = (a ^ p[i]) * 1099511628211ull;
      b = (b ^ p[i]) * 0x100000001b3ull + (b >> 29);
    }
  }
  void Add(uint64_t number) { Add(&number, sizeof number); }
  void AddText(const char *text) {
    if (text == nullptr) {
      Add(~0ull); // what cannot be read is counted as such, on both sides
      return;
    }
    size_t length = std::strlen(text);
    Add(length);
    Add(text, length);
  }
  bool operator==(const Digest &other) const {
    return a == other.a && b == other.b;
  }
};

} // namespace

// Every key and value that a walk from the root reads, in the hive's own
// order: names, types and data. A key met again (a hive may name one key
// twice) is counted by its place alone. The subkey `node` of `parent` is
// left out; with contentsOnly, only its values and subkeys are; with a
// value, only that value of `node` is.
static Digest TreeDigest(hive_h *hive, hive_node_h parent, hive_node_h node,
                         bool contentsOnly, hive_value_h value = 0) {
  Digest digest;
  std::unordered_set<hive_node_h> seen;
  std::vector<hive_node_h> pending = {hivex_root(hive)};
  while (!pending.empty()) {
    hive_node_h key = pending.back();
    pending.pop_back();
    digest.Add(key);
    if (!seen.insert(key).second)
      continue;
    char *name = hivex_node_name(hive, key);
    digest.AddText(name);
    std::free(name);
    if (contentsOnly && key == node) {
      digest.Add(size_t(0)); // as the key reads once emptied
      continue;
    }
    hive_value_h *values = hivex_node_values(hive, key);
    for (size_t i = 0; values != nullptr && values[i] != 0; i++) {
      if (key == node && values[i] == value)
        continue; // the value deleted
      char *valueName = hivex_value_key(hive, values[i]);
      digest.AddText(valueName);
      std::free(valueName);
      uint32_t type = 0; // any number, as above
      size_t length = 0;
      char *data = hivex_value_value(
          hive, values[i], reinterpret_cast<hive_type *>(&type), &length);
      digest.Add(data == nullptr ? ~0ull : static_cast<uint64_t>(type));
      digest.Add(data == nullptr ? ~0ull : static_cast<uint64_t>(length));
      if (data != nullptr)
        digest.Add(data, length);
      std::free(data);
    }
    std::free(values);
    hive_node_h *children = hivex_node_children(hive, key);
    std::vector<hive_node_h> below;
    for (size_t i = 0; children != nullptr && children[i] != 0; i++) {
      if (!(key == parent && children[i] == node && !contentsOnly))
        below.push_back(children[i]);
    }
    std::free(children);
    digest.Add(below.size());
    pending.insert(pending.end(), below.rbegin(), below.rend());
  }
  return digest;
}

// ---- Writing
// -------------------------------------------------------------------

// What a new hive is written as before it is renamed over the old one. A run
// that is stopped before the rename leaves it; the name says what it is, and
// the next run that may write the hive removes it.
static const char UnfinishedTag[] = ".drel-unfinished.";

static std::string UnfinishedPrefix(const std::string &path) {
  return "." + path.substr(path.find_last_of('/') + 1) + UnfinishedTag;
}

// Removes what an earlier run, stopped while it wrote, left beside the hive:
// regular files of this store's unfinished name only.
static void RemoveUnfinished(const std::string &path) {
  std::string directory = ParentDirectory(path);
  std::string prefix = UnfinishedPrefix(path);
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr)
    return;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    struct stat info;
    if (name.size() != prefix.size() + 6 ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      continue;
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
      ReportStoreProblem(path, "removed " + name +
                                   ", an unfinished hive that an earlier run "
                                   "left when it was stopped");
  }
  closedir(dir);
}

// Drops what hivex holds in memory and reads the hive from disk again: after
// a change, or a change that could not be committed, the file is what holds.
// The tree names hivex's nodes by their places in the file, so a file that
// someone else has changed meanwhile is not read into it: the store is then
// done with (and read anew once no key is open).
void HiveStore::Reopen() {
  hivex_close(hive);
  hive = Unchanged() ? hivex_open(path.c_str(), HIVEX_OPEN_WRITE) : nullptr;
}

// Whether a change may be made: the store can be written and the file is
// still the one read.
static DWORD MayChange(HiveStore &store) {
  if (!store.ReadOnlyReason().empty())
    return ERROR_ACCESS_DENIED;
  if (!store.Unchanged()) {
    ReportStoreProblem(store.path, "the file has changed since it was read; "
                                   "nothing was written");
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

// The new hive written beside the old: a file of the unfinished name, made
// here and closed, in *temp.
static int MakeUnfinished(const std::string &path, std::string *temp) {
  *temp = ParentDirectory(path) + "/" + UnfinishedPrefix(path) + "XXXXXX";
  return mkostemp(&(*temp)[0], O_CLOEXEC);
}

// Takes the written file into the old one's place: its mode, owner and
// extended attributes (on an NTFS volume its security, attributes and
// streams) first, flushed, then renamed over the hive. Unless `expected` is
// null the file is first read back with libhivex and must hold exactly what
// is expected.
DWORD HiveStore::Finish(const std::string &temp, const Digest *expected) {
  int error = 0;
  if (expected != nullptr) {
    hive_h *written = hivex_open(temp.c_str(), 0);
    bool same =
        written != nullptr && TreeDigest(written, 0, 0, false) == *expected;
    if (written != nullptr)
      hivex_close(written);
    if (!same) {
      ReportStoreProblem(path, "the rewritten hive does not read back as it "
                               "should; the hive is left as it was");
      unlink(temp.c_str());
      return ERROR_BADDB;
    }
  }
  int fd = OpenRegularFile(temp, O_RDWR, 0);
  if (fd < 0)
    error = errno;
  if (error == 0 && fchmod(fd, info.st_mode & 07777) != 0)
    error = errno;
  if (error == 0 && fchown(fd, info.st_uid, info.st_gid) != 0) {
    // Another owner cannot be given without privilege; the file stays ours.
  }
  std::string lost;
  if (error == 0 && !CopyExtendedAttributes(path, fd, &lost)) {
    ReportStoreProblem(path, "the rewritten hive could not be given the "
                             "old one's " +
                                 lost + "; the hive is left as it was");
    error = EPERM;
  }
  if (error == 0 && fsync(fd) != 0)
    error = errno;
  struct stat written;
  if (error == 0 && fstat(fd, &written) != 0)
    error = errno;
  if (fd >= 0)
    close(fd);
  if (error == 0 && !Unchanged()) {
    ReportStoreProblem(path, "the file has changed since it was read; "
                             "nothing was written");
    unlink(temp.c_str());
    return ERROR_CANTWRITE;
  }
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
    error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return ErrorFromErrno(error);
  }
  info = written;
  lastWrite = FileTimeOf(written.st_mtim);
  if (!FlushDirectory(ParentDirectory(path)))
    ReportStoreProblem(path, std::string("the folder could not be flushed "
                                         "after the hive was replaced (") +
                                 std::strerror(errno) + ")");
  return ERROR_SUCCESS;
}

// Extended attributes that ntfs-3g and the kernel's ntfs3 give a file's NTFS
// security descriptor and attributes: they are not listed, so they are asked
// for by name. The attributes come last, as a read-only one would stop the
// others.
static const char *const NtfsAttributes[] = {
    "system.ntfs_acl", "system.ntfs_security", "system.ntfs_crtime",
    "system.ntfs_attrib"};

static bool CopyAttribute(const std::string &from, int to, const char *name,
                          bool listed, std::string *lost) {
  ssize_t size = getxattr(from.c_str(), name, nullptr, 0);
  if (size < 0)
    return listed ? (*lost = name, false) : true; // not there: nothing to keep
  std::vector<char> value(static_cast<size_t>(size) + 1);
  size = getxattr(from.c_str(), name, value.data(), value.size());
  if (size < 0 ||
      fsetxattr(to, name, value.data(), static_cast<size_t>(size), 0) != 0) {
    *lost = std::string("extended attribute ") + name + " (" +
            std::strerror(errno) + ")";
    return false;
  }
  return true;
}

// Gives the new file every extended attribute of the old one: on an NTFS
// volume its security, its attributes (hidden, system) and its named
// streams, which would otherwise be lost with the old file. False, with
// what was lost in *lost, when one cannot be given.
static bool CopyExtendedAttributes(const std::string &from, int to,
                                   std::string *lost) {
  ssize_t size = listxattr(from.c_str(), nullptr, 0);
  std::vector<char> names(size > 0 ? static_cast<size_t>(size) : 0);
  if (size > 0)
    size = listxattr(from.c_str(), names.data(), names.size());
  if (size < 0 && errno != ENOTSUP) {
    *lost = std::string("extended attributes (") + std::strerror(errno) + ")";
    return false;
  }
  std::vector<std::string> listed;
  for (ssize_t at = 0; at < size; at += std::strlen(&names[at]) + 1)
    listed.emplace_back(&names[at]);
  for (const std::string &name : listed) {
    if (name != "system.ntfs_attrib" &&
        !CopyAttribute(from, to, name.c_str(), true, lost))
      return false;
  }
  for (const char *name : NtfsAttributes) {
    if (std::find(listed.begin(), listed.end(), name) != listed.end() &&
        std::strcmp(name, "system.ntfs_attrib") != 0)
      continue;
    if (!CopyAttribute(from, to, name, false, lost))
      return false;
  }
  return true;
}

// What libhivex holds in memory, written whole (a key or value added).
DWORD HiveStore::Commit() {
  std::string temp;
  int fd = MakeUnfinished(path, &temp);
  if (fd < 0)
    return ErrorFromErrno(errno);
  close(fd);
  if (hivex_commit(hive, temp.c_str(), 0) != 0) {
    int error = errno != 0 ? errno : EIO;
    unlink(temp.c_str());
    return ErrorFromErrno(error);
  }
  return Finish(temp, nullptr);
}

// A key deleted: the hive's bytes changed at the level of its cells
// (hive_cells.h), written beside the old file, read back and checked against
// what the old one holds without the key, and only then put in its place.
DWORD HiveStore::DeleteCells(hive_node_h parent, hive_node_h node,
                             bool contentsOnly, const std::string &shown,
                             hive_value_h value) {
  int in = OpenRegularFile(path, O_RDONLY, 0);
  if (in < 0)
    return ErrorFromErrno(errno);
  std::string bytes;
  struct stat now;
  bool read = ReadAll(in, &bytes) && fstat(in, &now) == 0;
  close(in);
  if (!read)
    return ErrorFromErrno(errno);
  if (!(IdentityOf(now) == IdentityOf(info)))
    return MayChange(*this);
  Digest expected = value != 0 ? TreeDigest(hive, 0, node, false, value)
                               : TreeDigest(hive, parent, node, contentsOnly);
  std::string why =
      value != 0 ? DeleteValueCells(bytes, static_cast<uint32_t>(node),
                                    static_cast<uint32_t>(value))
                 : DeleteKeyCells(bytes, static_cast<uint32_t>(parent),
                                  static_cast<uint32_t>(node), contentsOnly);
  if (!why.empty()) {
    ReportStoreProblem(path, (value != 0 ? "a value of the key " : "the key ") +
                                 shown + " cannot be deleted safely (" + why +
                                 "); it is kept");
    return ERROR_BADDB;
  }
  std::string temp;
  int fd = MakeUnfinished(path, &temp);
  if (fd < 0)
    return ErrorFromErrno(errno);
  bool wrote = WriteAll(fd, bytes.data(), bytes.size());
  int error = errno;
  close(fd);
  if (!wrote) {
    unlink(temp.c_str());
    return ErrorFromErrno(error);
  }
  return Finish(temp, &expected);
}

// Drops what the store knows of a key and of every key below it, once they
// are out of the tree: hivex may give their nodes' places to new nodes, and
// a new key may be made where one of them was.
static void Forget(HiveStore &store, const RegKey &key) {
  auto mapped = store.nodes.find(&key);
  if (mapped != store.nodes.end()) {
    auto range = store.keys.equal_range(mapped->second);
    for (auto at = range.first; at != range.second; ++at) {
      if (at->second == &key) {
        store.keys.erase(at);
        break;
      }
    }
    store.nodes.erase(mapped);
  }
  store.expanded.erase(&key);
  for (const auto &child : key.subkeys)
    Forget(store, *child);
}

// The keys of the tree that stand for a node: one, or two where the node is
// below both CurrentControlSet and its ControlSet00N.
static std::vector<RegKey *> Views(HiveStore &store, hive_node_h node) {
  std::vector<RegKey *> views;
  auto range = store.keys.equal_range(node);
  for (auto at = range.first; at != range.second; ++at)
    views.push_back(at->second);
  return views;
}

// Takes a key out of the tree everywhere it appears below `parent` (also
// below CurrentControlSet, which is its ControlSet00N).
static void Unlink(HiveStore &store, hive_node_h parent, hive_node_h node,
                   std::vector<std::shared_ptr<RegKey>> *gone) {
  size_t first = gone->size();
  for (RegKey *key : Views(store, node)) {
    if (key->parent == nullptr)
      continue;
    auto above = store.nodes.find(key->parent);
    if (above == store.nodes.end() || above->second != parent)
      continue;
    auto &siblings = key->parent->subkeys;
    auto held = std::find_if(siblings.begin(), siblings.end(),
                             [&](const std::shared_ptr<RegKey> &child) {
                               return child.get() == key;
                             });
    if (held == siblings.end())
      continue;
    gone->push_back(*held);
    siblings.erase(held);
  }
  for (size_t i = first; i < gone->size(); i++)
    Forget(store, *(*gone)[i]);
}

// Says where a key deleted from the control set that Windows boots also
// stands in another control set (the last known good one, say). It is left
// there: only what the scan found is removed, each with its backup and
// record, and Windows boots that set only when asked to.
static void SayOtherSets(HiveStore &store, const RegKey &key) {
  std::vector<const RegKey *> chain;
  for (const RegKey *at = &key; at != nullptr && at != store.system;
       at = at->parent)
    chain.push_back(at);
  if (chain.empty() || chain.back()->parent != store.system)
    return;
  auto top = store.nodes.find(chain.back());
  if (top == store.nodes.end() || top->second != store.currentSet)
    return;
  std::vector<std::string> names;
  for (size_t i = chain.size() - 1; i-- > 0;) {
    std::string name =
        Utf16ToUtf8(chain[i]->name.data(), chain[i]->name.size());
    if (name.find('\0') != std::string::npos)
      return;
    names.push_back(name);
  }
  hive_node_h root = hivex_root(store.hive);
  hive_node_h *sets = hivex_node_children(store.hive, root);
  for (size_t i = 0; sets != nullptr && sets[i] != 0; i++) {
    char *set = hivex_node_name(store.hive, sets[i]);
    bool controlSet = set != nullptr && std::strlen(set) == 13 &&
                      strncasecmp(set, "ControlSet", 10) == 0 &&
                      std::strspn(set + 10, "0123456789") == 3;
    hive_node_h node = controlSet && sets[i] != store.currentSet ? sets[i] : 0;
    for (size_t j = 0; node != 0 && j < names.size(); j++)
      node = hivex_node_get_child(store.hive, node, names[j].c_str());
    if (node != 0) {
      std::string below;
      for (const std::string &name : names)
        below += "\\" + ShownText(name);
      ReportStoreProblem(store.path, "the deleted key also stands in " +
                                         std::string(set) + below +
                                         ", which is left as it is");
    }
    std::free(set);
  }
  std::free(sets);
}

DWORD HiveStore::DeleteTree(RegKey &key, bool contentsOnly,
                            std::shared_ptr<RegKey> *removed) {
  DWORD allowed = MayChange(*this);
  if (allowed != ERROR_SUCCESS)
    return allowed;
  auto mapped = nodes.find(&key);
  if (mapped == nodes.end() || &key == system || key.parent == nullptr)
    return ERROR_ACCESS_DENIED; // the hive's root and what is above it stay
  auto parent = nodes.find(key.parent);
  if (parent == nodes.end())
    return ERROR_ACCESS_DENIED;
  hive_node_h node = mapped->second;
  Expand(key);
  std::vector<hive_node_h> children;
  for (const auto &child : key.subkeys)
    children.push_back(nodes[child.get()]);
  DWORD error = DeleteCells(parent->second, node, contentsOnly, ShownPath(key));
  // libhivex reads the file as it now is: the new hive, or the old one.
  Reopen();
  if (hive == nullptr)
    return ERROR_BADDB;
  if (error != ERROR_SUCCESS)
    return error;
  auto holder = std::make_shared<RegKey>();
  std::vector<std::shared_ptr<RegKey>> gone;
  if (contentsOnly) {
    for (hive_node_h child : children)
      Unlink(*this, node, child, &gone);
    for (RegKey *view : Views(*this, node))
      view->values.clear();
  } else {
    Unlink(*this, parent->second, node, &gone);
    SayOtherSets(*this, key);
  }
  holder->subkeys = std::move(gone);
  *removed = std::move(holder);
  return ERROR_SUCCESS;
}

DWORD HiveStore::CreateKey(RegKey &parent, const WString &name,
                           std::shared_ptr<RegKey> *created) {
  DWORD allowed = MayChange(*this);
  if (allowed != ERROR_SUCCESS)
    return allowed;
  auto mapped = nodes.find(&parent);
  if (mapped == nodes.end())
    return ERROR_ACCESS_DENIED; // nothing but the hive's own keys
  std::string utf8 = Utf16ToUtf8(name.data(), name.size());
  hive_node_h node = hivex_node_add_child(hive, mapped->second, utf8.c_str());
  DWORD error = node != 0 ? Commit() : ErrorFromErrno(errno != 0 ? errno : EIO);
  if (error != ERROR_SUCCESS) {
    Reopen();
    return hive == nullptr ? ERROR_BADDB : error;
  }
  // In every view of the parent that has read its subkeys; the others read
  // it from the hive when they do.
  for (RegKey *view : Views(*this, mapped->second)) {
    if (view == &parent || !expanded.count(view) ||
        FindRegSubkey(*view, FoldRegName(name)) != nullptr)
      continue;
    std::shared_ptr<RegKey> other = AddRegSubkey(*view, name);
    Map(*other, node);
    expanded.insert(other.get());
  }
  std::shared_ptr<RegKey> key = AddRegSubkey(parent, name);
  Map(*key, node);
  expanded.insert(key.get());
  *created = std::move(key);
  return ERROR_SUCCESS;
}

DWORD HiveStore::SetValue(RegKey &key, const RegValue &value) {
  DWORD allowed = MayChange(*this);
  if (allowed != ERROR_SUCCESS)
    return allowed;
  auto mapped = nodes.find(&key);
  if (mapped == nodes.end())
    return ERROR_ACCESS_DENIED;
  std::string name = Utf16ToUtf8(value.name.data(), value.name.size());
  std::vector<char> data(value.data.begin(), value.data.end());
  hive_set_value set;
  set.key = &name[0];
  SetType(&set.t, value.type);
  set.len = data.size();
  set.value = data.data();
  DWORD error = hivex_node_set_value(hive, mapped->second, &set, 0) == 0
                    ? Commit()
                    : ErrorFromErrno(errno != 0 ? errno : EIO);
  if (error != ERROR_SUCCESS) {
    Reopen();
    return hive == nullptr ? ERROR_BADDB : error;
  }
  WString folded = FoldRegName(value.name);
  for (RegKey *view : Views(*this, mapped->second)) {
    if (view != &key && !expanded.count(view))
      continue; // reads the value from the hive when it is first asked for
    auto old = std::find_if(
        view->values.begin(), view->values.end(),
        [&](const RegValue &held) { return FoldRegName(held.name) == folded; });
    if (old == view->values.end()) {
      view->values.push_back(value);
      continue;
    }
    old->type = value.type;
    old->data = value.data;
  }
  return ERROR_SUCCESS;
}

// hivex sets a node's values only all at once: every value but the one
// named is written back as the hive holds it.
DWORD HiveStore::DeleteValue(RegKey &key, const WString &name) {
  DWORD allowed = MayChange(*this);
  if (allowed != ERROR_SUCCESS)
    return allowed;
  auto mapped = nodes.find(&key);
  if (mapped == nodes.end())
    return ERROR_ACCESS_DENIED;
  // The first value of that name, as the tree holds it: taken out of the
  // key's list of values at the level of the cells, as a key is.
  WString folded = FoldRegName(name);
  hive_value_h *values = hivex_node_values(hive, mapped->second);
  if (values == nullptr)
    return ErrorFromErrno(errno != 0 ? errno : EIO);
  hive_value_h found = 0;
  for (size_t i = 0; values[i] != 0 && found == 0; i++) {
    char *valueName = hivex_value_key(hive, values[i]);
    if (valueName != nullptr && FoldRegName(FromUtf8(valueName)) == folded)
      found = values[i];
    std::free(valueName);
  }
  std::free(values);
  if (found == 0)
    return ERROR_FILE_NOT_FOUND;
  hive_node_h node = mapped->second;
  DWORD error = DeleteCells(0, node, false, ShownPath(key), found);
  Reopen();
  if (hive == nullptr)
    return ERROR_BADDB;
  if (error != ERROR_SUCCESS)
    return error;
  // Gone from every view of the key (CurrentControlSet and its ControlSet00N).
  for (RegKey *view : Views(*this, node)) {
    for (auto at = view->values.begin(); at != view->values.end(); ++at) {
      if (FoldRegName(at->name) == folded) {
        view->values.erase(at);
        break;
      }
    }
  }
  return ERROR_SUCCESS;
}
