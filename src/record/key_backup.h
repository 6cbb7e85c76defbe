// Service key backups: a key's whole tree written, before it is deleted, as
// a registry file that "reg import" (or drel --restore) reads back exactly.
#pragma once

#include "platform/platform.h"

// The key's path as a registry file names it, from a path relative to
// HKEY_LOCAL_MACHINE: "HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\...".
WString FullKeyPath(const WString &keyPath);

// Reads the subkey of parent named exactly name (counted, as enumerated),
// with everything below it, and writes it into the backup folder as
// NAME.XXXXXX.reg, NAME being the key's own name (cut short where it would
// make too long a file name); keyPath is its path relative to
// HKEY_LOCAL_MACHINE, as the file names it. The file is complete and on
// stable storage before this returns. Returns 0 with the file's path in
// *backup, or the error code of the failure (nothing is then left behind):
// ERROR_INVALID_NAME when a key or value name in it holds a NUL, or a key
// name a "\" or nothing, which no registry file can name.
DWORD BackupServiceKey(HKEY parent, const WString &name, const WString &keyPath,
                       WString *backup);

// Imports a key backup: every key that the file names at its top (with all
// below it) is created with its values, exactly as written, unless a key of
// that path exists now, which is never touched. Prints one line per key;
// returns 0 when every key was put back, or the first error code.
DWORD ImportKeyBackup(const WString &file);
