// The autostart scan: Run keys of the machine and of every user, Winlogon's
// Shell and Userinit, the debuggers of Image File Execution Options and
// AppInit_DLLs, and scheduled tasks. Each entry is a value (or one program
// of a list value); a detected entry is backed up as a registry file of that
// one value, then deleted, or, in a list, taken out of the value with the
// rest kept. A task is its XML under System32\Tasks and its TaskCache keys,
// backed up and removed together.
//
// Divisions of this file:
//   Values      reading values and the programs of list values
//   Judging     the rules over an entry (its removal is an action)
//   Places      the registry places, users, Startup folders
//   Tasks       task XML and TaskCache
#include "scan/autostart_scan.h"
#include "scan/run_time.h"

#include "action/actions.h"
#include "console/console.h"
#include "app/load_status.h"
#include "app/output.h"
#include "config/config.h"
#include "action/key_backup.h"
#include "record/record.h"
#include "regfile/reg_text.h"
#include "rules/rules.h"
#include "scan/launch_string.h"
#include "action/quarantine.h"
#include "scan/service_image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// What a place's values are.
enum class ValueForm {
  Command,     // one command line (Run, Debugger)
  CommandList, // programs separated by commas (Userinit, Shell)
  ModuleList,  // DLLs separated by spaces or commas (AppInit_DLLs)
};

struct Place {
  const char *name; // for the record: "run", "winlogon", ...
  HKEY root;
  WString keyPath;    // relative to root
  const WCHAR *value; // the one value of the place, or null: every value
  ValueForm form;
  const LaunchContext *context;
};

} // namespace

// ---- Values
// --------------------------------------------------------------------

static WString RootName(HKEY root) {
  return root == HKEY_USERS ? WString(TEXT("HKEY_USERS"))
                            : WString(TEXT("HKEY_LOCAL_MACHINE"));
}

static std::vector<BYTE> BytesOf(const WString &text) {
  std::vector<BYTE> data((text.size() + 1) * sizeof(WCHAR), 0);
  if (!text.empty())
    std::memcpy(data.data(), text.data(), text.size() * sizeof(WCHAR));
  return data;
}

// Every value of a key, or the one named; values that cannot be read are
// left out.
static std::vector<RegValue> ReadValues(HKEY key, const WCHAR *only) {
  std::vector<RegValue> values;
  if (only != nullptr) {
    RegValue value;
    value.name = only;
    if (ReadRegistryValue(key, only, &value.type, &value.data) == ERROR_SUCCESS)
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
    RegValue value;
    value.data.resize(maxData + 2);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(value.data.size());
    if (RegEnumValueW(key, index, name.data(), &nameLength, nullptr,
                      &value.type, value.data.data(), &size) != ERROR_SUCCESS)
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

// ---- Judging
// -------------------------------------------------------------------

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

static bool StartsWithMicrosoft(const WString &taskPath) {
  const WString own = TEXT("\\Microsoft\\Windows\\");
  return taskPath.size() > own.size() &&
         SameText(taskPath.substr(0, own.size()), own);
}

static bool MatchesRegistryRules(const WString &text) {
  static const uint8_t empty = 0;
  const uint8_t *bytes =
      text.empty() ? &empty : reinterpret_cast<const uint8_t *>(text.data());
  MatchFlag = false;
  yr_scanner_scan_mem(RegistryRules.scanner, bytes,
                      text.size() * sizeof(WCHAR));
  RecordExcludedMatches("registry", text);
  return MatchFlag;
}

// Scans the resolved image with the file rules; true when one matched.
static bool ImageMatches(const WString &entry, const WString &launch,
                         const LaunchImage &image) {
  int result = ScanImageFile(image.path);
  ConsolePrintW(TEXT("[Autostart][%d], %s -> %s\n"), result, entry.c_str(),
                launch.c_str());
  if (!image.problem.empty())
    ConsolePrintW(TEXT("[!]Autostart image not scanned, %s: %s\n"),
                  entry.c_str(), AsciiToWide(image.problem).c_str());
  else if (!image.exists)
    ConsolePrintW(TEXT("[*]Autostart image not found:%s\n"),
                  image.path.c_str());
  if (!ImageScanJudged(result, image.path) || !MatchFlag)
    return false;
  ConsolePrintW(TEXT("Image file malicious, %s -> %s\n"), entry.c_str(),
                image.path.c_str());
  return true;
}

// Scans one value of a place, program by program.
static void ScanValue(const Place &place, HKEY key, const WString &location,
                      RegValue value) {
  const WString entry = location + TEXT("\\") + value.name;
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) {
    ConsolePrintW(TEXT("[!]Autostart value is not text, not scanned:%s\n"),
                  entry.c_str());
    return;
  }
  WString text = RegistryValueText(value.data);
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
    if (!ActionWanted(ActionKind::Autostart)) {
      ConsolePrintW(
          TEXT("[*]Kept %s, autostart entries are not removed in this run\n"),
          entry.c_str());
      continue;
    }
    if (!MayRemove()) {
      ConsolePrintW(TEXT("[*]Kept %s, no more removals in this run\n"),
                    entry.c_str());
      continue;
    }
    // A value whose name holds a NUL cannot be named to the registry calls;
    // they would remove the value named by its first part instead.
    if (value.name.find(WCHAR(0)) != WString::npos) {
      ConsolePrintW(TEXT("[!]Kept %s, its name holds a NUL\n"),
                    ConsoleVisible(entry).c_str());
      RecordRemovalFailed("autostart", entry, "name holds a NUL",
                          ERROR_INVALID_NAME);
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
    RemoveAutostartValue(key, location, value, entry, left);
    if (left.empty())
      return; // the value is gone
    // The next program is judged in what is left.
    std::vector<RegValue> now = ReadValues(key, value.name.c_str());
    if (now.empty() || now[0].data != left)
      return;
    value = now[0];
    text = rest;
    items.erase(items.begin() + static_cast<long>(n));
  }
}

// ---- Places
// --------------------------------------------------------------------

static void ScanPlace(const Place &place) {
  HeldKey key;
  REGSAM access = ActionWanted(ActionKind::Autostart)
                      ? (KEY_READ | KEY_SET_VALUE)
                      : KEY_READ;
  if (!key.Open(place.root, place.keyPath, access))
    return;
  const WString location = RootName(place.root) + TEXT("\\") + place.keyPath;
  if (RunTimeIsUp(location))
    return;
  for (const RegValue &value : ReadValues(key.key, place.value))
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
    if (status != ERROR_SUCCESS)
      continue;
    WString subkey(name, length);
    // The registry calls take names up to a NUL: such a key would open
    // another one.
    if (subkey.find(WCHAR(0)) != WString::npos) {
      ConsolePrintW(TEXT("[!]Key name holds a NUL, not scanned:%s\\%s\n"),
                    path.c_str(), ConsoleVisible(subkey).c_str());
      continue;
    }
    names.push_back(subkey);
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
  std::vector<RegValue> values = ReadValues(key.key, TEXT("ProfileImagePath"));
  if (values.empty())
    return WString();
  WString folder = RegistryValueText(values[0].data);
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

static const WCHAR StartupBelowProfile[] = TEXT(
    "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");

static void ScanUsers() {
  std::vector<WString> loaded = SubkeysOf(HKEY_USERS, WString());
  for (const WString &sid : loaded) {
    // A user's classes are a hive of their own, with no Run key.
    const WString classes = TEXT("_Classes");
    if (sid.size() > classes.size() &&
        SameText(sid.substr(sid.size() - classes.size()), classes))
      continue;
    WString folder = ProfileFolder(sid);
    LaunchContext context =
        folder.empty() ? MachineLaunchContext() : UserLaunchContext(folder);
    for (const WCHAR *run : RunKeys) {
      Place place{"run",   HKEY_USERS,         sid + TEXT("\\Software\\") + run,
                  nullptr, ValueForm::Command, &context};
      ScanPlace(place);
    }
    Place shell{
        "winlogon",
        HKEY_USERS,
        sid +
            TEXT("\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"),
        TEXT("Shell"),
        ValueForm::CommandList,
        &context};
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
    ConsolePrintW(TEXT("[!]User hive not loaded (not logged on), its autostart "
                       "places are not scanned:%s\n"),
                  sid.c_str());
    RecordSkip("autostart", TEXT("HKEY_USERS\\") + sid,
               "the user's hive is not loaded");
  }
}

// ---- Tasks
// ---------------------------------------------------------------------

static const WCHAR TaskCachePath[] = TEXT(
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache");

// Largest task XML read; Windows writes a few kilobytes.
static const size_t TaskXmlLimit = 1u << 20;
// Deepest folder of tasks walked.
static const int TaskDepthLimit = 32;

struct Task {
  WString path; // "\Folder\Name", as the scheduler names it
  WString id;   // "{GUID}" of its TaskCache keys, empty without them
  WString file; // its XML below the tasks folder, by the names listed there
  bool registered = false;
  bool hasXml = false;
};

// A task's XML held open beneath its folders, each opened beneath the one
// above from the tasks folder down and never through a link: what is read,
// copied and deleted is the one file, whatever is renamed or linked on its
// way meanwhile.
struct HeldTaskFile {
  std::vector<HANDLE> folders; // the tasks folder first, the XML's own last
  HANDLE file = INVALID_HANDLE_VALUE;
  WString name;                // its entry in the last folder
  DWORD error = ERROR_SUCCESS; // why it is not open
  HeldTaskFile() = default;
  HeldTaskFile(const HeldTaskFile &) = delete;
  HeldTaskFile &operator=(const HeldTaskFile &) = delete;
  ~HeldTaskFile() {
    if (file != INVALID_HANDLE_VALUE)
      CloseHandle(file);
    for (HANDLE folder : folders)
      CloseHandle(folder);
  }
  bool Open(const WString &tasksFolder, const WString &relative) {
    HANDLE folder = OpenFolderToWalk(tasksFolder.c_str());
    if (folder == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return false;
    }
    folders.push_back(folder);
    size_t at = 1; // past the leading "\"
    for (size_t end; (end = relative.find(WCHAR('\\'), at)) != WString::npos;
         at = end + 1) {
      folder = CreateFileInFolder(folders.back(),
                                  relative.substr(at, end - at).c_str(), 0,
                                  FILE_FLAG_BACKUP_SEMANTICS);
      if (folder == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
      }
      folders.push_back(folder);
    }
    name = relative.substr(at);
    file = CreateFileInFolder(folders.back(), name.c_str(), GENERIC_READ, 0);
    if (file == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return false;
    }
    return true;
  }
};

static Task *FindTask(std::vector<Task> &tasks, const WString &path) {
  for (Task &task : tasks) {
    if (SameText(task.path, path))
      return &task;
  }
  return nullptr;
}

// The tasks of TaskCache\Tree: every key below it with an "Id".
static void CollectTree(const WString &keyPath, const WString &taskPath,
                        std::vector<Task> &tasks, int depth) {
  if (depth > TaskDepthLimit)
    return;
  HeldKey key;
  if (!key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ))
    return;
  std::vector<RegValue> id = ReadValues(key.key, TEXT("Id"));
  if (!taskPath.empty() && !id.empty() &&
      (id[0].type == REG_SZ || id[0].type == REG_EXPAND_SZ)) {
    Task task;
    task.path = taskPath;
    task.id = RegistryValueText(id[0].data);
    task.registered = true;
    tasks.push_back(task);
  }
  for (const WString &name : SubkeysOf(HKEY_LOCAL_MACHINE, keyPath))
    CollectTree(keyPath + TEXT("\\") + name, taskPath + TEXT("\\") + name,
                tasks, depth + 1);
}

// The XML files below the tasks folder, never through a link.
static void CollectXml(const WString &folder, const WString &taskPath,
                       std::vector<Task> &tasks, int depth) {
  if (depth > TaskDepthLimit)
    return;
  WIN32_FIND_DATAW found;
  HANDLE listing = FindFirstFileW((folder + TEXT("\\*")).c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE)
    return;
  do {
    WString name = found.cFileName;
    if (name == TEXT(".") || name == TEXT("..") ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      continue;
    WString path = taskPath + TEXT("\\") + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      CollectXml(folder + TEXT("\\") + name, path, tasks, depth + 1);
      continue;
    }
    Task *task = FindTask(tasks, path);
    if (task == nullptr) {
      tasks.push_back(Task());
      task = &tasks.back();
      task->path = path;
    }
    task->hasXml = true;
    task->file = path;
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
}

// The task XML's text, from UTF-16 (with a byte-order mark or without) or
// UTF-8. False with the reason when it cannot be had.
static bool TaskXmlText(HANDLE file, WString *text, std::string *why) {
  std::string bytes;
  bool tooLarge = false, failed = file == INVALID_HANDLE_VALUE;
  std::vector<char> chunk(1 << 16);
  while (!failed && !tooLarge) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got,
                  nullptr))
      failed = true;
    else if (got == 0)
      break;
    else if (bytes.size() + got > TaskXmlLimit)
      tooLarge = true;
    else
      bytes.append(chunk.data(), got);
  }
  if (failed) {
    *why = "the task's XML cannot be read";
    return false;
  }
  if (tooLarge) {
    *why = "the task's XML is larger than 1 MiB";
    return false;
  }
  const unsigned char *b =
      reinterpret_cast<const unsigned char *>(bytes.data());
  bool utf16 = bytes.size() >= 2 &&
               ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] != 0 && b[1] == 0));
  bool bigEndian = bytes.size() >= 2 &&
                   ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0 && b[1] != 0));
  WString out;
  if (utf16 || bigEndian) {
    size_t start = (b[0] == 0xFF || b[0] == 0xFE) ? 2 : 0;
    for (size_t i = start; i + 1 < bytes.size(); i += 2)
      out += static_cast<WCHAR>(bigEndian ? b[i] << 8 | b[i + 1]
                                          : b[i] | b[i + 1] << 8);
  } else {
    size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    int units = bytes.size() > start
                    ? MultiByteToWideChar(
                          CP_UTF8, 0, bytes.data() + start,
                          static_cast<int>(bytes.size() - start), nullptr, 0)
                    : 0;
    out.resize(units > 0 ? units : 0);
    if (units > 0)
      MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start,
                          static_cast<int>(bytes.size() - start), &out[0],
                          units);
  }
  if (out.find(TEXT("<Task")) == WString::npos) {
    *why = "the task's file is not task XML";
    return false;
  }
  *text = out;
  return true;
}

static WString XmlUnescape(const WString &text) {
  static const struct {
    const WCHAR *entity;
    WCHAR unit;
  } Entities[] = {{TEXT("&amp;"), '&'},
                  {TEXT("&lt;"), '<'},
                  {TEXT("&gt;"), '>'},
                  {TEXT("&quot;"), '"'},
                  {TEXT("&apos;"), '\''}};
  WString out;
  for (size_t at = 0; at < text.size(); at++) {
    bool replaced = false;
    for (const auto &entity : Entities) {
      WString name = entity.entity;
      if (text.compare(at, name.size(), name) == 0) {
        out += entity.unit;
        at += name.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced)
      out += text[at];
  }
  return out;
}

// The text of <tag>...</tag> within [from, to), or empty.
static WString ElementText(const WString &xml, const WCHAR *tag, size_t from,
                           size_t to) {
  WString open = WString(TEXT("<")) + tag + TEXT(">");
  WString close = WString(TEXT("</")) + tag + TEXT(">");
  size_t begin = xml.find(open, from);
  if (begin == WString::npos || begin >= to)
    return WString();
  begin += open.size();
  size_t end = xml.find(close, begin);
  if (end == WString::npos || end > to)
    return WString();
  WString text = XmlUnescape(xml.substr(begin, end - begin));
  while (!text.empty() && (text[0] == ' ' || text[0] == '\n' ||
                           text[0] == '\r' || text[0] == '\t'))
    text.erase(0, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
  return text;
}

// The command line of each Exec action: its Command (a path, quoted here
// when it holds a space) and its Arguments.
static std::vector<WString> TaskCommands(const WString &xml) {
  std::vector<WString> commands;
  for (size_t at = xml.find(TEXT("<Exec")); at != WString::npos;
       at = xml.find(TEXT("<Exec"), at + 5)) {
    size_t end = xml.find(TEXT("</Exec>"), at);
    if (end == WString::npos)
      break;
    WString command = ElementText(xml, TEXT("Command"), at, end);
    if (command.empty())
      continue;
    if (command.find(' ') != WString::npos && command[0] != '"')
      command = TEXT("\"") + command + TEXT("\"");
    WString arguments = ElementText(xml, TEXT("Arguments"), at, end);
    commands.push_back(arguments.empty() ? command
                                         : command + TEXT(" ") + arguments);
  }
  return commands;
}

// The TaskCache keys of a task that exist, relative to HKEY_LOCAL_MACHINE:
// its key of the Tree, then those of its id.
static std::vector<WString> TaskCacheKeys(const Task &task) {
  std::vector<WString> keys;
  if (!task.registered)
    return keys;
  const WString cache = TaskCachePath;
  keys.push_back(cache + TEXT("\\Tree") + task.path);
  for (const WCHAR *kind : {TEXT("Tasks"), TEXT("Boot"), TEXT("Logon"),
                            TEXT("Plain"), TEXT("Maintenance")}) {
    WString path = cache + TEXT("\\") + kind + TEXT("\\") + task.id;
    HeldKey probe;
    if (!task.id.empty() && probe.Open(HKEY_LOCAL_MACHINE, path, KEY_READ))
      keys.push_back(path);
  }
  return keys;
}

static void ScanTask(const Task &task, const LaunchContext &context) {
  const WString tasksFolder = context.systemRoot + TEXT("\\System32\\Tasks");
  const WString xml = tasksFolder + task.path;
  const WString location = task.registered
                               ? RootName(HKEY_LOCAL_MACHINE) + TEXT("\\") +
                                     TaskCachePath + TEXT("\\Tree") + task.path
                               : xml;
  if (RunTimeIsUp(location))
    return;
  if (!task.registered)
    ConsolePrintW(TEXT("[*]Task file without its TaskCache entry:%s\n"),
                  xml.c_str());
  std::vector<WString> commands;
  // Held from the read to the deletion.
  HeldTaskFile held;
  if (task.hasXml)
    held.Open(tasksFolder, task.file);
  if (!task.hasXml) {
    ConsolePrintW(
        TEXT("[!]Task without its XML, its program is not known:%s\n"),
        location.c_str());
  } else {
    WString text;
    std::string why;
    if (TaskXmlText(held.file, &text, &why)) {
      commands = TaskCommands(text);
      if (commands.empty())
        ConsolePrintW(TEXT("[*]Task starts no program (no Exec):%s\n"),
                      xml.c_str());
    } else {
      ConsolePrintW(TEXT("[!]Task not scanned, %s: %s\n"), xml.c_str(),
                    AsciiToWide(why).c_str());
    }
  }
  ForgetMatchedRules();
  bool matched = false;
  if (YARALoadStatus.Reg && MatchesRegistryRules(location)) {
    ConsolePrintW(TEXT("Matched Key Name, %s\n"), location.c_str());
    matched = true;
  }
  WString launch, image;
  for (const WString &command : commands) {
    LaunchImage resolved =
        ResolveLaunchString(command, LaunchKind::CommandLine, true, context);
    if (YARALoadStatus.File && ImageMatches(location, command, resolved)) {
      matched = true;
      launch = command;
      image = resolved.path;
    }
  }
  if (!matched)
    return;
  RecordAutostartDetection(location, task.path, launch, image, "task");
  // Windows' own tasks live in \Microsoft\Windows; without them updates,
  // repairs and maintenance stop.
  if (StartsWithMicrosoft(task.path)) {
    ConsolePrintW(
        TEXT("[*]Kept %s, Windows needs it: a task of Windows' own\n"),
        location.c_str());
    return;
  }
  if (!ActionWanted(ActionKind::Autostart)) {
    ConsolePrintW(
        TEXT("[*]Kept %s, autostart entries are not removed in this run\n"),
        location.c_str());
    return;
  }
  if (!MayRemove()) {
    ConsolePrintW(TEXT("[*]Kept %s, no more removals in this run\n"),
                  location.c_str());
    return;
  }
  ExaminedTaskFile examined;
  if (task.hasXml) {
    examined.path = xml;
    examined.folder =
        held.folders.empty() ? INVALID_HANDLE_VALUE : held.folders.back();
    examined.name = held.name;
    examined.file = held.file;
    examined.openError = held.error;
  }
  RemoveScheduledTask(location, TaskCacheKeys(task), examined);
}

static void ScanTasks(const LaunchContext &context) {
  std::vector<Task> tasks;
  CollectTree(WString(TaskCachePath) + TEXT("\\Tree"), WString(), tasks, 0);
  CollectXml(context.systemRoot + TEXT("\\System32\\Tasks"), WString(), tasks,
             0);
  for (const Task &task : tasks)
    ScanTask(task, context);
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
  for (const WCHAR *base :
       {TEXT("SOFTWARE\\"), TEXT("SOFTWARE\\Wow6432Node\\")}) {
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
  ScanTasks(*machine);
  for (const auto &variable : machine->variables) {
    if (SameText(variable.first, TEXT("ProgramData")))
      AddStartupFolder(
          variable.second +
          TEXT("\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"));
  }
}
