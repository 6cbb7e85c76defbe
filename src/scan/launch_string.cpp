// Launch strings resolved to the file that Windows starts for them, as the
// service control manager, CreateProcess and the loader read them.
#include "scan/launch_string.h"

#include <vector>

WString ExpandVariables(const WString &text, const LaunchContext &context) {
  WString out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find(WCHAR('%'), at);
    if (open == WString::npos)
      break;
    size_t close = text.find(WCHAR('%'), open + 1);
    if (close == WString::npos)
      break;
    out.append(text, at, open - at);
    WString name = text.substr(open + 1, close - open - 1);
    const WString *value = nullptr;
    for (const auto &variable : context.variables) {
      if (!name.empty() && SameIgnoringAsciiCase(variable.first, name)) {
        value = &variable.second;
        break;
      }
    }
    if (value != nullptr) {
      out += *value;
      at = close + 1;
    } else {
      // Left as written; the closing sign may open the next reference.
      out.append(text, open, close - open);
      at = close;
    }
  }
  out.append(text, at, WString::npos);
  return out;
}

static bool HasDrive(const WString &path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') ||
          (path[0] >= 'a' && path[0] <= 'z'));
}

// Windows drops the dots and spaces that end a name ("evil.exe. " opens
// evil.exe), so the file is named as it will be opened.
static void TrimNameEnd(WString *name) {
  while (!name->empty() && (name->back() == '.' || name->back() == ' '))
    name->pop_back();
}

WString CanonicalWindowsPath(const WString &path) {
  WString text = path;
  for (WCHAR &unit : text) {
    if (unit == '/')
      unit = '\\';
  }
  WString root;
  size_t start = 0;
  if (HasDrive(text)) {
    root = text.substr(0, 2);
    start = 2;
  }
  std::vector<WString> names;
  while (start <= text.size()) {
    size_t slash = text.find(WCHAR('\\'), start);
    if (slash == WString::npos)
      slash = text.size();
    WString name = text.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == TEXT("."))
      continue;
    if (name == TEXT("..")) {
      if (!names.empty())
        names.pop_back();
      continue;
    }
    TrimNameEnd(&name);
    if (!name.empty())
      names.push_back(name);
  }
  WString out = root;
  for (const WString &name : names)
    out += WCHAR('\\') + name;
  if (names.empty())
    out += WCHAR('\\');
  return out;
}

static WString LastName(const WString &path) {
  size_t slash = path.find_last_of(TEXT("\\/"));
  return slash == WString::npos ? path : path.substr(slash + 1);
}

static WString WithDefaultExtension(const WString &path, LaunchKind kind) {
  if (kind == LaunchKind::DriverPath ||
      LastName(path).find(WCHAR('.')) != WString::npos)
    return path;
  return path + (kind == LaunchKind::CommandLine ? TEXT(".exe") : TEXT(".dll"));
}

static WString SystemDrive(const LaunchContext &context) {
  return HasDrive(context.systemRoot) ? context.systemRoot.substr(0, 2)
                                      : WString(TEXT("C:"));
}

// The file one image name stands for: its candidates in the order Windows
// tries them, the first that is a file taken.
static LaunchImage Locate(WString name, LaunchKind kind,
                          const LaunchContext &context) {
  LaunchImage image;
  const WString written = name;
  for (WCHAR &unit : name) {
    if (unit == '/')
      unit = '\\';
  }
  if (name.empty()) {
    image.problem = "the launch string names no file";
    return image;
  }
  // The NT and Win32 namespace prefixes: "\??\C:\x.sys", "\\?\C:\x.exe".
  if (StartsWithIgnoringAsciiCase(name, "\\??\\") ||
      StartsWithIgnoringAsciiCase(name, "\\\\?\\")) {
    name.erase(0, 4);
    if (StartsWithIgnoringAsciiCase(name, "UNC\\")) {
      image.problem = "a UNC path, which is not opened";
      image.refused = true;
      return image;
    }
    if (!HasDrive(name)) {
      image.problem = "a device path, which is not opened";
      image.refused = true;
      return image;
    }
  } else if (StartsWithIgnoringAsciiCase(name, "\\\\.\\")) {
    image.problem = "a device path, which is not opened";
    image.refused = true;
    return image;
  } else if (StartsWithIgnoringAsciiCase(name, "\\\\")) {
    image.problem = "a UNC path, which is not opened";
    image.refused = true;
    return image;
  } else if (StartsWithIgnoringAsciiCase(name, "\\SystemRoot\\")) {
    name = context.systemRoot + name.substr(11);
  }

  std::vector<WString> candidates;
  const WString system32 = context.systemRoot + TEXT("\\System32\\");
  if (HasDrive(name)) {
    // "C:x.exe" is relative to the drive's current folder, its root here.
    if (name.size() == 2 || name[2] != '\\')
      name.insert(2, TEXT("\\"));
    candidates.push_back(name);
  } else if (name[0] == '\\') {
    // Rooted without a drive: opened on the current drive, and by the
    // layer of an offline run on the mounted volume; left as written.
    WString path = WithDefaultExtension(written, kind);
    image.path = path;
    image.exists = context.isFile && context.isFile(path);
    if (!image.exists && context.isFolder && context.isFolder(written)) {
      image.problem = "the launch string names a folder";
      image.path.clear();
    }
    return image;
  } else if (kind == LaunchKind::DriverPath ||
             StartsWithIgnoringAsciiCase(name, "system32\\") ||
             StartsWithIgnoringAsciiCase(name, "syswow64\\")) {
    candidates.push_back(context.systemRoot + TEXT("\\") + name);
  } else {
    // Services and the programs that hosts start run in System32; the
    // search goes on in the Windows folder.
    candidates.push_back(system32 + name);
    candidates.push_back(context.systemRoot + TEXT("\\") + name);
  }

  bool folder = false;
  for (const WString &candidate : candidates) {
    WString path = CanonicalWindowsPath(WithDefaultExtension(candidate, kind));
    if (image.path.empty())
      image.path = path;
    if (context.isFile && context.isFile(path)) {
      image.path = path;
      image.exists = true;
      return image;
    }
    WString plain = CanonicalWindowsPath(candidate);
    if (context.isFolder && context.isFolder(plain))
      folder = true;
  }
  if (folder) {
    image.problem = "the launch string names a folder";
    image.path.clear();
  }
  return image;
}

static bool IsBlank(WCHAR unit) { return unit == ' ' || unit == '\t'; }

// Longest launch string Windows takes (a command line's limit).
static const size_t LaunchStringLimit = 32767;
static const size_t UnquotedImageLimit = 260;

LaunchImage ResolveLaunchString(const WString &text, LaunchKind kind,
                                bool expand, const LaunchContext &context) {
  WString line = expand ? ExpandVariables(text, context) : text;
  size_t first = 0;
  while (first < line.size() && IsBlank(line[first]))
    first++;
  line.erase(0, first);
  while (!line.empty() && IsBlank(line.back()))
    line.pop_back();
  LaunchImage image;
  if (line.empty()) {
    image.problem = "the launch string is empty";
    return image;
  }
  if (line.size() > LaunchStringLimit) {
    image.problem = "the launch string is longer than 32767 characters";
    return image;
  }
  if (line[0] == '"') {
    // An unterminated quote runs to the end, as CreateProcess reads it.
    size_t close = line.find(WCHAR('"'), 1);
    return Locate(
        line.substr(1, close == WString::npos ? WString::npos : close - 1),
        kind, context);
  }
  if (kind != LaunchKind::CommandLine)
    return Locate(line, kind, context);

  // An unquoted path with spaces: each space may end the image, the
  // shortest first, as CreateProcess tries them ("C:\Program Files\a.exe"
  // starts C:\Program.exe when that file exists).
  LaunchImage firstTry;
  bool tried = false;
  for (size_t at = 0; at <= line.size(); at++) {
    if (at < line.size() && !IsBlank(line[at]))
      continue;
    if (at == 0 || IsBlank(line[at - 1]))
      continue;
    // CreateProcess takes no unquoted image past MAX_PATH; a string of
    // thousands of spaces is not tried thousands of times.
    if (at > UnquotedImageLimit)
      break;
    LaunchImage candidate = Locate(line.substr(0, at), kind, context);
    if (candidate.exists)
      return candidate;
    if (!tried) {
      firstTry = candidate;
      tried = true;
      if (candidate.refused)
        return candidate; // a UNC or device path is not searched further
    }
  }
  if (!tried)
    firstTry.problem = "the unquoted image name is longer than 260 characters";
  return firstTry;
}

// ---- The machine's context
// ---------------------------------------------------

// A text value of a key below HKEY_LOCAL_MACHINE (64-bit view), with its
// type; false when it is missing or not text.
static bool ReadMachineText(const WCHAR *keyPath, const WCHAR *name,
                            WString *text, DWORD *type = nullptr) {
  HeldKey key;
  if (!key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_READ))
    return false;
  DWORD valueType = 0;
  std::vector<BYTE> data;
  if (ReadRegistryValue(key.key, name, &valueType, &data, 65536) !=
          ERROR_SUCCESS ||
      (valueType != REG_SZ && valueType != REG_EXPAND_SZ))
    return false;
  *text = RegistryValueText(data);
  if (type != nullptr)
    *type = valueType;
  return true;
}

static bool AttributesSay(const WString &path, bool folder) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return false;
  return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

static void AddVariable(LaunchContext &context, const char *name,
                        const WString &value) {
  context.variables.emplace_back(AsciiToWide(name), value);
}

// A folder named by a value, expanded with what is known so far; fallback
// when the value is missing.
static WString FolderValue(LaunchContext &context, const WCHAR *keyPath,
                           const WCHAR *name, const WString &fallback) {
  WString text;
  DWORD type = 0;
  if (!ReadMachineText(keyPath, name, &text, &type) || text.empty())
    return fallback;
  return type == REG_EXPAND_SZ ? ExpandVariables(text, context) : text;
}

static LaunchContext BuildMachineContext() {
  LaunchContext context;
  context.isFile = [](const WString &path) {
    return AttributesSay(path, false);
  };
  context.isFolder = [](const WString &path) {
    return AttributesSay(path, true);
  };
  WString root;
  if (ReadMachineText(TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                      TEXT("SystemRoot"), &root) &&
      HasDrive(root) && root.size() >= 3)
    context.systemRoot = CanonicalWindowsPath(root);
  const WString drive = SystemDrive(context);
  AddVariable(context, "SystemRoot", context.systemRoot);
  AddVariable(context, "windir", context.systemRoot);
  AddVariable(context, "SystemDrive", drive);
  const WCHAR *current = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  WString programFiles = FolderValue(context, current, TEXT("ProgramFilesDir"),
                                     drive + TEXT("\\Program Files"));
  WString programFiles86 =
      FolderValue(context, current, TEXT("ProgramFilesDir (x86)"),
                  drive + TEXT("\\Program Files (x86)"));
  WString common = FolderValue(context, current, TEXT("CommonFilesDir"),
                               programFiles + TEXT("\\Common Files"));
  WString common86 = FolderValue(context, current, TEXT("CommonFilesDir (x86)"),
                                 programFiles86 + TEXT("\\Common Files"));
  AddVariable(context, "ProgramFiles", programFiles);
  AddVariable(context, "ProgramW6432", programFiles);
  AddVariable(context, "ProgramFiles(x86)", programFiles86);
  AddVariable(context, "CommonProgramFiles", common);
  AddVariable(context, "CommonProgramW6432", common);
  AddVariable(context, "CommonProgramFiles(x86)", common86);
  const WCHAR *profiles =
      TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList");
  WString data = FolderValue(context, profiles, TEXT("ProgramData"),
                             drive + TEXT("\\ProgramData"));
  AddVariable(context, "ProgramData", data);
  AddVariable(context, "ALLUSERSPROFILE", data);
  AddVariable(context, "PUBLIC",
              FolderValue(context, profiles, TEXT("Public"),
                          drive + TEXT("\\Users\\Public")));

  // The machine's own environment, after the folders above (which hold).
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    TEXT("SYSTEM\\CurrentControlSet\\Control\\Session "
                         "Manager\\Environment"),
                    0, KEY_READ, &key) != ERROR_SUCCESS)
    return context;
  for (DWORD index = 0;; index++) {
    WCHAR name[256];
    DWORD nameLength = 256;
    BYTE value[4096];
    DWORD size = sizeof value - sizeof(WCHAR);
    DWORD type = 0;
    LSTATUS status = RegEnumValueW(key, index, name, &nameLength, nullptr,
                                   &type, value, &size);
    if (status == ERROR_NO_MORE_ITEMS)
      break;
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
      continue;
    WString text(reinterpret_cast<const WCHAR *>(value), size / sizeof(WCHAR));
    size_t end = text.find(WCHAR(0));
    if (end != WString::npos)
      text.resize(end);
    if (type == REG_EXPAND_SZ)
      text = ExpandVariables(text, context);
    context.variables.emplace_back(WString(name, nameLength), text);
  }
  RegCloseKey(key);
  return context;
}

const LaunchContext &MachineLaunchContext() {
  static const LaunchContext context = BuildMachineContext();
  return context;
}

LaunchContext UserLaunchContext(const WString &profileFolder) {
  LaunchContext context = MachineLaunchContext();
  WString folder = CanonicalWindowsPath(profileFolder);
  std::vector<std::pair<WString, WString>> user = {
      {TEXT("USERPROFILE"), folder},
      {TEXT("APPDATA"), folder + TEXT("\\AppData\\Roaming")},
      {TEXT("LOCALAPPDATA"), folder + TEXT("\\AppData\\Local")},
      {TEXT("TEMP"), folder + TEXT("\\AppData\\Local\\Temp")},
      {TEXT("TMP"), folder + TEXT("\\AppData\\Local\\Temp")},
      {TEXT("HOMEDRIVE"), folder.substr(0, 2)},
      {TEXT("HOMEPATH"), folder.size() > 2 ? folder.substr(2) : WString()},
  };
  context.variables.insert(context.variables.begin(), user.begin(), user.end());
  return context;
}
