// Putting back what a run removed, from the backups its record names.
#pragma once

#include "platform/platform.h"

#include <string>
#include <vector>

// drel --restore: every file (and service key) that the last scan run of the
// record removed is put back where it was, never over something that is
// there now. Prints one line per item; returns the exit code: 0 when
// everything was put back, 1 when there is no record to restore from, 4 when
// anything could not be put back.
int RunRestore();

// Imports a key backup: every key that the file names at its top (with all
// below it) is created with its values, exactly as written, unless a key of
// that path exists now, which is never touched. Prints one line per key;
// returns 0 when every key was put back, or the first error code.
DWORD ImportKeyBackup(const WString &file);

// Puts a value back from its backup (BackupRegistryValue's file): set when it
// is missing, or when it holds exactly left (the bytes a removal from a list
// left in it, empty when the value was deleted); a value that holds anything
// else now is never touched (*outcome "target exists"). Returns 0 when the
// value holds the backed-up bytes afterwards, *outcome saying how.
DWORD ImportValueBackup(const WString &file, const std::vector<BYTE> &left,
                        std::string *outcome);
