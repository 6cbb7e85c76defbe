// The autostart scan: Run keys of the machine and of every user, Winlogon's
// Shell and Userinit, the debuggers of Image File Execution Options and
// AppInit_DLLs. Each entry is a value (or one program of a list value); a
// detected entry is backed up as a registry file of that one value, then
// deleted, or, in a list, taken out of the value with the rest kept.
#include "scan/autostart_scan.h"

#include "app/console.h"
#include "app/load_status.h"
#include "config/config.h"
#include "record/key_backup.h"
#include "record/record.h"
#include "regfile/reg_text.h"
#include "rules/rules.h"
#include "scan/launch_string.h"
#include "scan/service_image.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// What a place's values are.
enum class ValueForm {
  Command,    // one command line (Run, Debugger)
  CommandList, // programs separated by commas (Userinit, Shell)
  ModuleList,  // DLLs separated by spaces or commas (AppInit_DLLs)
};

struct Place {
  const char *name;      // for the record: "run", "winlogon", ...
  HKEY root;
  WString keyPath;       // relative to root
  const WCHAR *value;    // the one value of the place, or null: every value
  ValueForm form;
  const LaunchContext *context;
};

// A value as it was read.
struct ReadValue {
  WString name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A key held open by the scan, closed on every way out.
struct HeldKey {
  HKEY key = nullptr;
  HeldKey() = default;
  HeldKey(const HeldKey &) = delete;
  HeldKey &operator=(const HeldKey &) = delete;
  ~HeldKey() {
    if (key != nullptr)
      RegCloseKey(key);
  }
  bool Open(HKEY root, const WString &path, REGSAM access) {
    if (RegOpenKeyExW(root, path.c_str(), 0, access | KEY_WOW64_64KEY, &key) ==
        ERROR_SUCCESS)
      return true;
    key = nullptr;
    return false;
  }
};

} // namespace

static WString RootName(HKEY root) {
  return root == HKEY_USERS ? WString(TEXT("HKEY_USERS"))
                            : WString(TEXT("HKEY_LOCAL_MACHINE"));
}

static WString Widen(const std::string &text) {
  return WString(text.begin(), text.end());
}

// A value's data as text: up to its first NUL, or its last whole unit.
static WString TextOf(const std::vector<BYTE> &data) {
  WString text(data.size() / sizeof(WCHAR), 0);
  if (!text.empty())
    std::memcpy(&text[0], data.data(), text.size() * sizeof(WCHAR));
  size_t end = text.find(WCHAR(0));
  if (end != WString::npos)
    text.resize(end);
  return text;
}

static std::vector<BYTE> BytesOf(const WString &text) {
  std::vector<BYTE> data((text.size() + 1) * sizeof(WCHAR), 0);
  if (!text.empty())
    std::memcpy(data.data(), text.data(), text.size() * sizeof(WCHAR));
  return data;
}

// Every value of a key, or the one named; values that cannot be read are
// left out.
static std::vector<ReadValue> ReadValues(HKEY key, const WCHAR *only) {
  std::vector<ReadValue> values;
  if (only != nullptr) {
    ReadValue value;
    value.name = only;
    DWORD size = 0;
    if (RegQueryValueExW(key, only, nullptr, &value.type, nullptr, &size) !=
        ERROR_SUCCESS)
      return values;
    value.data.resize(size);
    if (size > 0 && RegQueryValueExW(key, only, nullptr, &value.type,
                                     value.data.data(), &size) != ERROR_SUCCESS)
      return values;
    value.data.resize(size);
    values.push_back(value);
    return values;
  }
  DWORD count = 0, maxName = 0, maxData = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, &count, &maxName, &maxData, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return values;
  for (DWORD index = 0; index < count; index++) {
    std::vector<WCHAR> name(maxName + 2);
    ReadValue value;
    value.data.resize(maxData + 2);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(value.data.size());
    if (RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &value.type,
                      value.data.data(), &size) != ERROR_SUCCESS)
      continue;
    value.name.assign(name.data(), nameLength);
    value.data.resize(size);
    values.push_back(value);
  }
  return values;
}

// One program of a value: where it lies in the value's text.
struct Item {
  size_t begin, end;
};

static std::vector<Item> ItemsOf(const WString &text, ValueForm form) {
  std::vector<Item> items;
  if (form == ValueForm::Command) {
    items.push_back({0, text.size()});
    return items;
  }
  auto separator = [form](WCHAR unit) {
    return unit == ',' || (form == ValueForm::ModuleList && unit == ' ');
  };
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (separator(text[at]) || text[at] == ' '))
      at++;
    size_t begin = at;
    // A quoted program may hold the separators.
    bool quoted = false;
    while (at < text.size() && (quoted || !separator(text[at]))) {
      if (text[at] == '"')
        quoted = !quoted;
      at++;
    }
    size_t end = at;
    while (end > begin && text[end - 1] == ' ')
      end--;
    if (end > begin)
      items.push_back({begin, end});
  }
  return items;
}

// The value's text with one program taken out, and the separator after it
// (or before it, for the last).
static WString WithoutItem(const WString &text, const Item &item) {
  size_t begin = item.begin, end = item.end;
  if (end < text.size())
    end++;
  else if (begin > 0)
    begin--;
  return text.substr(0, begin) + text.substr(end);
}

static bool SameText(const WString &a, const WString &b) {
  return FoldRegName(a) == FoldRegName(b);
}

// The programs of Winlogon that Windows itself needs: kept whatever matched.
static bool NeededByWindows(const Place &place, const WString &valueName,
                            const LaunchImage &image) {
  if (std::strcmp(place.name, "winlogon") != 0)
    return false;
  const WString &root = place.context->systemRoot;
  if (SameText(valueName, TEXT("Userinit")))
    return SameText(image.path, root + TEXT("\\System32\\userinit.exe"));
  if (SameText(valueName, TEXT("Shell")))
    return SameText(image.path, root + TEXT("\\explorer.exe"));
  return false;
}

static bool MatchesRegistryRules(const WString &text) {
  static const uint8_t empty = 0;
  const uint8_t *bytes =
      text.empty() ? &empty : reinterpret_cast<const uint8_t *>(text.data());
  MatchFlag = false;
  yr_scanner_scan_mem(RegistryRules.scanner, bytes, text.size() * sizeof(WCHAR));
  return MatchFlag;
}

// Scans the resolved image with the file rules; true when one matched.
static bool ImageMatches(const WString &entry, const WString &launch,
                         const LaunchImage &image) {
  int result = 3; // ERROR_COULD_NOT_OPEN_FILE: there is no file to open
  std::string narrow;
  MatchFlag = false;
  if (!image.path.empty() && image.path.size() <= ImagePathLimit &&
      ToNarrowPath(image.path, &narrow)) {
    SetFileVariables(FileRules.scanner, image.path);
    result = ScanFileByName(FileRules.scanner, narrow.c_str());
  }
  ConsolePrintW(TEXT("[Autostart][%d], %s -> %s\n"), result, entry.c_str(),
                launch.c_str());
  if (!image.problem.empty())
    ConsolePrintW(TEXT("[!]Autostart image not scanned, %s: %s\n"),
                  entry.c_str(), Widen(image.problem).c_str());
  else if (!image.exists)
    ConsolePrintW(TEXT("[*]Autostart image not found:%s\n"), image.path.c_str());
  if (!MatchFlag)
    return false;
  ConsolePrintW(TEXT("Image file malicious, %s -> %s\n"), entry.c_str(),
                image.path.c_str());
  return true;
}

// Backs the value up and deletes it, or writes it back without the item.
// The value must still hold what was scanned.
static void RemoveEntry(HKEY key, const WString &location,
                        const ReadValue &value, const WString &entry,
                        const std::vector<BYTE> &left) {
  std::vector<ReadValue> now = ReadValues(key, value.name.c_str());
  if (now.empty() || now[0].type != value.type || now[0].data != value.data) {
    ConsolePrintW(TEXT("[!]Kept %s, it changed while it was scanned\n"),
                  entry.c_str());
    RecordRemovalFailed("autostart", entry, "changed while scanned",
                        ERROR_INVALID_DATA);
    return;
  }
  RegValue backed;
  backed.name = value.name;
  backed.type = value.type;
  backed.data = value.data;
  WString backup;
  DWORD error = BackupRegistryValue(location, backed, &backup);
  if (error != ERROR_SUCCESS) {
    ConsolePrintW(TEXT("Delete %s fail\n"), entry.c_str());
    ConsolePrintA("[!]Entry kept: its backup could not be written, ERROR CODE:%d\n",
                  static_cast<int>(error));
    RecordRemovalFailed("autostart", entry, "backup failed", error);
    return;
  }
  ConsolePrintW(TEXT("[*]Backuped autostart entry, location is : %s\n"),
                backup.c_str());
  long removal = RecordValueRemoval(entry, backup, left);
  LSTATUS status =
      left.empty()
          ? RegDeleteValueW(key, value.name.c_str())
          : RegSetValueExW(key, value.name.c_str(), 0, value.type, left.data(),
                           static_cast<DWORD>(left.size()));
  RecordOutcome(removal, status == ERROR_SUCCESS, static_cast<DWORD>(status));
  if (status == ERROR_SUCCESS) {
    ConsolePrintW(TEXT("Delete %s success\n"), entry.c_str());
    return;
  }
  ConsolePrintW(TEXT("Delete %s fail\n"), entry.c_str());
  DeleteFileW(backup.c_str());
}

// Scans one value of a place, program by program.
static void ScanValue(const Place &place, HKEY key, const WString &location,
                      ReadValue value) {
  const WString entry = location + TEXT("\\") + value.name;
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) {
    ConsolePrintW(TEXT("[!]Autostart value is not text, not scanned:%s\n"),
                  entry.c_str());
    return;
  }
  WString text = TextOf(value.data);
  std::vector<Item> items = ItemsOf(text, place.form);
  // Taken from the last, so that the places of the others stay as found.
  for (size_t n = items.size(); n-- > 0;) {
    const Item &item = items[n];
    WString launch = text.substr(item.begin, item.end - item.begin);
    ForgetMatchedRules();
    bool matched = false;
    if (YARALoadStatus.Reg) {
      if (MatchesRegistryRules(location)) {
        ConsolePrintW(TEXT("Matched Key Name, %s\n"), location.c_str());
        matched = true;
      }
      if (MatchesRegistryRules(value.name)) {
        ConsolePrintW(TEXT("Matched Value Name, %s -> %s\n"), location.c_str(),
                      value.name.c_str());
        matched = true;
      }
    }
    LaunchKind kind = place.form == ValueForm::ModuleList
                          ? LaunchKind::ModulePath
                          : LaunchKind::CommandLine;
    LaunchImage image = ResolveLaunchString(
        launch, kind, value.type == REG_EXPAND_SZ, *place.context);
    if (YARALoadStatus.File && ImageMatches(entry, launch, image))
      matched = true;
    if (!matched)
      continue;
    RecordAutostartDetection(location, value.name, launch, image.path,
                             place.name);
    if (NeededByWindows(place, value.name, image)) {
      ConsolePrintW(TEXT("[*]Kept %s, Windows needs it: %s\n"), entry.c_str(),
                    launch.c_str());
      continue;
    }
    if (!isDeleteAutostart) {
      ConsolePrintW(TEXT("[*]Kept %s, autostart entries are not removed in this run\n"),
                    entry.c_str());
      continue;
    }
    std::vector<BYTE> left;
    WString rest;
    if (place.form == ValueForm::CommandList && items.size() == 1) {
      // Winlogon without a program would leave no logon at all.
      ConsolePrintW(TEXT("[*]Kept %s, it is the value's only program: %s\n"),
                    entry.c_str(), launch.c_str());
      continue;
    }
    if (place.form != ValueForm::Command) {
      rest = items.size() > 1 ? WithoutItem(text, item) : WString();
      left = BytesOf(rest); // an empty list is an empty text, not no value
    }
    RemoveEntry(key, location, value, entry, left);
    if (left.empty())
      return; // the value is gone
    // The next program is judged in what is left.
    std::vector<ReadValue> now = ReadValues(key, value.name.c_str());
    if (now.empty() || now[0].data != left)
      return;
    value = now[0];
    text = rest;
    items.erase(items.begin() + static_cast<long>(n));
  }
}

static void ScanPlace(const Place &place) {
  HeldKey key;
  REGSAM access = isDeleteAutostart ? (KEY_READ | KEY_SET_VALUE) : KEY_READ;
  if (!key.Open(place.root, place.keyPath, access))
    return;
  const WString location = RootName(place.root) + TEXT("\\") + place.keyPath;
  for (const ReadValue &value : ReadValues(key.key, place.value))
    ScanValue(place, key.key, location, value);
}

// The subkeys of a key, by name.
static std::vector<WString> SubkeysOf(HKEY root, const WString &path) {
  std::vector<WString> names;
  HeldKey key;
  if (!key.Open(root, path, KEY_READ))
    return names;
  for (DWORD index = 0;; index++) {
    WCHAR name[256];
    DWORD length = 256;
    LSTATUS status = RegEnumKeyExW(key.key, index, name, &length, nullptr,
                                   nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS)
      break;
    if (status == ERROR_SUCCESS)
      names.emplace_back(name, length);
  }
  return names;
}

static const WCHAR *const RunKeys[] = {
    TEXT("Microsoft\\Windows\\CurrentVersion\\Run"),
    TEXT("Microsoft\\Windows\\CurrentVersion\\RunOnce"),
    TEXT("Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run"),
};

static const WCHAR ProfileListPath[] =
    TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList");

// A user's profile folder in Windows form, from ProfileList.
static WString ProfileFolder(const WString &sid) {
  HeldKey key;
  if (!key.Open(HKEY_LOCAL_MACHINE, WString(ProfileListPath) + TEXT("\\") + sid,
                KEY_READ))
    return WString();
  std::vector<ReadValue> values = ReadValues(key.key, TEXT("ProfileImagePath"));
  if (values.empty())
    return WString();
  WString folder = TextOf(values[0].data);
  return values[0].type == REG_EXPAND_SZ
             ? ExpandVariables(folder, MachineLaunchContext())
             : folder;
}

static bool IsFolder(const WString &path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A Startup folder that exists joins the file scan's paths.
static void AddStartupFolder(const WString &folder) {
  if (folder.empty() || !IsFolder(folder))
    return;
  for (const WString &path : ScanPaths) {
    if (SameText(path, folder))
      return;
  }
  ScanPaths.push_back(folder);
  ConsolePrintW(TEXT("[*]Startup folder added to the file scan:%s\n"),
                folder.c_str());
}

static const WCHAR StartupBelowProfile[] =
    TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");

static void ScanUsers() {
  std::vector<WString> loaded = SubkeysOf(HKEY_USERS, WString());
  for (const WString &sid : loaded) {
    // A user's classes are a hive of their own, with no Run key.
    const WString classes = TEXT("_Classes");
    if (sid.size() > classes.size() &&
        SameText(sid.substr(sid.size() - classes.size()), classes))
      continue;
    WString folder = ProfileFolder(sid);
    LaunchContext context = folder.empty() ? MachineLaunchContext()
                                           : UserLaunchContext(folder);
    for (const WCHAR *run : RunKeys) {
      Place place{"run", HKEY_USERS, sid + TEXT("\\Software\\") + run, nullptr,
                  ValueForm::Command, &context};
      ScanPlace(place);
    }
    Place shell{"winlogon", HKEY_USERS,
                sid + TEXT("\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"),
                TEXT("Shell"), ValueForm::CommandList, &context};
    ScanPlace(shell);
    if (!folder.empty())
      AddStartupFolder(folder + StartupBelowProfile);
  }
  // A user who is not logged on has no hive under HKEY_USERS: said, not
  // loaded (that takes a privilege and changes the machine).
  for (const WString &sid : SubkeysOf(HKEY_LOCAL_MACHINE, ProfileListPath)) {
    bool found = false;
    for (const WString &name : loaded)
      found = found || SameText(name, sid);
    if (found)
      continue;
    ConsolePrintW(TEXT("[!]User not logged on, its hive is not scanned:%s\n"),
                  sid.c_str());
    RecordSkip("autostart", TEXT("HKEY_USERS\\") + sid,
               "the user's hive is not loaded");
  }
}

void ScanAutostarts() {
  if (!YARALoadStatus.Reg && !YARALoadStatus.File)
    return;
  ConsolePrintA("[Autostart Scan]\n");
  const LaunchContext *machine = &MachineLaunchContext();
  HeldKey software;
  if (!software.Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), KEY_READ)) {
    ConsolePrintA("[!]Skip the machine's autostart places, its SOFTWARE "
                  "branch cannot be opened\n");
    RecordSkip("autostart", TEXT("HKEY_LOCAL_MACHINE\\SOFTWARE"),
               "the SOFTWARE branch cannot be opened");
  }
  for (const WCHAR *base : {TEXT("SOFTWARE\\"), TEXT("SOFTWARE\\Wow6432Node\\")}) {
    WString prefix = base;
    for (const WCHAR *run : RunKeys)
      ScanPlace({"run", HKEY_LOCAL_MACHINE, prefix + run, nullptr,
                 ValueForm::Command, machine});
    const WString nt = prefix + TEXT("Microsoft\\Windows NT\\CurrentVersion\\");
    const WString ifeo = nt + TEXT("Image File Execution Options");
    for (const WString &image : SubkeysOf(HKEY_LOCAL_MACHINE, ifeo))
      ScanPlace({"ifeo", HKEY_LOCAL_MACHINE, ifeo + TEXT("\\") + image,
                 TEXT("Debugger"), ValueForm::Command, machine});
    ScanPlace({"appinit", HKEY_LOCAL_MACHINE, nt + TEXT("Windows"),
               TEXT("AppInit_DLLs"), ValueForm::ModuleList, machine});
  }
  const WString winlogon =
      TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
  ScanPlace({"winlogon", HKEY_LOCAL_MACHINE, winlogon, TEXT("Userinit"),
             ValueForm::CommandList, machine});
  ScanPlace({"winlogon", HKEY_LOCAL_MACHINE, winlogon, TEXT("Shell"),
             ValueForm::CommandList, machine});
  ScanUsers();
  for (const auto &variable : machine->variables) {
    if (SameText(variable.first, TEXT("ProgramData")))
      AddStartupFolder(variable.second +
                       TEXT("\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"));
  }
}
