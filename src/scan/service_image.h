// The service image check: a driver or Win32 service judged by the file it
// loads, scanned with the file rules.
#pragma once

#include "platform/platform.h"

#include <string>

// Longest normalised image path, in UTF-16 units; a longer one is not scanned.
const size_t ImagePathLimit = 16382;

// A driver (type exactly 1 or 2) whose "ImagePath" file matches the file
// rules. serviceKey is the service's key, open for reading; its path is
// relative to HKEY_LOCAL_MACHINE.
bool CheckDriverImage(HKEY serviceKey, const WString &serviceKeyPath);

// A Win32 service (type exactly 0x10 or 0x20) whose image file matches the
// file rules: "ServiceDll" of its Parameters subkey when that subkey opens,
// otherwise its "ImagePath".
bool CheckServiceImage(HKEY serviceKey, const WString &serviceKeyPath);

// The file that the last check resolved its image value to and scanned
// (empty when it had none), for the detection's record.
extern WString LastScannedImage;

// The image value as the check's line shows it:
//   "\SystemRoot\System32\drivers\x.sys" -> "C:\Windows\System32\drivers\x.sys"
//   "system32\drivers\x.sys" (or "SysWOW64\...") ->
//   "C:\Windows\system32\drivers\x.sys"
// Prefixes compare without regard to ASCII case; anything else is returned
// as it stands.
WString NormalizeImagePath(const WString &rawValue);

// The 8-bit path handed to the rule engine: each unit up to U+00FF becomes
// the byte of the same value. False, with an empty *narrow, when a unit is
// above U+00FF.
bool ToNarrowPath(const WString &path, std::string *narrow);

// Scans the file that a launch string resolved to with the file rules,
// MatchFlag set when one matched; libyara's result code, 3
// (ERROR_COULD_NOT_OPEN_FILE) when there is no file to open.
int ScanImageFile(const WString &path);
// After the line that shows the scan: records what exclusions held back,
// and when the scan gave up (ScanTimeout) says so and records the skip.
// False when it gave up, for a scan that gave up has judged nothing.
bool ImageScanJudged(int result, const WString &path);
