// The registry of an offline Windows installation as one tree of several
// branches, each from a hive file of its own, as Wine's server loads
// system.reg, user.reg and userdef.reg into one tree: SYSTEM and SOFTWARE
// from Windows\System32\config, each user's NTUSER.DAT at HKEY_USERS\<SID>.
// Every change goes to the one hive that holds the key; a hive that cannot
// be written refuses its own changes and no other's.
#include "offline.h"
#include "registry_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

struct Branch {
  std::unique_ptr<RegistryStore> store;
  std::string path;
  RegKey *mount = nullptr; // the hive's root key in the tree
  bool toldReadOnly = false;
};

struct BranchStore : RegistryStore {
  std::vector<Branch> branches;

  Branch *Owner(const RegKey &key) {
    for (const RegKey *at = &key; at != nullptr; at = at->parent) {
      for (Branch &branch : branches) {
        if (branch.mount == at)
          return &branch;
      }
    }
    return nullptr;
  }
  // The branch that may change the key, or null (said once per branch).
  Branch *Writable(const RegKey &key) {
    Branch *branch = Owner(key);
    if (branch == nullptr)
      return nullptr;
    std::string reason = branch->store->ReadOnlyReason();
    if (reason.empty())
      return branch;
    if (!branch->toldReadOnly) {
      ReportStoreProblem(branch->path, reason + "; it is read read-only, and "
                                                "every change to it fails");
      branch->toldReadOnly = true;
    }
    return nullptr;
  }

  void Expand(RegKey &key) override {
    Branch *branch = Owner(key);
    if (branch != nullptr)
      branch->store->Expand(key);
  }
  // Each branch says for itself; the tree as a whole may be changed.
  std::string ReadOnlyReason() override { return std::string(); }
  bool Unchanged() override {
    for (Branch &branch : branches) {
      if (!branch.store->Unchanged())
        return false;
    }
    return true;
  }
  DWORD DeleteTree(RegKey &key, bool contentsOnly,
                   std::shared_ptr<RegKey> *removed) override {
    Branch *branch = Writable(key);
    return branch == nullptr
               ? ERROR_ACCESS_DENIED
               : branch->store->DeleteTree(key, contentsOnly, removed);
  }
  DWORD CreateKey(RegKey &parent, const WString &name,
                  std::shared_ptr<RegKey> *created) override {
    Branch *branch = Writable(parent);
    return branch == nullptr ? ERROR_ACCESS_DENIED
                             : branch->store->CreateKey(parent, name, created);
  }
  DWORD SetValue(RegKey &key, const RegValue &value) override {
    Branch *branch = Writable(key);
    return branch == nullptr ? ERROR_ACCESS_DENIED
                             : branch->store->SetValue(key, value);
  }
  DWORD DeleteValue(RegKey &key, const WString &name) override {
    Branch *branch = Writable(key);
    return branch == nullptr ? ERROR_ACCESS_DENIED
                             : branch->store->DeleteValue(key, name);
  }
};

bool SameName(const std::string &a, const char *b) {
  return strcasecmp(a.c_str(), b) == 0;
}

} // namespace

// Puts the hive's root keys into the tree; false when the tree holds a key
// of that name already.
static bool Mount(BranchStore &tree, std::unique_ptr<RegistryStore> store,
                  const std::string &path) {
  for (int root = 0; root < RegRootCount; root++) {
    if (store->roots[root] == nullptr)
      continue;
    if (tree.roots[root] == nullptr) {
      tree.roots[root] = std::make_shared<RegKey>();
      tree.roots[root]->name = tree.roots[root]->folded = RegRootNames[root];
    }
    RegKey &top = *tree.roots[root];
    for (const std::shared_ptr<RegKey> &hiveRoot :
         store->roots[root]->subkeys) {
      if (FindRegSubkey(top, hiveRoot->folded) != nullptr) {
        ReportStoreProblem(path, "holds a branch that another hive holds "
                                 "already; it is not used");
        return false;
      }
    }
    for (const std::shared_ptr<RegKey> &hiveRoot :
         store->roots[root]->subkeys) {
      auto at = std::lower_bound(
          top.subkeys.begin(), top.subkeys.end(), hiveRoot->folded,
          [](const std::shared_ptr<RegKey> &key, const WString &folded) {
            return key->folded < folded;
          });
      hiveRoot->parent = &top;
      top.subkeys.insert(at, hiveRoot);
      Branch branch;
      branch.path = path;
      branch.mount = hiveRoot.get();
      tree.branches.push_back(std::move(branch));
    }
  }
  // The store is held by the last branch it gave (a hive gives one).
  if (!tree.branches.empty() && tree.branches.back().path == path)
    tree.branches.back().store = std::move(store);
  return true;
}

// The file of that name, in any case, in the folder; empty when none.
static std::string FileInFolder(const std::string &folder, const char *name) {
  DIR *listing = opendir(folder.c_str());
  if (listing == nullptr)
    return std::string();
  std::string found;
  while (dirent *entry = readdir(listing)) {
    if (SameName(entry->d_name, name)) {
      found = folder + "/" + entry->d_name;
      break;
    }
  }
  closedir(listing);
  return found;
}

static std::unique_ptr<RegistryStore> OpenHive(const std::string &path,
                                               int root, const WString &mount) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return nullptr;
  DWORD error = 0;
  return OpenHiveStore(path, info, &error, root, mount);
}

// A key of the tree by its path below a root, expanded on the way.
static RegKey *Find(BranchStore &tree, int root, const WString &path) {
  if (tree.roots[root] == nullptr)
    return nullptr;
  RegKey *key = tree.roots[root].get();
  size_t start = 0;
  while (key != nullptr && start < path.size()) {
    size_t slash = path.find(u'\\', start);
    if (slash == WString::npos)
      slash = path.size();
    tree.Expand(*key);
    key = FindRegSubkey(*key, FoldRegName(path.substr(start, slash - start)))
              .get();
    start = slash + 1;
  }
  if (key != nullptr)
    tree.Expand(*key);
  return key;
}

static WString TextValue(const RegKey &key, const WString &name) {
  WString folded = FoldRegName(name);
  for (const RegValue &value : key.values) {
    if (FoldRegName(value.name) != folded ||
        (value.type != REG_SZ && value.type != REG_EXPAND_SZ))
      continue;
    WString text(value.data.size() / 2, 0);
    std::memcpy(&text[0], value.data.data(), text.size() * 2);
    size_t end = text.find(WCHAR(0));
    return end == WString::npos ? text : text.substr(0, end);
  }
  return WString();
}

// A profile folder as ProfileList gives it ("%SystemDrive%\Users\ann") in
// the layer's path form ("C:/Users/ann").
static std::string ProfileFolder(WString folder) {
  static const WString drive = u"%SystemDrive%";
  if (folder.size() >= drive.size() &&
      FoldRegName(folder.substr(0, drive.size())) == FoldRegName(drive))
    folder = u"C:" + folder.substr(drive.size());
  static const WString root = u"%SystemRoot%";
  if (folder.size() >= root.size() &&
      FoldRegName(folder.substr(0, root.size())) == FoldRegName(root))
    folder = u"C:\\Windows" + folder.substr(root.size());
  for (WCHAR &unit : folder) {
    if (unit == u'\\')
      unit = u'/';
  }
  return Utf16ToUtf8(folder.data(), folder.size());
}

// Each user of ProfileList whose NTUSER.DAT is on the volume.
static void MountUsers(BranchStore &tree) {
  RegKey *profiles = Find(
      tree, 2, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList");
  if (profiles == nullptr || OfflineWindowsRoot().empty())
    return;
  std::vector<std::pair<WString, std::string>> users;
  for (const std::shared_ptr<RegKey> &profile : profiles->subkeys) {
    tree.Expand(*profile);
    WString folder = TextValue(*profile, u"ProfileImagePath");
    if (folder.empty())
      continue;
    std::string native = OfflinePath(ProfileFolder(folder));
    std::string hive = FileInFolder(native, "NTUSER.DAT");
    if (hive.empty())
      continue;
    users.emplace_back(profile->name, hive);
  }
  for (const auto &user : users) {
    std::unique_ptr<RegistryStore> store = OpenHive(user.second, 3, user.first);
    if (store == nullptr) {
      ReportStoreProblem(user.second, "the user's hive is not used; that "
                                      "user's keys are not scanned");
      continue;
    }
    Mount(tree, std::move(store), user.second);
  }
}

std::unique_ptr<RegistryStore>
WithBranches(std::unique_ptr<RegistryStore> system, const std::string &path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (system == nullptr || !SameName(name, "SYSTEM"))
    return system;
  auto tree = std::make_unique<BranchStore>();
  tree->lastWrite = system->lastWrite;
  Mount(*tree, std::move(system), path);
  std::string folder = path.substr(0, path.find_last_of('/'));
  std::string software = FileInFolder(folder, "SOFTWARE");
  std::unique_ptr<RegistryStore> store =
      software.empty() ? nullptr : OpenHive(software, 2, u"SOFTWARE");
  if (store == nullptr) {
    // A SYSTEM hive alone in a folder is a store of its own; only an
    // installation is missing its SOFTWARE.
    if (software.empty() && OfflineWindowsRoot().empty())
      return tree;
    ReportStoreProblem(folder + "/SOFTWARE",
                       software.empty()
                           ? "is not there; what needs it is skipped"
                           : "is not used; what needs it is skipped");
    return tree;
  }
  Mount(*tree, std::move(store), software);
  MountUsers(*tree);
  return tree;
}
