// Launch strings read as Windows reads them: the file that a service's
// ImagePath, a ServiceDll, a Run value or a task's command starts.
#pragma once

#include "platform/platform.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// How the string is taken.
enum class LaunchKind {
  // A command line as CreateProcess and the service control manager take
  // it: the image in quotes, or an unquoted path with spaces tried at each
  // space, then arguments; ".exe" supplied to a name without an extension;
  // a bare name searched in System32, then the Windows folder.
  CommandLine,
  // A module path as the loader takes it (ServiceDll, AppInit_DLLs): the
  // whole string is the path, ".dll" supplied; a bare name searched as above.
  ModulePath,
  // A driver's ImagePath: "\SystemRoot\", "\??\" and paths relative to the
  // Windows folder.
  DriverPath,
};

// What the resolution needs of the machine: its variables and whether a
// path names a file (not a folder).
struct LaunchContext {
  WString systemRoot = TEXT("C:\\Windows");
  // Names compare without regard to ASCII case; the first of a name holds.
  std::vector<std::pair<WString, WString>> variables;
  std::function<bool(const WString &)> isFile;
  std::function<bool(const WString &)> isFolder;
};

struct LaunchImage {
  WString path;        // the file Windows would start; empty when there is none
  bool exists = false; // the file was there when resolved
  std::string problem; // why there is no file to scan ("" when there is)
  bool refused = false; // a UNC or device path, never opened
};

// The file that the string starts. Variables (%NAME%) are expanded only when
// expand is set (REG_EXPAND_SZ), from the context, never from drel's own
// environment; an unknown one stays as written, as Windows leaves it.
// Examples (System32 under C:\Windows):
//   "\"C:\\Program Files\\V\\a.exe\" -k"  -> C:\Program Files\V\a.exe
//   "C:\\Program Files\\V\\a.exe -k"      -> C:\Program.exe when that file
//                                            exists, else the longer forms
//   "%SystemRoot%\\System32\\x.dll"       -> C:\Windows\System32\x.dll
//   "\\SystemRoot\\System32\\drivers\\x.sys", "\\??\\C:\\x.sys", "x.exe"
// A UNC path and a device path are refused (problem set, nothing scanned):
// opening one reaches another machine or acts on a device.
LaunchImage ResolveLaunchString(const WString &text, LaunchKind kind,
                                bool expand, const LaunchContext &context);

// %NAME% references replaced from the context's variables.
WString ExpandVariables(const WString &text, const LaunchContext &context);

// The machine's own context, read once from its registry: the Windows folder
// (SOFTWARE\Microsoft\Windows NT\CurrentVersion "SystemRoot", else
// C:\Windows), the program and data folders, the variables of Session
// Manager\Environment; files looked up through the platform's calls.
const LaunchContext &MachineLaunchContext();

// The machine's context with a user's folders added (USERPROFILE, APPDATA,
// LOCALAPPDATA, TEMP, TMP, HOMEDRIVE, HOMEPATH), from the user's profile
// folder in Windows form.
LaunchContext UserLaunchContext(const WString &profileFolder);

// A path in Windows form with "." and ".." taken as Windows takes them,
// never above the drive's root, and "/" read as "\".
WString CanonicalWindowsPath(const WString &path);
