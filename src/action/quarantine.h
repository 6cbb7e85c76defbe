// The quarantine: a detected file is copied into BackupDirectory under a
// fresh name, and deleted only once that copy is complete (QuarantineFile,
// in actions.h); here what the other actions and the restore share of it.
#pragma once

#include "platform/platform.h"

#include <string>
#include <vector>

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

// A named stream of a removed file (an alternate data stream), kept beside
// the backup copy of its main content as "<backup>.streamN".
struct KeptStream {
  WString name;   // as the system lists it: ":name:$DATA"
  WString backup; // the copy of its content
  std::string sha256;
  unsigned long long size = 0;
};

// Copies the file behind the handle (the one that was examined, opened for
// reading) into BackupDirectory under a fresh name made from name, and puts
// it on stable storage; a file written to meanwhile has no copy. With
// streams, its named streams are copied too, each beside the copy. Returns
// 0 with *backup set, or the error code of the failure, with nothing of the
// copy left. BackupDirectory must be set.
DWORD CopyToBackup(HANDLE examined, const WString &name, WString *backup,
                   std::vector<KeptStream> *streams = nullptr);

// The name part of a backup name: the file's own name, cut at its end when
// it would not leave room for the ".XXXXXX.drel" that follows within
// BackupNameLimit.
WString BackupNameStem(const WString &name);
