// The run's record, written line by line into the backup folder.
#include "record/record.h"

#include "record/json.h"
#include "record/sha256.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

const WCHAR RecordFileName[] = TEXT("journal.jsonl");

RunTotals RunCounts;

static std::string RunId;
static long EntryNumber = 0;
static long RemovalNumber = 0;
// Removals journalled before they were made, for MaxRemovals: a removal that
// was not even tried (its backup failed) takes nothing away.
static unsigned long JournalledRemovals = 0;
static HANDLE RecordFile = INVALID_HANDLE_VALUE;
// Set once a line could not be written to the open record: from then on
// nothing is removed, as nothing removed could be journalled or undone.
static bool RecordLost = false;
// The most removals one run makes (MaxRemovals); 0 for no cap.
static unsigned long RemovalCap = 0;
static bool ToldCapReached = false;
// Where the record's own notices go; nowhere until the program says.
static RecordNoticeSink NoticeSink = nullptr;

void SetRecordNoticeSink(RecordNoticeSink sink) { NoticeSink = sink; }

static void Notice(const std::string &line, DWORD error) {
  if (NoticeSink != nullptr)
    NoticeSink(line, error);
}
// Lines recorded before the file is open, or all of them when it never is.
static std::vector<std::string> HeldLines;
static std::vector<std::string> MatchedRules;
static std::vector<std::string> ExcludedRules;
static WString OpenRecordPath;
// The times of the run's start entry and of the last entry written.
static time_t StartTime = 0;
static time_t LastEntryTime = 0;
static bool Ended = false;

static std::string UtcTime(time_t when, const char *format) {
  char text[32] = "";
  const struct tm *parts = std::gmtime(&when);
  if (parts != nullptr)
    std::strftime(text, sizeof text, format, parts);
  return text;
}

// Eight hexadecimal digits that two runs started in the same second by the
// same process id (a container, a quick loop in a script) do not share.
static std::string RandomRunPart() {
  unsigned long long mix = 0;
  try {
    std::random_device device;
    mix = (static_cast<unsigned long long>(device()) << 32) ^ device();
  } catch (...) {
  }
  mix ^= static_cast<unsigned long long>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  mix ^= reinterpret_cast<uintptr_t>(&mix);
  // One round of a 64-bit finaliser spreads every input bit over the digits.
  mix ^= mix >> 33;
  mix *= 0xff51afd7ed558ccdULL;
  mix ^= mix >> 33;
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(mix));
  return text;
}

static WString HostName() {
  WCHAR host[256];
  DWORD size = 256;
  return GetComputerNameW(host, &size) ? WString(host, size) : WString();
}

void BeginRecord(const char *mode) {
  time_t now = time(nullptr);
  RunId = UtcTime(now, "%Y%m%dT%H%M%SZ") + "-" +
          std::to_string(GetCurrentProcessId()) + "-" + RandomRunPart();
  RecordEntry entry = NewEntry("start");
  StartTime = now;
  AddNarrow(entry, "mode", mode);
  AddNarrow(entry, "version", DREL_VERSION);
  WString host = HostName();
  if (!host.empty())
    AddText(entry, "host", host);
  WriteEntry(entry);
}

// Writes one whole line and flushes it. False when it did not reach the file.
static bool WriteLine(const std::string &line) {
  DWORD written = 0;
  if (!WriteFile(RecordFile, line.data(), static_cast<DWORD>(line.size()),
                 &written, nullptr) ||
      written != line.size())
    return false;
  return FlushFileBuffers(RecordFile) != FALSE;
}

DWORD OpenRecord(const WString &folder) {
  WString path = folder + TEXT("\\") + RecordFileName;
  HANDLE file = CreateOutputFile(path.c_str(), OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError();
  LONG high = 0;
  if (SetFilePointer(file, 0, &high, FILE_END) == INVALID_SET_FILE_POINTER &&
      GetLastError() != ERROR_SUCCESS) {
    DWORD error = GetLastError();
    CloseHandle(file);
    return error;
  }
  RecordFile = file;
  OpenRecordPath = path;
  for (const std::string &line : HeldLines) {
    if (!WriteLine(line)) {
      DWORD error = GetLastError();
      CloseRecord();
      return error != ERROR_SUCCESS ? error : ERROR_DISK_FULL;
    }
  }
  HeldLines.clear();
  return ERROR_SUCCESS;
}

void CloseRecord() {
  if (RecordFile != INVALID_HANDLE_VALUE)
    CloseHandle(RecordFile);
  RecordFile = INVALID_HANDLE_VALUE;
}

WString RecordPath() { return OpenRecordPath; }

long long RecordedRunSeconds() {
  return Ended ? static_cast<long long>(LastEntryTime - StartTime) : 0;
}

RecordEntry NewEntry(const char *event) {
  RecordEntry entry;
  AddNarrow(entry, "event", event);
  return entry;
}

void AddJson(RecordEntry &entry, const char *key, const std::string &json) {
  entry.fields += ",";
  entry.fields += JsonNarrowString(key);
  entry.fields += ":";
  entry.fields += json;
}

void AddText(RecordEntry &entry, const char *key, const WString &text) {
  AddJson(entry, key, JsonString(text));
}

void AddNarrow(RecordEntry &entry, const char *key, const std::string &text) {
  AddJson(entry, key, JsonNarrowString(text));
}

void AddNumber(RecordEntry &entry, const char *key, long long number) {
  AddJson(entry, key, std::to_string(number));
}

void AddBool(RecordEntry &entry, const char *key, bool value) {
  AddJson(entry, key, value ? "true" : "false");
}

bool WriteEntry(RecordEntry &entry) {
  LastEntryTime = time(nullptr);
  std::string line =
      "{\"run\":" + JsonNarrowString(RunId) +
      ",\"entry\":" + std::to_string(++EntryNumber) + ",\"time\":" +
      JsonNarrowString(UtcTime(LastEntryTime, "%Y-%m-%dT%H:%M:%SZ")) +
      entry.fields + "}\n";
  // A line that cannot be written is kept, not lost silently: the file is
  // given up, the rest of the run stays in memory, and nothing more is
  // removed.
  if (RecordFile != INVALID_HANDLE_VALUE && !WriteLine(line)) {
    DWORD error = GetLastError();
    CloseRecord();
    RecordLost = true;
    OpenRecordPath.clear();
    Notice("[!]The run's record could not be written: no more removals in "
           "this run, it only detects\n",
           error != ERROR_SUCCESS ? error : ERROR_DISK_FULL);
    HeldLines.push_back(line);
    return false;
  }
  if (RecordFile == INVALID_HANDLE_VALUE) {
    HeldLines.push_back(line);
    return false;
  }
  return true;
}

bool RecordWasLost() { return RecordLost; }

void LimitRemovals(unsigned long cap) { RemovalCap = cap; }

bool MayRemove() {
  if (RecordLost || RecordFile == INVALID_HANDLE_VALUE)
    return false;
  if (RemovalCap == 0 || JournalledRemovals < RemovalCap)
    return true;
  if (!ToldCapReached) {
    ToldCapReached = true;
    Notice("[!]MaxRemovals reached (" + std::to_string(RemovalCap) +
               " removals): the rest of this run only detects\n",
           ERROR_SUCCESS);
    RecordEntry entry = NewEntry("skip");
    AddNarrow(entry, "kind", "removal");
    AddNarrow(entry, "reason", "MaxRemovals reached");
    AddNumber(entry, "maxRemovals", RemovalCap);
    RunCounts.skips++;
    WriteEntry(entry);
  }
  return false;
}

std::string JsonTextList(const std::vector<WString> &texts) {
  std::string json = "[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0)
      json += ",";
    json += JsonString(texts[i]);
  }
  return json + "]";
}

void NoteMatchedRule(const char *identifier) {
  MatchedRules.push_back(identifier);
}

void ForgetMatchedRules() {
  MatchedRules.clear();
  ExcludedRules.clear();
}

void NoteExcludedRule(const char *identifier) {
  ExcludedRules.push_back(identifier);
}

void RecordExcludedMatches(const char *kind, const WString &target, DWORD pid) {
  if (ExcludedRules.empty())
    return;
  RunCounts.excludedMatches += ExcludedRules.size();
  RecordEntry entry = NewEntry("excluded");
  AddNarrow(entry, "kind", kind);
  if (pid != 0)
    AddNumber(entry, "pid", pid);
  AddText(entry, pid != 0 ? "name" : "target", target);
  std::string rules = "[";
  for (size_t i = 0; i < ExcludedRules.size(); i++)
    rules += (i > 0 ? "," : "") + JsonNarrowString(ExcludedRules[i]);
  AddJson(entry, "rules", rules + "]");
  ExcludedRules.clear();
  WriteEntry(entry);
}

// The rules noted since the last detection, as a JSON array; forgets them.
static std::string TakeMatchedRules() {
  std::string json = "[";
  for (size_t i = 0; i < MatchedRules.size(); i++) {
    if (i > 0)
      json += ",";
    json += JsonNarrowString(MatchedRules[i]);
  }
  MatchedRules.clear();
  return json + "]";
}

static std::string Hex64(unsigned long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", value);
  return text;
}

static unsigned long long Join(DWORD high, DWORD low) {
  return (static_cast<unsigned long long>(high) << 32) | low;
}

static long long FileTimeNumber(const FILETIME &time) {
  return static_cast<long long>(Join(time.dwHighDateTime, time.dwLowDateTime));
}

WString AbsolutePathOf(HANDLE file) {
  std::vector<WCHAR> buffer(32768);
  DWORD length = GetFinalPathNameByHandleW(
      file, buffer.data(), static_cast<DWORD>(buffer.size()),
      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= buffer.size())
    return WString();
  WString path(buffer.data(), length);
  // "\\?\C:\..." reads as "C:\...", "\\?\UNC\host\..." as "\\host\...".
  const WString local = TEXT("\\\\?\\"), unc = TEXT("\\\\?\\UNC\\");
  if (path.compare(0, unc.size(), unc) == 0)
    return TEXT("\\\\") + path.substr(unc.size());
  if (path.compare(0, local.size(), local) == 0)
    return path.substr(local.size());
  return path;
}

std::string HandleSha256(HANDLE file) {
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != ERROR_SUCCESS)
    return std::string();
  Sha256 hash;
  Sha256Begin(hash);
  std::vector<char> chunk(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got,
                  nullptr))
      return std::string();
    if (got == 0)
      break;
    Sha256Add(hash, chunk.data(), got);
  }
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  return Sha256End(hash);
}

void AddFileIdentity(RecordEntry &entry, HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info))
    return;
  AddText(entry, "absolutePath", AbsolutePathOf(file));
  AddNumber(
      entry, "size",
      static_cast<long long>(Join(info.nFileSizeHigh, info.nFileSizeLow)));
  AddNarrow(entry, "sha256", HandleSha256(file));
  AddNumber(entry, "volume", info.dwVolumeSerialNumber);
  AddNarrow(entry, "fileId",
            Hex64(Join(info.nFileIndexHigh, info.nFileIndexLow)));
  AddNumber(entry, "attributes", info.dwFileAttributes);
  AddNumber(entry, "creationTime", FileTimeNumber(info.ftCreationTime));
  AddNumber(entry, "lastAccessTime", FileTimeNumber(info.ftLastAccessTime));
  AddNumber(entry, "lastWriteTime", FileTimeNumber(info.ftLastWriteTime));
}

RecordEntry RegistryContext() {
  RecordEntry entry;
  AddText(entry, "registryStore", RegistryStoreName());
  AddText(entry, "offlineRoot", OfflineVolume());
  return entry;
}

RecordEntry RemovalDetails(HANDLE file) {
  RecordEntry entry;
  BY_HANDLE_FILE_INFORMATION info;
  if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
    AddText(entry, "absoluteTarget", AbsolutePathOf(file));
    AddNumber(entry, "attributes", info.dwFileAttributes);
    AddNumber(entry, "creationTime", FileTimeNumber(info.ftCreationTime));
    AddNumber(entry, "lastAccessTime", FileTimeNumber(info.ftLastAccessTime));
    AddNumber(entry, "lastWriteTime", FileTimeNumber(info.ftLastWriteTime));
    std::string security;
    if (SaveFileSecurity(file, &security))
      AddNarrow(entry, "security", security);
  }
  AddText(entry, "offlineRoot", OfflineVolume());
  return entry;
}

void RecordFileDetection(const WString &path, bool special, HANDLE file) {
  RunCounts.detections++;
  RecordEntry entry = NewEntry("detection");
  AddNarrow(entry, "kind", "file");
  AddText(entry, "path", path);
  AddNarrow(entry, "by", special ? "SpecialFiles" : "rules");
  AddJson(entry, "rules", TakeMatchedRules());
  AddText(entry, "host", HostName());
  AddFileIdentity(entry, file);
  AddText(entry, "offlineRoot", OfflineVolume());
  WriteEntry(entry);
}

// The process detected last, for its termination entry.
static DWORD DetectedPid = 0;
static WString DetectedName;
static WString DetectedExecutable;

static WString ExecutableOf(HANDLE process) {
  std::vector<WCHAR> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  if (process == nullptr ||
      !QueryFullProcessImageNameW(process, 0, path.data(), &size))
    return WString();
  return WString(path.data(), size);
}

void RecordProcessDetection(DWORD pid, const WCHAR *name, HANDLE process) {
  RunCounts.detections++;
  DetectedPid = pid;
  DetectedName = name;
  DetectedExecutable = ExecutableOf(process);
  RecordEntry entry = NewEntry("detection");
  AddNarrow(entry, "kind", "process");
  AddNumber(entry, "pid", pid);
  AddText(entry, "name", name);
  AddText(entry, "executable", DetectedExecutable);
  AddJson(entry, "rules", TakeMatchedRules());
  AddText(entry, "host", HostName());
  // What tells this process from a later one that gets its id.
  FILETIME created, exited, kernel, user;
  if (process != nullptr &&
      GetProcessTimes(process, &created, &exited, &kernel, &user))
    AddNumber(entry, "startTime", FileTimeNumber(created));
  if (!DetectedExecutable.empty())
    AddNarrow(entry, "executableSha256", FileSha256(DetectedExecutable));
  WriteEntry(entry);
}

void RecordServiceDetection(const WString &keyPath, const char *pass,
                            const WString &image, const std::string &digest) {
  RunCounts.detections++;
  RecordEntry entry = NewEntry("detection");
  AddNarrow(entry, "kind", "service");
  AddText(entry, "key", keyPath);
  AddNarrow(entry, "pass", pass);
  if (!image.empty())
    AddText(entry, "image", image);
  AddJson(entry, "rules", TakeMatchedRules());
  AddText(entry, "host", HostName());
  if (!digest.empty())
    AddNarrow(entry, "treeSha256", digest);
  entry.fields += RegistryContext().fields;
  WriteEntry(entry);
}

void RecordAutostartDetection(const WString &location, const WString &value,
                              const WString &launch, const WString &image,
                              const char *place) {
  RunCounts.detections++;
  RecordEntry entry = NewEntry("detection");
  AddNarrow(entry, "kind", "autostart");
  AddNarrow(entry, "place", place);
  AddText(entry, "location", location);
  AddText(entry, "value", value);
  AddText(entry, "launch", launch);
  if (!image.empty())
    AddText(entry, "image", image);
  AddJson(entry, "rules", TakeMatchedRules());
  WriteEntry(entry);
}

long RecordValueRemoval(const WString &target, const WString &backup,
                        const std::vector<BYTE> &left) {
  RecordEntry entry = NewEntry("removal");
  AddNumber(entry, "removal", ++RemovalNumber);
  AddNarrow(entry, "kind", "autostart");
  AddText(entry, "target", target);
  AddText(entry, "backup", backup);
  // What a restore checks the backup against.
  std::string sha256 = FileSha256(backup);
  if (!sha256.empty())
    AddNarrow(entry, "sha256", sha256);
  if (!left.empty()) {
    static const char Digits[] = "0123456789abcdef";
    std::string hex;
    for (BYTE byte : left) {
      hex += Digits[byte >> 4];
      hex += Digits[byte & 15];
    }
    AddNarrow(entry, "left", hex);
  }
  entry.fields += RegistryContext().fields;
  JournalledRemovals++;
  return WriteEntry(entry) ? RemovalNumber : 0;
}

long RecordRemoval(const char *kind, const WString &target,
                   const WString &backup, const std::string &sha256,
                   const RecordEntry &more) {
  RecordEntry entry = NewEntry("removal");
  AddNumber(entry, "removal", ++RemovalNumber);
  AddNarrow(entry, "kind", kind);
  AddText(entry, "target", target);
  AddText(entry, "backup", backup);
  if (!sha256.empty())
    AddNarrow(entry, "sha256", sha256);
  entry.fields += more.fields;
  JournalledRemovals++;
  return WriteEntry(entry) ? RemovalNumber : 0;
}

long RecordTermination(DWORD pid) {
  RecordEntry entry = NewEntry("removal");
  AddNumber(entry, "removal", ++RemovalNumber);
  AddNarrow(entry, "kind", "process");
  AddNumber(entry, "pid", pid);
  AddText(entry, "name", pid == DetectedPid ? DetectedName : WString());
  AddText(entry, "executable",
          pid == DetectedPid ? DetectedExecutable : WString());
  JournalledRemovals++;
  return WriteEntry(entry) ? RemovalNumber : 0;
}

void RecordOutcome(long removal, bool done, DWORD error) {
  if (done)
    RunCounts.removals++;
  else
    RunCounts.removalFailures++;
  RecordEntry entry = NewEntry("outcome");
  AddNumber(entry, "removal", removal);
  AddNarrow(entry, "outcome", done ? "done" : "failed");
  if (!done)
    AddNumber(entry, "error", error);
  WriteEntry(entry);
}

void RecordRemovalFailed(const char *kind, const WString &target,
                         const char *reason, DWORD error) {
  RunCounts.removalFailures++;
  RecordEntry entry = NewEntry("removal");
  AddNumber(entry, "removal", ++RemovalNumber);
  AddNarrow(entry, "kind", kind);
  AddText(entry, "target", target);
  AddNarrow(entry, "outcome", "not tried");
  AddNarrow(entry, "reason", reason);
  AddNumber(entry, "error", error);
  WriteEntry(entry);
}

void RecordSkip(const char *kind, const WString &target, const char *reason,
                DWORD error) {
  RunCounts.skips++;
  RecordEntry entry = NewEntry("skip");
  AddNarrow(entry, "kind", kind);
  AddText(entry, "target", target);
  AddNarrow(entry, "reason", reason);
  if (error != 0)
    AddNumber(entry, "error", error);
  WriteEntry(entry);
}

void RecordSizeSkip(const WString &path, unsigned long long size,
                    unsigned long long limit) {
  RunCounts.skips++;
  RecordEntry entry = NewEntry("skip");
  AddNarrow(entry, "kind", "file");
  AddText(entry, "target", path);
  AddNarrow(entry, "reason", "larger than the size limit");
  AddNumber(entry, "size", static_cast<long long>(size));
  AddNumber(entry, "limit", static_cast<long long>(limit));
  WriteEntry(entry);
}

void RecordNotScanned(const char *kind, const WString &target,
                      const char *reason, DWORD error) {
  RunCounts.notScanned++;
  RecordEntry entry = NewEntry("skip");
  AddNarrow(entry, "kind", kind);
  AddText(entry, "target", target);
  AddNarrow(entry, "reason", reason);
  if (error != 0)
    AddNumber(entry, "error", error);
  AddBool(entry, "incomplete", true);
  RunCounts.skips++;
  WriteEntry(entry);
}

void RecordProcessSkip(DWORD pid, const WCHAR *name, const char *reason) {
  RunCounts.processesSkipped++;
  RecordEntry entry = NewEntry("skip");
  AddNarrow(entry, "kind", "process");
  AddNumber(entry, "pid", pid);
  AddText(entry, "name", name);
  AddNarrow(entry, "reason", reason);
  WriteEntry(entry);
}

void RecordEnd(int exitCode) {
  RecordEntry entry = NewEntry("end");
  AddNumber(entry, "filesScanned", static_cast<long long>(RunCounts.files));
  AddNumber(entry, "foldersScanned", static_cast<long long>(RunCounts.folders));
  AddNumber(entry, "bytesScanned", static_cast<long long>(RunCounts.bytes));
  AddNumber(entry, "processesScanned", RunCounts.processes);
  AddNumber(entry, "processesSkipped", RunCounts.processesSkipped);
  AddNumber(entry, "servicesChecked", RunCounts.services);
  AddNumber(entry, "detections", RunCounts.detections);
  AddNumber(entry, "removals", RunCounts.removals);
  AddNumber(entry, "removalFailures", RunCounts.removalFailures);
  AddNumber(entry, "skips", RunCounts.skips);
  // Only a run that excluded rules, and matched one, has the count.
  if (RunCounts.excludedMatches > 0)
    AddNumber(entry, "excludedMatches", RunCounts.excludedMatches);
  AddNumber(entry, "notScanned", RunCounts.notScanned);
  AddNumber(entry, "exitCode", exitCode);
  WriteEntry(entry);
  Ended = true;
}

std::string FileSha256(const WString &path) {
  Sha256 hash;
  Sha256Begin(hash);
  bool read = ReadFileChunks(path, FILE_SHARE_READ,
                             [&hash](const char *bytes, DWORD count) {
                               Sha256Add(hash, bytes, count);
                             });
  return read ? Sha256End(hash) : std::string();
}

bool ReadRecordLines(const WString &folder, std::vector<std::string> *lines) {
  WString path = folder + TEXT("\\") + RecordFileName;
  std::string text;
  bool failed = !ReadFileChunks(
      path, FILE_SHARE_READ | FILE_SHARE_WRITE,
      [&text](const char *bytes, DWORD count) { text.append(bytes, count); });
  if (failed)
    return false;
  lines->clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines->push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}
