// Service key backups: a key's whole tree written, before it is deleted, as
// a registry file that "reg import" (or drel --restore) reads back exactly.
#pragma once

#include "platform/platform.h"

#include <string>

// The key's path as a registry file names it, from a path relative to
// HKEY_LOCAL_MACHINE: "HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\...".
WString FullKeyPath(const WString &keyPath);

// Reads the key at keyPath (relative to HKEY_LOCAL_MACHINE) with everything
// below it and writes it into the backup folder as NAME.XXXXXX.reg, NAME
// being the key's own name; the file is complete and on stable storage
// before this returns. Returns 0 with the file's path in *backup, or the
// error code of the failure (nothing is then left behind).
DWORD BackupServiceKey(const WString &keyPath, WString *backup);

// The SHA-256 of the key's whole tree as its backup would hold it: the same
// for the same names, types and bytes, whatever else changed in the
// registry. Empty when the key cannot be read.
std::string ServiceKeyDigest(const WString &keyPath);

// Imports a key backup: every key that the file names at its top (with all
// below it) is created with its values, exactly as written, unless a key of
// that path exists now, which is never touched. Prints one line per key;
// returns 0 when every key was put back, or the first error code.
DWORD ImportKeyBackup(const WString &file);
