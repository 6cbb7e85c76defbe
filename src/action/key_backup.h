// Service key backups: a key's whole tree written, before it is deleted, as
// a registry file that "reg import" (or drel --restore) reads back exactly.
#pragma once

#include "platform/platform.h"

#include <string>
#include <vector>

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
// The same for a key named by its path (relative to HKEY_LOCAL_MACHINE),
// whose last name is the key's whole name.
DWORD BackupServiceKey(const WString &keyPath, WString *backup);

// The SHA-256 of the key's whole tree as its backup would hold it: the same
// for the same names, types and bytes, whatever else changed in the
// registry. Empty when the key cannot be read.
std::string ServiceKeyDigest(const WString &keyPath);

struct RegValue;

// Writes one value of a key (its exact type and bytes) into the backup
// folder as NAME.XXXXXX.value.reg, a registry file of the key with that one
// value; complete and on stable storage before this returns. fullKeyPath is
// "HKEY_LOCAL_MACHINE\..." or "HKEY_USERS\...". Returns 0 with the file's
// path in *backup, or the error code (nothing is then left behind).
DWORD BackupRegistryValue(const WString &fullKeyPath, const RegValue &value,
                          WString *backup);
