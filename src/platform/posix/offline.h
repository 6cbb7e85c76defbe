// An offline run: the Windows volume of a machine that is not running,
// mounted on this one. Its processes are not running, and its paths in
// Windows form ("C:\Windows\...") lie below the mounted folder. Nothing the
// volume holds (its names, its links) leads to a file outside it.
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
// the drive's root. A link on the way is followed as Windows follows it,
// within the volume: a relative target from the link's folder, an absolute
// one when it names the volume (its mount path, ntfs-3g's "/.NTFS-3G/C:/..."
// or "C:\..."). A link that leads anywhere else is not followed: one line on
// standard error says so, and the path comes back empty (it opens nothing).
// Any other path, or any path on a run that is not offline, comes back as it
// was.
std::string OfflinePath(const std::string &path);

// A host path (DREL_REGISTRY's hive) on an offline run: when it lies below
// the mounted folder, *resolved is the same file with every link below that
// folder resolved as OfflinePath resolves them. False, with a line, when a
// link leads out of the volume. Any other path comes back as it was.
bool OfflineHostPath(const std::string &path, std::string *resolved);

// An image path in Windows form as an offline run opens it: on the volume,
// never on the host. A path without a drive letter lies on the system drive
// ("\x\y.sys" is "C:\x\y.sys"), a relative one in "C:\Windows\System32" (the
// folder the service manager starts services in), and a path of another
// drive, which the volume does not hold, is empty. On a run that is not
// offline the path comes back as it was.
std::string OfflineImagePath(const std::string &path);
