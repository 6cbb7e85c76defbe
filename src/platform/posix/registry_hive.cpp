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

#include <hivex.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
    return stat(path.c_str(), &now) == 0 &&
           IdentityOf(now) == IdentityOf(info);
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

// ---- Opening -------------------------------------------------------------------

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

// Every key and value of the hive read once, so that a damaged hive is
// refused before anything of it is used rather than half read.
static bool ReadsWhole(hive_h *hive) {
  struct hivex_visitor visitor;
  std::memset(&visitor, 0, sizeof visitor);
  return hivex_visit(hive, &visitor, sizeof visitor, nullptr, 0) == 0;
}

static hive_node_h CurrentControlSet(hive_h *hive, std::string *problem) {
  hive_node_h root = hivex_root(hive);
  hive_node_h select = hivex_node_get_child(hive, root, "Select");
  hive_value_h current =
      select != 0 ? hivex_node_get_value(hive, select, "Current") : 0;
  hive_type type;
  size_t length = 0;
  if (current == 0 || hivex_value_type(hive, current, &type, &length) != 0 ||
      TypeFrom(type) != REG_DWORD || length != 4) {
    *problem = "no Select\\Current in the hive, so no CurrentControlSet";
    return 0;
  }
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03u",
                static_cast<unsigned>(hivex_value_dword(hive, current)));
  hive_node_h set = hivex_node_get_child(hive, root, name);
  if (set == 0)
    *problem = std::string("Select\\Current names ") + name +
               ", which the hive does not hold";
  return set;
}

std::unique_ptr<RegistryStore> OpenHiveStore(const std::string &path,
                                             const struct stat &info,
                                             DWORD *error, int root,
                                             const WString &mount) {
  auto store = std::make_unique<HiveStore>();
  store->path = path;
  store->info = info;
  store->dirty = DirtyReason(path);
  store->hive = hivex_open(path.c_str(), store->dirty.empty() ? HIVEX_OPEN_WRITE : 0);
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
  std::string problem;
  // Only the SYSTEM hive has control sets.
  if (root == 2 && system->folded == u"SYSTEM") {
    store->currentSet = CurrentControlSet(store->hive, &problem);
    if (store->currentSet == 0)
      ReportStoreProblem(path, problem);
  }
  store->lastWrite = FileTimeOf(info.st_mtim);
  return store;
}

// ---- Reading -------------------------------------------------------------------

void HiveStore::Expand(RegKey &key) {
  auto node = nodes.find(&key);
  if (hive == nullptr || node == nodes.end() || !expanded.insert(&key).second)
    return;
  hive_node_h *children = hivex_node_children(hive, node->second);
  for (size_t i = 0; children != nullptr && children[i] != 0; i++) {
    char *name = hivex_node_name(hive, children[i]);
    auto child = std::make_shared<RegKey>();
    child->name = FromUtf8(name);
    child->folded = FoldRegName(child->name);
    child->parent = &key;
    std::free(name);
    Map(*child, children[i]);
    key.subkeys.push_back(std::move(child));
  }
  std::free(children);
  if (&key == system && currentSet != 0 &&
      hivex_node_get_child(hive, node->second, "CurrentControlSet") == 0) {
    auto link = std::make_shared<RegKey>();
    link->name = TEXT("CurrentControlSet");
    link->folded = FoldRegName(link->name);
    link->parent = &key;
    Map(*link, currentSet);
    key.subkeys.push_back(std::move(link));
  }
  std::sort(key.subkeys.begin(), key.subkeys.end(),
            [](const std::shared_ptr<RegKey> &a,
               const std::shared_ptr<RegKey> &b) {
              return a->folded < b->folded;
            });
  hive_value_h *values = hivex_node_values(hive, node->second);
  for (size_t i = 0; values != nullptr && values[i] != 0; i++) {
    RegValue value;
    char *name = hivex_value_key(hive, values[i]);
    value.name = FromUtf8(name);
    std::free(name);
    hive_type type;
    size_t length = 0;
    char *data = hivex_value_value(hive, values[i], &type, &length);
    if (data == nullptr)
      continue;
    value.type = TypeFrom(type);
    value.data.assign(data, data + length);
    std::free(data);
    key.values.push_back(std::move(value));
  }
  std::free(values);
}

// ---- Writing -------------------------------------------------------------------

// Drops what hivex holds in memory and reads the hive from disk again: after
// a change that could not be committed, the file is what holds. The tree
// names hivex's nodes by their places in the file, so a file that someone
// else has changed meanwhile is not read into it: the store is then done
// with (and read anew once no key is open).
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

DWORD HiveStore::Commit() {
  std::string directory = ParentDirectory(path);
  std::string temp = directory + "/." + path.substr(path.find_last_of('/') + 1) +
                     ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0)
    return ErrorFromErrno(errno);
  close(fd);
  int error = 0;
  if (hivex_commit(hive, temp.c_str(), 0) != 0)
    error = errno != 0 ? errno : EIO;
  // hivex writes the file whole but does not flush it.
  fd = error == 0 ? OpenRegularFile(temp, O_RDONLY, 0) : -1;
  if (error == 0 && fd < 0)
    error = errno;
  if (error == 0 && (fchmod(fd, info.st_mode & 07777) != 0 || fsync(fd) != 0))
    error = errno;
  if (error == 0 && fchown(fd, info.st_uid, info.st_gid) != 0) {
    // Another owner cannot be given without privilege; the file stays ours.
  }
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
  if (!FlushDirectory(directory))
    ReportStoreProblem(path, std::string("the folder could not be flushed "
                                         "after the hive was replaced (") +
                                 std::strerror(errno) + ")");
  return ERROR_SUCCESS;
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

// Takes a key out of the tree everywhere it appears.
static void Unlink(HiveStore &store, hive_node_h node,
                   std::vector<std::shared_ptr<RegKey>> *gone) {
  size_t first = gone->size();
  for (RegKey *key : Views(store, node)) {
    if (key->parent == nullptr)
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

DWORD HiveStore::DeleteTree(RegKey &key, bool contentsOnly,
                            std::shared_ptr<RegKey> *removed) {
  DWORD allowed = MayChange(*this);
  if (allowed != ERROR_SUCCESS)
    return allowed;
  auto mapped = nodes.find(&key);
  if (mapped == nodes.end() || &key == system || key.parent == nullptr)
    return ERROR_ACCESS_DENIED; // the hive's root and what is above it stay
  hive_node_h node = mapped->second;
  Expand(key);
  std::vector<hive_node_h> children;
  for (const auto &child : key.subkeys)
    children.push_back(nodes[child.get()]);
  bool done = true;
  if (contentsOnly) {
    for (hive_node_h child : children)
      done = done && hivex_node_delete_child(hive, child) == 0;
    done = done && hivex_node_set_values(hive, node, 0, nullptr, 0) == 0;
  } else {
    done = hivex_node_delete_child(hive, node) == 0;
  }
  DWORD error = done ? Commit() : ErrorFromErrno(errno != 0 ? errno : EIO);
  if (error != ERROR_SUCCESS) {
    Reopen();
    return hive == nullptr ? ERROR_BADDB : error;
  }
  auto holder = std::make_shared<RegKey>();
  std::vector<std::shared_ptr<RegKey>> gone;
  if (contentsOnly) {
    for (hive_node_h child : children)
      Unlink(*this, child, &gone);
    for (RegKey *view : Views(*this, node))
      view->values.clear();
  } else {
    Unlink(*this, node, &gone);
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
    auto old = std::find_if(view->values.begin(), view->values.end(),
                            [&](const RegValue &held) {
                              return FoldRegName(held.name) == folded;
                            });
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
  WString folded = FoldRegName(name);
  hive_value_h *values = hivex_node_values(hive, mapped->second);
  if (values == nullptr)
    return ErrorFromErrno(errno != 0 ? errno : EIO);
  std::vector<std::string> names;
  std::vector<std::vector<char>> datas;
  std::vector<DWORD> types;
  bool found = false, read = true;
  for (size_t i = 0; values[i] != 0; i++) {
    char *valueName = hivex_value_key(hive, values[i]);
    hive_type type;
    size_t length = 0;
    char *data = hivex_value_value(hive, values[i], &type, &length);
    if (valueName == nullptr || data == nullptr) {
      read = false;
    } else if (FoldRegName(FromUtf8(valueName)) == folded && !found) {
      found = true;
    } else {
      names.emplace_back(valueName);
      datas.emplace_back(data, data + length);
      types.push_back(TypeFrom(type));
    }
    std::free(valueName);
    std::free(data);
  }
  std::free(values);
  if (!read)
    return ERROR_BADDB; // a value that cannot be read would be lost
  if (!found)
    return ERROR_FILE_NOT_FOUND;
  std::vector<hive_set_value> set(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    set[i].key = &names[i][0];
    SetType(&set[i].t, types[i]);
    set[i].len = datas[i].size();
    set[i].value = datas[i].data();
  }
  DWORD error =
      hivex_node_set_values(hive, mapped->second, set.size(), set.data(), 0) == 0
          ? Commit()
          : ErrorFromErrno(errno != 0 ? errno : EIO);
  if (error != ERROR_SUCCESS) {
    Reopen();
    return hive == nullptr ? ERROR_BADDB : error;
  }
  for (RegKey *view : Views(*this, mapped->second)) {
    for (auto at = view->values.begin(); at != view->values.end(); ++at) {
      if (FoldRegName(at->name) == folded) {
        view->values.erase(at);
        break;
      }
    }
  }
  return ERROR_SUCCESS;
}
