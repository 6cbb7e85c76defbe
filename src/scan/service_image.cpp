// The service image check: the type and image value of a service read from
// the registry, the file that the value names scanned with the file rules.
#include "scan/service_image.h"

#include "console/console.h"
#include "config/config.h"
#include "record/record.h"
#include "rules/rules.h"
#include "scan/launch_string.h"
#include "scan/service_key.h"

#include <algorithm>
#include <cstring>
#include <vector>

WString NormalizeImagePath(const WString &rawValue) {
  const WString windows = TEXT("C:\\Windows\\");
  if (StartsWithIgnoringAsciiCase(rawValue, "\\SystemRoot\\"))
    return windows + rawValue.substr(12);
  if (StartsWithIgnoringAsciiCase(rawValue, "system32\\") ||
      StartsWithIgnoringAsciiCase(rawValue, "SysWOW64\\"))
    return windows + rawValue;
  return rawValue;
}

bool ToNarrowPath(const WString &path, std::string *narrow) {
  narrow->clear();
  std::string bytes;
  bytes.reserve(path.size());
  for (WCHAR unit : path) {
    if (unit > 0xFF)
      return false;
    bytes.push_back(static_cast<char>(unit));
  }
  *narrow = bytes;
  return true;
}

// Reads a value whole as UTF-16 text, whatever its registry type. The first
// read asks for the size only; a value that grows between reads is asked for
// again at its new size. The text ends at its first NUL, or after its last
// whole unit when it has none. False when the value is missing, holds no
// data, or cannot be read.
static bool ReadImageValue(HKEY key, const WCHAR *name, WString *text,
                           DWORD *type) {
  std::vector<BYTE> data;
  if (ReadRegistryValue(key, name, type, &data) != ERROR_SUCCESS ||
      data.empty())
    return false;
  *text = RegistryValueText(data);
  return true;
}

int ScanImageFile(const WString &path) {
  std::string narrow;
  MatchFlag = false;
  if (path.empty() || path.size() > ImagePathLimit ||
      !ToNarrowPath(path, &narrow))
    return 3; // ERROR_COULD_NOT_OPEN_FILE: no file to open
  SetFileVariables(FileRules.scanner, path);
  return ScanFileByName(FileRules.scanner, narrow.c_str());
}

bool ImageScanJudged(int result, const WString &path) {
  RecordExcludedMatches("image", path);
  if (result != ERROR_SCAN_TIMEOUT)
    return true;
  ConsolePrintW(TEXT("[!]Skip image file, its scan took longer than "
                     "ScanTimeout (%u s):%s\n"),
                ScanTimeout, path.c_str());
  RecordSkip("image", path, "timeout");
  return false;
}

WString LastScannedImage;

enum class ImageKind { Driver, Service };

static bool TypeAccepted(ImageKind kind, DWORD type) {
  if (kind == ImageKind::Driver)
    return type == 1 || type == 2;     // kernel or file system driver
  return type == 0x10 || type == 0x20; // own or shared Win32 process
}

static bool CheckImage(ImageKind kind, HKEY service,
                       const WString &serviceKeyPath) {
  // A shorter value leaves the rest of the number zero.
  DWORD type = 0;
  DWORD size = sizeof type;
  if (RegQueryValueExW(service, TEXT("Type"), nullptr, nullptr,
                       reinterpret_cast<LPBYTE>(&type), &size) != ERROR_SUCCESS)
    return false;
  if (!TypeAccepted(kind, type))
    return false;

  HeldKey parameters;
  HKEY source = service;
  const WCHAR *valueName = TEXT("ImagePath");
  if (kind == ImageKind::Service) {
    WString parametersPath = serviceKeyPath + TEXT("\\Parameters");
    if (parametersPath.size() > KeyPathLimit)
      return false;
    // A Parameters key decides alone: without a readable ServiceDll the
    // service is not judged by its ImagePath either.
    if (RegOpenSubkeyByCountedName(service, TEXT("Parameters"), KEY_READ,
                                   &parameters.key) == ERROR_SUCCESS) {
      source = parameters.key;
      valueName = TEXT("ServiceDll");
    }
  }
  WString rawValue;
  DWORD valueType = REG_NONE;
  if (!ReadImageValue(source, valueName, &rawValue, &valueType))
    return false;

  WString normalized = NormalizeImagePath(rawValue);
  if (normalized.size() > ImagePathLimit)
    return false;
  // The line shows the value as it always has; the file scanned is the one
  // Windows starts for it, and the record names it.
  std::string shown;
  ToNarrowPath(normalized, &shown);
  LaunchKind launch = kind == ImageKind::Driver  ? LaunchKind::DriverPath
                      : source == parameters.key ? LaunchKind::ModulePath
                                                 : LaunchKind::CommandLine;
  LaunchImage image = ResolveLaunchString(
      rawValue, launch, valueType == REG_EXPAND_SZ, MachineLaunchContext());
  int result = ScanImageFile(image.path);
  ConsolePrintA("[Type: %d][%d], %s\n", static_cast<int>(type), result,
                ConsoleVisible(shown).c_str());
  LastScannedImage = image.path;
  // The service is not detected on a scan that gave up.
  if (!ImageScanJudged(result, image.path) || !MatchFlag)
    return false;
  ConsolePrintW(TEXT("Image file malicious, %s -> %s\n"),
                ConsoleVisible(serviceKeyPath).c_str(), rawValue.c_str());
  return true;
}

bool CheckDriverImage(HKEY serviceKey, const WString &serviceKeyPath) {
  return CheckImage(ImageKind::Driver, serviceKey, serviceKeyPath);
}

bool CheckServiceImage(HKEY serviceKey, const WString &serviceKeyPath) {
  return CheckImage(ImageKind::Service, serviceKey, serviceKeyPath);
}
