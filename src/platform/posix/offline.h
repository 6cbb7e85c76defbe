// An offline run: the Windows volume of a machine that is not running,
// mounted on this one. Its processes are not running, and its paths in
// Windows form ("C:\Windows\...") lie below the mounted folder.
#pragma once

#include <string>

// The folder on which the Windows volume is mounted: DREL_WINDOWS_ROOT, or,
// when that is unset and DREL_REGISTRY names a file at
// ".../Windows/System32/config/SYSTEM" (in any case), the folder above
// "Windows". Empty when the run is not offline.
std::string OfflineWindowsRoot();

// A path in the file system's form ("/" separators). On an offline run a
// path of drive C: ("C:/Windows/x.sys") becomes the path below the mounted
// folder, each name matched to one there without regard to case, as NTFS
// matches names; "." and ".." are taken as Windows takes them, never above
// the drive's root. Any other path, or any path on a run that is not
// offline, comes back as it was.
std::string OfflinePath(const std::string &path);
