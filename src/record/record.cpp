// The run's record, written line by line into the backup folder.
#include "record/record.h"

#include "record/json.h"
#include "record/sha256.h"

#include <cstdio>
#include <ctime>

const WCHAR RecordFileName[] = TEXT("journal.jsonl");

RunTotals RunCounts;

static std::string RunId;
static long EntryNumber = 0;
static long RemovalNumber = 0;
static HANDLE RecordFile = INVALID_HANDLE_VALUE;
// Lines recorded before the file is open, or all of them when it never is.
static std::vector<std::string> HeldLines;
static std::vector<std::string> MatchedRules;

static std::string UtcTime(time_t when, const char *format) {
  char text[32] = "";
  const struct tm *parts = std::gmtime(&when);
  if (parts != nullptr)
    std::strftime(text, sizeof text, format, parts);
  return text;
}

void BeginRecord(const char *mode) {
  time_t now = time(nullptr);
  RunId = UtcTime(now, "%Y%m%dT%H%M%SZ") + "-" +
          std::to_string(GetCurrentProcessId());
  RecordEntry entry = NewEntry("start");
  AddNarrow(entry, "mode", mode);
  AddNarrow(entry, "version", DREL_VERSION);
  WCHAR host[256];
  DWORD size = 256;
  if (GetComputerNameW(host, &size))
    AddText(entry, "host", WString(host, size));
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
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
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

void WriteEntry(RecordEntry &entry) {
  std::string line = "{\"run\":" + JsonNarrowString(RunId) +
                     ",\"entry\":" + std::to_string(++EntryNumber) +
                     ",\"time\":" +
                     JsonNarrowString(UtcTime(time(nullptr), "%Y-%m-%dT%H:%M:%SZ")) +
                     entry.fields + "}\n";
  // A line that cannot be written is kept, not lost silently: the file is
  // given up and the rest of the run stays in memory.
  if (RecordFile != INVALID_HANDLE_VALUE && !WriteLine(line))
    CloseRecord();
  if (RecordFile == INVALID_HANDLE_VALUE)
    HeldLines.push_back(line);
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

void ForgetMatchedRules() { MatchedRules.clear(); }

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

void RecordFileDetection(const WString &path, bool special) {
  RunCounts.detections++;
  RecordEntry entry = NewEntry("detection");
  AddNarrow(entry, "kind", "file");
  AddText(entry, "path", path);
  AddNarrow(entry, "by", special ? "SpecialFiles" : "rules");
  AddJson(entry, "rules", TakeMatchedRules());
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
  WriteEntry(entry);
}

void RecordServiceDetection(const WString &keyPath, const char *pass,
                            const WString &image) {
  RunCounts.detections++;
  RecordEntry entry = NewEntry("detection");
  AddNarrow(entry, "kind", "service");
  AddText(entry, "key", keyPath);
  AddNarrow(entry, "pass", pass);
  if (!image.empty())
    AddText(entry, "image", image);
  AddJson(entry, "rules", TakeMatchedRules());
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
  if (!left.empty()) {
    static const char Digits[] = "0123456789abcdef";
    std::string hex;
    for (BYTE byte : left) {
      hex += Digits[byte >> 4];
      hex += Digits[byte & 15];
    }
    AddNarrow(entry, "left", hex);
  }
  WriteEntry(entry);
  return RemovalNumber;
}

long RecordRemoval(const char *kind, const WString &target,
                   const WString &backup, const std::string &sha256) {
  RecordEntry entry = NewEntry("removal");
  AddNumber(entry, "removal", ++RemovalNumber);
  AddNarrow(entry, "kind", kind);
  AddText(entry, "target", target);
  AddText(entry, "backup", backup);
  if (!sha256.empty())
    AddNarrow(entry, "sha256", sha256);
  WriteEntry(entry);
  return RemovalNumber;
}

long RecordTermination(DWORD pid) {
  RecordEntry entry = NewEntry("removal");
  AddNumber(entry, "removal", ++RemovalNumber);
  AddNarrow(entry, "kind", "process");
  AddNumber(entry, "pid", pid);
  AddText(entry, "name", pid == DetectedPid ? DetectedName : WString());
  AddText(entry, "executable",
          pid == DetectedPid ? DetectedExecutable : WString());
  WriteEntry(entry);
  return RemovalNumber;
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
  AddNumber(entry, "exitCode", exitCode);
  WriteEntry(entry);
}

bool ReadFileChunks(const WString &path, DWORD share,
                    const std::function<void(const char *, DWORD)> &take) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  std::vector<char> chunk(1 << 16);
  DWORD got = 0;
  bool failed = false;
  for (;;) {
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got,
                  nullptr)) {
      failed = true;
      break;
    }
    if (got == 0)
      break;
    take(chunk.data(), got);
  }
  DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return !failed;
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
  bool failed = !ReadFileChunks(path, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                [&text](const char *bytes, DWORD count) {
                                  text.append(bytes, count);
                                });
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
