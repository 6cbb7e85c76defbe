// The actions on a detection: every removal the program makes, one function
// per kind, and the one decision whether a run takes them. A scan detects and
// records the detection, then calls the action; a plan given to --apply calls
// the same functions. Each keeps one protocol, in this order:
//   1. the backup, complete and on stable storage, or nothing is removed
//      (terminations have none);
//   2. the journal: the removal is recorded before it is made, and a removal
//      that the record does not hold is not made;
//   3. the removal itself, of exactly what was detected and nothing else;
//   4. the outcome, on the console, in the report and in the record; a
//      backup of something that stayed is not kept.
// A new kind of removal adds one function here, its record kind, its
// restore and its tests.
#pragma once

#include "platform/platform.h"

#include <vector>

// The kinds of removal that config.yml turns on and off.
enum class ActionKind { File, ServiceKey, Process, Autostart };

// Whether this run takes the action on detections of the kind: what
// config.yml asks (DeleteFile, DeleteService, TerminateProcess,
// DeleteAutostart), all of them off once --detect-only, a backup folder that
// is not drel's own or a record that cannot be written turned the removals
// off. Whether one more removal may be made (MaxRemovals, a record that lost
// a line) is the record's MayRemove, asked right before each.
bool ActionWanted(ActionKind kind);

// Files. Backs up and deletes one detected file, printing and recording
// every outcome. path is the file's full path as the walk built it, for what
// is printed and recorded; folder the handle of the listed folder that holds
// it and name its entry there as the listing gave it; file the handle on
// which the file was examined (read access, sharing read, write and delete),
// which the caller keeps open for the whole call; INVALID_HANDLE_VALUE when
// it could not be opened, with openError the error of that open. The copy is
// read from that handle, and the deletion removes the entry of that folder
// only while it still names that same file.
// Returns whether the file was deleted.
bool QuarantineFile(const WString &path, HANDLE folder, const WString &name,
                    HANDLE file, DWORD openError);

// Service keys. Backs up the key of one service (the subkey of the open
// services key named exactly name, counted; serviceKeyPath its path relative
// to HKEY_LOCAL_MACHINE) as a registry file, journals its removal and
// deletes it, printing and recording every outcome. True when it was
// deleted. Protected services are the caller's concern.
bool QuarantineServiceKey(HKEY services, const WString &name,
                          const WString &serviceKeyPath);
// The same for a key path whose last name is the key's whole name.
bool QuarantineServiceKey(HKEY services, const WString &serviceKeyPath);

// Processes. Terminates a detected process, journalled first, unless it is
// critical or an ancestor of drel; prints and reports the outcome. scanned
// is a handle with query access that holds the process (and so its id)
// meanwhile. True when it was terminated.
bool TerminateDetectedProcess(HANDLE scanned, DWORD pid,
                              const std::vector<DWORD> &ancestors);

// Autostart entries. Backs up one value of an open key (opened with
// KEY_SET_VALUE; location its key's full path, entry the key and value as
// printed) as a registry file of that one value, journals its removal, and
// deletes it, or, when left is not empty, writes left in its place: the
// list without the detected program. The value must still hold exactly
// what was scanned, or it is kept. True when it was removed.
struct RegValue;
bool RemoveAutostartValue(HKEY key, const WString &location,
                          const RegValue &scanned, const WString &entry,
                          const std::vector<BYTE> &left);

// A scheduled task's XML as it was examined: path as printed and recorded
// (empty for a task without one), held open beneath its folder as
// QuarantineFile's file is.
struct ExaminedTaskFile {
  WString path;
  HANDLE folder = INVALID_HANDLE_VALUE;
  WString name;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD openError = ERROR_SUCCESS;
};

// Backs up a detected task's TaskCache keys (paths relative to
// HKEY_LOCAL_MACHINE) and its XML, every one, or removes nothing; then
// journals and deletes the keys, then the XML through the handle it was read
// from. entry is the task as printed. True when all of it was removed.
bool RemoveScheduledTask(const WString &entry,
                         const std::vector<WString> &cacheKeys,
                         const ExaminedTaskFile &xml);
