// The quarantine: a detected file is copied into BackupDirectory under a
// fresh name, and deleted only once that copy is complete.
#pragma once

#include "platform/platform.h"

// Backs up and deletes one detected file, printing and recording every
// outcome. path is the file's full path as the walk built it, name its last
// component as the listing gave it. The caller keeps its handle on the file
// open (read access, sharing read, write and delete) for the whole call.
void QuarantineFile(const WString &path, const WString &name);
