// Fuzz target: a registry store (the export store, or with DREL_FUZZ_HIVE the
// hive store) read from the input, walked through the registry calls as the
// service scan walks it, and one service deleted as the scan deletes one.
// The deletion must remove exactly that key and everything below it: the
// store read anew from its file holds everything else as it was.
#include "fuzz_util.h"

#include <algorithm>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

const WCHAR ServicesPath[] = TEXT("System\\CurrentControlSet\\Services");

struct Line {
  WString folded; // of the key's path
  std::string text;
};

struct Walk {
  std::vector<Line> lines;
  bool whole = true; // false: cut short, or a name that no path can reach
};

// Keys named "\" or empty, or with a NUL or "\" in them, cannot be reached
// by a path that the registry calls parse; they are dealt with where names
// are counted strings, and a store that holds one is not judged here.
bool Reachable(const WString &name) {
  return !name.empty() && name.find(WCHAR('\\')) == WString::npos &&
         name.find(WCHAR(0)) == WString::npos;
}

void DumpKey(HKEY key, const WString &path, size_t depth, Walk *walk) {
  if (walk->lines.size() > 4000 || depth > 520) {
    walk->whole = false;
    return;
  }
  DWORD subkeys = 0, values = 0, maxName = 0, maxData = 0, maxSubkey = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey,
                       nullptr, &values, &maxName, &maxData, nullptr,
                       nullptr) != ERROR_SUCCESS) {
    walk->whole = false;
    return;
  }
  std::string text = Shown(path) + "\n";
  std::vector<WCHAR> name(maxName + 1);
  std::vector<BYTE> data(maxData + 1), again(maxData + 1);
  // A hive may name two values of a key alike; a read by the name gives the
  // first, as on Windows, so only the first of each name is read again.
  std::vector<WString> seen;
  for (DWORD index = 0; index < values; index++) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataLength = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LSTATUS status = RegEnumValueW(key, index, name.data(), &nameLength,
                                   nullptr, &type, data.data(), &dataLength);
    FUZZ_CHECK(status == ERROR_SUCCESS, "value %u of %s: %ld", index,
               Shown(path).c_str(), static_cast<long>(status));
    // The value read by its name gives the same.
    DWORD againLength = static_cast<DWORD>(again.size());
    DWORD againType = 0;
    WString valueName(name.data(), nameLength);
    bool first = std::find(seen.begin(), seen.end(), FoldRegName(valueName)) ==
                 seen.end();
    seen.push_back(FoldRegName(valueName));
    if (first && valueName.find(WCHAR(0)) == WString::npos) {
      status = RegQueryValueExW(key, valueName.c_str(), nullptr, &againType,
                                again.data(), &againLength);
      FUZZ_CHECK(status == ERROR_SUCCESS && againType == type &&
                     againLength == dataLength &&
                     std::equal(data.begin(), data.begin() + dataLength,
                                again.begin()),
                 "value %s of %s read by its name", Shown(valueName).c_str(),
                 Shown(path).c_str());
    }
    static const char Digits[] = "0123456789abcdef";
    text += "  " + Shown(valueName) + " " + std::to_string(type) + ":";
    for (DWORD b = 0; b < dataLength; b++) {
      text += Digits[data[b] >> 4];
      text += Digits[data[b] & 15];
    }
    text += "\n";
  }
  walk->lines.push_back({FoldRegName(path), text});
  std::vector<WCHAR> subkeyName(std::max<DWORD>(maxSubkey, 255) + 1);
  for (DWORD index = 0; index < subkeys; index++) {
    DWORD length = static_cast<DWORD>(subkeyName.size());
    LSTATUS status = RegEnumKeyExW(key, index, subkeyName.data(), &length,
                                   nullptr, nullptr, nullptr, nullptr);
    FUZZ_CHECK(status == ERROR_SUCCESS, "subkey %u of %s: %ld", index,
               Shown(path).c_str(), static_cast<long>(status));
    WString subkey(subkeyName.data(), length);
    if (!Reachable(subkey)) {
      walk->whole = false;
      continue;
    }
    HKEY child = nullptr;
    status = RegOpenKeyExW(key, subkey.c_str(), 0, KEY_READ, &child);
    FUZZ_CHECK(status == ERROR_SUCCESS, "open %s\\%s: %ld", Shown(path).c_str(),
               Shown(subkey).c_str(), static_cast<long>(status));
    DumpKey(child, path + WCHAR('\\') + subkey, depth + 1, walk);
    RegCloseKey(child);
  }
}

Walk DumpMachine() {
  Walk walk;
  DumpKey(HKEY_LOCAL_MACHINE, TEXT("HKEY_LOCAL_MACHINE"), 0, &walk);
  return walk;
}

bool AtOrBelow(const WString &path, const WString &key) {
  return path.size() >= key.size() && path.compare(0, key.size(), key) == 0 &&
         (path.size() == key.size() || path[key.size()] == WCHAR('\\'));
}

// The name of the control set that CurrentControlSet stands for in a hive.
WString CurrentSetName() {
  HKEY select = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("System\\Select"), 0, KEY_READ,
                    &select) != ERROR_SUCCESS)
    return WString();
  // As the store takes it: the set that Windows boots, Default first, then
  // Current, then LastKnownGood; the first that names a set the hive holds.
  WString found;
  for (LPCWSTR which :
       {TEXT("Default"), TEXT("Current"), TEXT("LastKnownGood")}) {
    DWORD number = 0, size = sizeof number, type = 0;
    if (RegQueryValueExW(select, which, nullptr, &type,
                         reinterpret_cast<BYTE *>(&number),
                         &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof number || number < 1 ||
        number > 999)
      continue;
    char name[32];
    std::snprintf(name, sizeof name, "ControlSet%03u", number);
    WString wide;
    for (const char *at = name; *at != 0; at++)
      wide.push_back(static_cast<WCHAR>(*at));
    HKEY set = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (TEXT("System\\") + wide).c_str(), 0,
                      KEY_READ, &set) != ERROR_SUCCESS)
      continue;
    RegCloseKey(set);
    found = wide;
    break;
  }
  RegCloseKey(select);
  return found;
}

// Lets the registry calls drop the store they hold: the next open finds no
// store file. Each input leaves nothing behind, so that what one does leave
// is a leak.
void DropStore() {
  setenv("DREL_REGISTRY", (ScratchFolder() + "/none").c_str(), 1);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("System"), 0, KEY_READ, &key) ==
      ERROR_SUCCESS)
    RegCloseKey(key);
}

std::string UseStore(const std::string &bytes) {
  static unsigned serial = 0;
  std::string path = ScratchFolder() + "/store-" + std::to_string(serial++);
  std::ofstream(path, std::ios::binary) << bytes;
  setenv("DREL_REGISTRY", path.c_str(), 1);
  return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (SilenceStdout(), true);
  (void)quiet;
  std::string bytes(reinterpret_cast<const char *>(data), size);
#ifdef DREL_FUZZ_HIVE
  // Hives only; the seeds are hives and most mutations keep the signature.
  if (bytes.compare(0, 4, "regf") != 0)
    return 0;
#else
  if (bytes.compare(0, 4, "regf") == 0)
    return 0;
#endif
  std::string path = UseStore(bytes);
  Walk before = DumpMachine();

  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServicesPath, 0, KEY_ALL_ACCESS,
                    &services) != ERROR_SUCCESS) {
    unlink(path.c_str());
    DropStore();
    return 0;
  }
  DWORD count = 0;
  FUZZ_CHECK(RegQueryInfoKeyW(services, nullptr, nullptr, nullptr, &count,
                              nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr) == ERROR_SUCCESS,
             "the services branch");
  WString victim;
  for (DWORD index = 0; index < count && victim.empty(); index++) {
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(services, index, name, &length, nullptr, nullptr, nullptr,
                      nullptr) != ERROR_SUCCESS)
      continue;
    WString candidate(name, length);
    if (Reachable(candidate))
      victim = candidate;
  }
  WString currentSet = CurrentSetName();
  LSTATUS deleted = victim.empty() ? ERROR_FILE_NOT_FOUND
                                   : RegDeleteTreeW(services, victim.c_str());
  RegCloseKey(services);
  if (deleted != ERROR_SUCCESS || !before.whole) {
    unlink(path.c_str());
    DropStore();
    return 0;
  }

  // The store as its file now holds it, read anew under another name.
  std::ifstream in(path, std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  unlink(path.c_str());
  std::string reread = UseStore(now);
  Walk after = DumpMachine();
  unlink(reread.c_str());
  DropStore();
  FUZZ_CHECK(after.whole, "the store after the deletion cannot be walked");

  std::vector<WString> gone = {FoldRegName(
      TEXT("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\") +
      victim)};
#ifdef DREL_FUZZ_HIVE
  if (!currentSet.empty())
    gone.push_back(FoldRegName(TEXT("HKEY_LOCAL_MACHINE\\SYSTEM\\") +
                               currentSet + TEXT("\\Services\\") + victim));
#endif
  std::string expected, found;
  for (const Line &line : before.lines) {
    bool removed =
        std::any_of(gone.begin(), gone.end(), [&](const WString &key) {
          return AtOrBelow(line.folded, key);
        });
    if (!removed)
      expected += line.text;
  }
  for (const Line &line : after.lines)
    found += line.text;
  FUZZ_CHECK(found == expected,
             "deleting %s\n%s\n--- but the store holds ---\n%s",
             Shown(victim).c_str(), expected.c_str(), found.c_str());
  return 0;
}
