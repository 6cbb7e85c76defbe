// The service registry scan: three passes over the services branch, by key
// paths and value names, by driver images and by service images.
#include "scan/service_scan.h"
#include "scan/run_time.h"

#include "action/actions.h"
#include "console/console.h"
#include "app/load_status.h"
#include "config/config.h"
#include "action/key_backup.h"
#include "record/record.h"
#include "rules/rules.h"
#include "scan/protected_service.h"
#include "scan/service_image.h"
#include "scan/service_key.h"

#include <cstdint>
#include <vector>

// The services branch, relative to HKEY_LOCAL_MACHINE.
const WCHAR ServicesKeyPath[] = TEXT("System\\CurrentControlSet\\Services");

// Buffer sizes in UTF-16 units, terminator included.
static const DWORD ValueNameSize = 16383;

// Longest subkey name handled, in UTF-16 units; the enumeration buffer holds
// one more for the terminator.
static const DWORD SubkeyNameLimit = 254;

// The name of the subkey at an index, into a buffer of SubkeyNameLimit + 1
// units (terminated). False when it cannot be enumerated or is too long.
static bool EnumSubkeyName(HKEY key, DWORD index, WCHAR *name, DWORD *length) {
  *length = SubkeyNameLimit + 1;
  return RegEnumKeyExW(key, index, name, length, nullptr, nullptr, nullptr,
                       nullptr) == ERROR_SUCCESS &&
         *length <= SubkeyNameLimit;
}

// Clears MatchFlag, scans the UTF-16LE units of a name (no terminator) with
// the registry rules and returns MatchFlag.
static bool MatchesRegistryRules(const WCHAR *name, size_t length) {
  static const uint8_t empty = 0;
  const uint8_t *bytes =
      length > 0 ? reinterpret_cast<const uint8_t *>(name) : &empty;
  MatchFlag = false;
  yr_scanner_scan_mem(RegistryRules.scanner, bytes, length * sizeof(WCHAR));
  RecordExcludedMatches("registry", WString(name, length));
  return MatchFlag;
}

// A key met in the walk that no single name can open (on Windows a key name
// holds no "\" and is never empty; a hive file may still hold such names):
// passed over with everything below it, never opened as its parent or as a
// path.
static void ReportUnopenableKey(const WString &keyPath, DWORD error) {
  ConsolePrintW(TEXT("[!]Skip key, its name cannot be opened as one key:%s\n"),
                ConsoleVisible(keyPath).c_str());
  RecordSkip("registry", FullKeyPath(keyPath),
             "a key name that cannot be opened as one key", error);
}

// A key whose path would be longer than the scan handles: said and recorded,
// never cut.
static void ReportLongKeyPath(const WString &keyPath) {
  ConsolePrintW(TEXT("[!]Skip key, its path is longer than %d characters:%s\n"),
                static_cast<int>(KeyPathLimit),
                ConsoleVisible(keyPath).c_str());
  RecordSkip("registry", FullKeyPath(keyPath), "a key path too long to handle");
}

// Opens the subkey of exactly this name beneath an open key. False, with
// the key said and recorded when its name is one no key can be opened by.
static bool OpenSubkey(HKEY parent, const WString &name, const WString &path,
                       HeldKey *key) {
  LSTATUS status =
      RegOpenSubkeyByCountedName(parent, name, KEY_READ, &key->key);
  if (status == ERROR_SUCCESS)
    return true;
  key->key = nullptr;
  if (status == ERROR_INVALID_NAME)
    ReportUnopenableKey(path, static_cast<DWORD>(status));
  return false;
}

// The walk below one open key, each subkey opened beneath its parent by its
// counted name, so that every key is met once. The value-name buffer is one
// for the whole walk: a key's values are all scanned before the walk goes
// down into its subkeys, so no level needs its own, and 16,383 units per
// level would not fit a thread's stack at the deepest levels the path limit
// allows.
static bool ScanKeyTree(HKEY key, const WString &keyPath,
                        std::vector<WCHAR> &valueName) {
  DWORD subkeys = 0, values = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr,
                       nullptr, &values, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return false;

  bool matched = false;
  if (MatchesRegistryRules(keyPath.data(), keyPath.size())) {
    ConsolePrintW(TEXT("Matched Key Name, %s\n"),
                  ConsoleVisible(keyPath).c_str());
    matched = true;
  }

  for (DWORD index = 0; index < values; index++) {
    DWORD length = ValueNameSize;
    if (RegEnumValueW(key, index, valueName.data(), &length, nullptr, nullptr,
                      nullptr, nullptr) != ERROR_SUCCESS ||
        length >= ValueNameSize)
      continue;
    if (MatchesRegistryRules(valueName.data(), length)) {
      WString name(valueName.data(), length);
      ConsolePrintW(TEXT("Matched Value Name, %s -> %s\n"),
                    ConsoleVisible(keyPath).c_str(),
                    ConsoleVisible(name).c_str());
    }
  }

  for (DWORD index = 0; index < subkeys; index++) {
    WCHAR name[SubkeyNameLimit + 1];
    DWORD length = 0;
    if (!EnumSubkeyName(key, index, name, &length))
      continue;
    WString subkeyPath = keyPath;
    subkeyPath += WCHAR('\\');
    subkeyPath.append(name, length);
    // The fixed path buffer holds no more; such a key and its subtree are
    // left out of the walk.
    if (subkeyPath.size() > KeyPathLimit) {
      ReportLongKeyPath(subkeyPath);
      continue;
    }
    HeldKey subkey;
    if (!OpenSubkey(key, WString(name, length), subkeyPath, &subkey))
      continue;
    if (ScanKeyTree(subkey.key, subkeyPath, valueName))
      matched = true;
  }
  return matched;
}

// Scans the path of the key (relative to HKEY_LOCAL_MACHINE), the names of its
// values and, depth first, the paths of every key below it with the registry
// rules. True when the path of this key or of a key below it matched; a
// value-name match is only printed.
static bool ScanKeyNames(HKEY key, const WString &keyPath) {
  std::vector<WCHAR> valueName(ValueNameSize);
  return ScanKeyTree(key, keyPath, valueName);
}

static const char *const PassNames[] = {"KeyNames", "DriverImage",
                                        "ServiceImage"};

static bool CheckService(ServiceScanMode mode, HKEY key,
                         const WString &serviceKeyPath) {
  ForgetMatchedRules();
  RunCounts.services++;
  switch (mode) {
  case KeyNames:
    return ScanKeyNames(key, serviceKeyPath);
  case DriverImage:
    return CheckDriverImage(key, serviceKeyPath);
  case ServiceImage:
    return CheckServiceImage(key, serviceKeyPath);
  }
  return false;
}

// Said once per run, however many passes find the branch closed to them.
static bool ToldBranchNotOpened = false;

static void ReportBranchNotOpened(DWORD error) {
  if (ToldBranchNotOpened)
    return;
  ToldBranchNotOpened = true;
  PrintErrorCode(error);
  const WString branch = FullKeyPath(ServicesKeyPath);
  ConsolePrintW(
      TEXT("[!]Skip service scan, the services branch cannot be opened:%s\n"),
      branch.c_str());
  RecordNotScanned("registry", branch, "the services branch cannot be opened",
                   error);
}

// Says and records what the registry passed over because it could not be
// read; the rest of the branch is scanned.
static void ReportRegistrySkips() {
  for (const RegistrySkip &skip : TakeRegistrySkips()) {
    const WString key = TEXT("HKEY_LOCAL_MACHINE\\") + skip.key;
    ConsolePrintW(TEXT("[!]Skip part of %s, it cannot be read\n"), key.c_str());
    RecordSkip("registry", key, skip.reason.c_str());
  }
}

void ScanServices(ServiceScanMode mode) {
  if (mode != KeyNames && !YARALoadStatus.File)
    return;
  HeldKey services;
  // A run that deletes no key needs no more than to read the branch.
  DWORD error = ERROR_SUCCESS;
  if (!services.Open(HKEY_LOCAL_MACHINE, ServicesKeyPath,
                     ActionWanted(ActionKind::ServiceKey) ? KEY_ALL_ACCESS
                                                          : KEY_READ,
                     &error)) {
    ReportBranchNotOpened(error);
    return;
  }
  // Taken once: after k deletions the last k indices find no key and are
  // passed over.
  DWORD count = 0;
  if (RegQueryInfoKeyW(services.key, nullptr, nullptr, nullptr, &count, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return;
  ReportRegistrySkips();

  const WString prefix = WString(ServicesKeyPath) + TEXT("\\");
  for (DWORD index = 0; index < count; index++) {
    WCHAR units[SubkeyNameLimit + 1];
    DWORD length = 0;
    if (!EnumSubkeyName(services.key, index, units, &length))
      continue;
    // The name as counted: a NUL or a "\" in it is part of it, and every
    // step below reaches this key by it, never by a path that would cut it.
    const WString name(units, length);
    WString serviceKeyPath = prefix + name;
    if (serviceKeyPath.size() > KeyPathLimit) {
      // Said in the first pass only, as the walk passes them all alike.
      if (mode == KeyNames)
        ReportLongKeyPath(serviceKeyPath);
      continue;
    }
    if (RunTimeIsUp(serviceKeyPath))
      break;
    bool matched = false;
    {
      HeldKey service;
      if (mode == KeyNames
              ? !OpenSubkey(services.key, name, serviceKeyPath, &service)
              : RegOpenSubkeyByCountedName(services.key, name, KEY_READ,
                                           &service.key) != ERROR_SUCCESS) {
        service.key = nullptr;
        continue;
      }
      matched = CheckService(mode, service.key, serviceKeyPath);
      ReportRegistrySkips();
    }
    if (!matched)
      continue;
    const WString shown = ConsoleVisible(serviceKeyPath);
    RecordServiceDetection(serviceKeyPath, PassNames[mode],
                           mode == KeyNames ? WString() : LastScannedImage,
                           ServiceKeyDigest(serviceKeyPath));
    if (!ActionWanted(ActionKind::ServiceKey)) {
      ConsolePrintW(
          TEXT("[*]Kept %s, service keys are not deleted in this run\n"),
          shown.c_str());
      continue;
    }
    // Windows cannot start or run without it: a scan keeps it, and only a
    // reviewed plan that names it removes it.
    const char *protection = ProtectionReason(serviceKeyPath);
    if (protection != nullptr) {
      std::string narrow = protection;
      ConsolePrintW(TEXT("[!]Kept %s, a service Windows needs (%s): only a "
                         "plan given to --apply removes it\n"),
                    shown.c_str(),
                    WString(narrow.begin(), narrow.end()).c_str());
      RecordSkip("service", FullKeyPath(serviceKeyPath),
                 (std::string("protected: ") + protection).c_str());
      continue;
    }
    if (!MayRemove()) {
      ConsolePrintW(TEXT("[*]Kept %s, no more removals in this run\n"),
                    shown.c_str());
      continue;
    }
    // The keys after it have moved up by one: the key now at this index
    // has not been examined yet.
    if (QuarantineServiceKey(services.key, name, serviceKeyPath))
      index--;
  }
}
