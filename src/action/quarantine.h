// The quarantine: a detected file is copied into BackupDirectory under a
// fresh name, and deleted only once that copy is complete (QuarantineFile,
// in actions.h); here what the other actions and the restore share of it.
#pragma once

#include "platform/platform.h"

// Longest path, in UTF-16 units, that the file scan and the quarantine build;
// anything longer is passed over whole, never cut short.
const size_t PathLimit = 65534;

// Longest backup name, in UTF-16 units and in UTF-8 bytes alike: what one
// path component may hold on NTFS and on the usual POSIX file systems.
const size_t BackupNameLimit = 255;

// Deletes what the path names, and only when that is the file behind the
// handle: a folder on the way swapped for a link, or another file put in its
// place, is left alone. The name itself is opened, never a link's target. The
// handle must let others open the file for deletion (FILE_SHARE_DELETE).
bool DeleteExaminedFile(const WString &path, HANDLE file);
// The same for an entry of a folder held open: no path is looked up.
bool DeleteExaminedEntry(HANDLE folder, const WString &name, HANDLE file);

// Six random hexadecimal digits for a backup's name, the one generator of
// every backup: seeded once per run, from the time.
WString RandomSuffix();

// The name part of a backup name: the file's own name, cut at its end when
// it would not leave room for the ".XXXXXX.drel" that follows within
// BackupNameLimit.
WString BackupNameStem(const WString &name);
