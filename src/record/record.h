// The run's record: one JSON Lines file in the backup folder that every run
// appends to. It journals each removal before it is made and its outcome
// after, and records the run around it: start, configuration, detections,
// skips, restores and the final counts. Each line is written and flushed on
// its own, so a run that is stopped halfway still says what it did. This
// module is the file's only writer.
#pragma once

#include <atomic>
#include <functional>

#include "platform/platform.h"

#include <string>
#include <vector>

// The record's name inside the backup folder.
extern const WCHAR RecordFileName[];

// What the run went through, for the record's last entry and the exit code.
// Counted on the run's thread; the progress line reads them from its own.
struct RunTotals {
  std::atomic<unsigned long long> files{0};   // files opened and scanned
  std::atomic<unsigned long long> folders{0}; // folders listed
  std::atomic<unsigned long long> bytes{0};   // bytes of the files scanned
  std::atomic<unsigned long> processes{0};    // processes scanned
  std::atomic<unsigned long> processesSkipped{0};
  std::atomic<unsigned long> services{
      0}; // service keys checked, over all passes
  std::atomic<unsigned long> detections{0};
  std::atomic<unsigned long> removals{0}; // removals done
  std::atomic<unsigned long> removalFailures{0};
  std::atomic<unsigned long> skips{0};
  // Parts of what was asked that were not scanned.
  std::atomic<unsigned long> notScanned{0};
  // Matches of rules that ExcludeRules names: shown and recorded only.
  std::atomic<unsigned long> excludedMatches{0};
};
extern RunTotals RunCounts;

// What the record has to tell the operator itself (a line that could not be
// written, MaxRemovals reached): one whole console line, and the error code
// of the failure that it follows (ERROR_SUCCESS for none), which the sink
// prints before it. The program sets the sink before a run begins.
using RecordNoticeSink = void (*)(const std::string &line, DWORD error);
void SetRecordNoticeSink(RecordNoticeSink sink);

// Gives the run its id ("scan" or "restore" run) and notes its start time.
void BeginRecord(const char *mode);
// Opens the record in the folder, for appending, and writes what was
// recorded before. Returns 0 or the error code of the failure; entries are
// then kept in memory only.
DWORD OpenRecord(const WString &folder);
void CloseRecord();

// An entry under construction: the fields of one JSON object.
struct RecordEntry {
  std::string fields;
};
RecordEntry NewEntry(const char *event);
void AddText(RecordEntry &entry, const char *key, const WString &text);
void AddNarrow(RecordEntry &entry, const char *key, const std::string &text);
void AddNumber(RecordEntry &entry, const char *key, long long number);
void AddBool(RecordEntry &entry, const char *key, bool value);
// A field whose value is JSON text already.
void AddJson(RecordEntry &entry, const char *key, const std::string &json);
// Appends the entry with the run's id, its number and the time, and flushes.
// False when the line did not reach the record's file (it is kept in memory);
// the first such failure on an open record is said once and stops every
// further removal of the run.
bool WriteEntry(RecordEntry &entry);

// Whether the run may make one more removal: only while its record is open
// and every line reached it, and fewer removals than the cap were journalled
// (said once, and recorded, when the cap is reached).
bool MayRemove();
// The most removals of the run (MaxRemovals); 0 for no cap.
void LimitRemovals(unsigned long cap);
// Whether a line could not be written to the open record.
bool RecordWasLost();

// A list of texts as a JSON array.
std::string JsonTextList(const std::vector<WString> &texts);

// Rule names that matched since the last detection entry; the match
// callbacks note them, the next detection takes them.
void NoteMatchedRule(const char *identifier);
void ForgetMatchedRules();

// Detections. Each carries what tells the item apart from any other, for a
// plan given to --apply: a file's absolute path, size, SHA-256, volume and
// file id (file is the handle it was examined on, or INVALID_HANDLE_VALUE);
// a service's key path and the SHA-256 of its exported tree.
void RecordFileDetection(const WString &path, bool special, HANDLE file);
// process is the scan's handle on it (query access), for its executable.
void RecordProcessDetection(DWORD pid, const WCHAR *name, HANDLE process);
// image: the file that an image pass scanned (none for the key names).
void RecordServiceDetection(const WString &keyPath, const char *pass,
                            const WString &image = WString(),
                            const std::string &digest = std::string());

// Where an open file really lies, its links resolved, in the form a path is
// opened with ("C:\..." without the "\\?\" prefix); empty when not known.
WString AbsolutePathOf(HANDLE file);
// The SHA-256 of an open file's content, read from its start; empty when it
// cannot be read. The file pointer is left at the start.
std::string HandleSha256(HANDLE file);
// The identity fields of an open file (absolutePath, size, sha256, volume,
// fileId, attributes and times).
void AddFileIdentity(RecordEntry &entry, HANDLE file);
// The fields a file removal keeps for an exact undo: its absolute path,
// attributes, times and security (owner and access), and the offline volume.
RecordEntry RemovalDetails(HANDLE file);
// The registry store and offline volume of the run, as record fields.
RecordEntry RegistryContext();

// An autostart entry that matched: where it is (the key's full path), its
// value, the launch string as stored, the file it was resolved to (empty
// when none) and what it is ("run", "winlogon", "ifeo", "appinit", ...).
void RecordAutostartDetection(const WString &location, const WString &value,
                              const WString &launch, const WString &image,
                              const char *place);
// A registry value about to be removed (kind "autostart"), or changed when
// left is not empty: the bytes it will hold after, for the restore to
// recognise.
long RecordValueRemoval(const WString &target, const WString &backup,
                        const std::vector<BYTE> &left);

// A removal about to be made: kind "file" or "service", the exact name of
// what goes, where its backup lies, the backup's SHA-256 (files). Returns
// the removal's number for its outcome, or 0 when the entry did not reach
// the record: the removal must then not be made. more holds further fields.
long RecordRemoval(const char *kind, const WString &target,
                   const WString &backup, const std::string &sha256,
                   const RecordEntry &more = RecordEntry());
// A termination about to be made, of the process detected last: its id,
// name and executable. 0 when the entry did not reach the record.
long RecordTermination(DWORD pid);
// The outcome of a removal or termination: done, or failed with the error.
void RecordOutcome(long removal, bool done, DWORD error);
// A removal that was not even tried (its backup failed).
void RecordRemovalFailed(const char *kind, const WString &target,
                         const char *reason, DWORD error);

// Something passed over, with the reason; also printed by the caller.
void RecordSkip(const char *kind, const WString &target, const char *reason,
                DWORD error = 0);

// A file passed over for its size: the skip with the size and the limit.
void RecordSizeSkip(const WString &path, unsigned long long size,
                    unsigned long long limit);

// A part of what the run was asked to scan that it did not scan (a rule file
// that did not load, a scan path that is missing or cannot be listed, a
// services branch that cannot be opened, ...): a skip that makes the run
// incomplete.
void RecordNotScanned(const char *kind, const WString &target,
                      const char *reason, DWORD error = 0);

// A process passed over by the process scan, with the reason.
void RecordProcessSkip(DWORD pid, const WCHAR *name, const char *reason);

// The last entry of a run: its counts and exit code.
void RecordEnd(int exitCode);
// Seconds from the run's start entry to its end entry, by the times the
// record gives them; 0 before the end.
long long RecordedRunSeconds();
// Where the record is written; empty when it could not be opened and its
// lines are kept in memory only.
WString RecordPath();

// Rule names of ExcludeRules that matched since the last excluded entry;
// the match callbacks note them.
void NoteExcludedRule(const char *identifier);
// Records the excluded matches noted since the last call, for what was just
// scanned (kind "file", "image", "process", "registry"; pid for a process),
// and forgets them; nothing when none was noted.
void RecordExcludedMatches(const char *kind, const WString &target,
                           DWORD pid = 0);

// The SHA-256 of a file's content; empty when it cannot be read.
std::string FileSha256(const WString &path);

// Every line of the record in the folder. False when it cannot be read.
bool ReadRecordLines(const WString &folder, std::vector<std::string> *lines);
