// The quarantine: backup copy first, deletion only after it, every outcome
// on the console and in the report.
#include "action/quarantine.h"

#include "action/actions.h"
#include "app/output.h"

#include "console/console.h"
#include "record/record.h"
#include "report/report.h"

#include <cstdlib>
#include <ctime>
#include <vector>

// What ".XXXXXX.drel" adds to the name.
static const size_t BackupSuffixLength = 12;

// How many names are drawn for one backup before it counts as failed; each
// is taken only when nothing else has it.
static const int BackupNameAttempts = 64;

static size_t Utf8Length(const WString &text) {
  if (text.empty())
    return 0;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                  static_cast<int>(text.size()), nullptr, 0,
                                  nullptr, nullptr);
  // A text that does not convert is counted at the most its units can take.
  return bytes > 0 ? static_cast<size_t>(bytes) : text.size() * 3;
}

static bool IsHighSurrogate(WCHAR unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

WString BackupNameStem(const WString &name) {
  const size_t limit = BackupNameLimit - BackupSuffixLength;
  WString stem = name;
  if (stem.size() > limit)
    stem.resize(limit);
  while (!stem.empty() && Utf8Length(stem) > limit)
    stem.pop_back();
  // Never half a character.
  if (stem.size() < name.size() && !stem.empty() &&
      IsHighSurrogate(stem.back()))
    stem.pop_back();
  return stem;
}

WString RandomSuffix() {
  static const char Alphabet[] = "0123456789ABCDEF";
  static bool seeded = false;
  if (!seeded) {
    srand(static_cast<unsigned>(time(nullptr)));
    seeded = true;
  }
  WString suffix;
  for (int i = 0; i < 6; i++)
    suffix.push_back(static_cast<WCHAR>(Alphabet[rand() % 16]));
  return suffix;
}

// BackupDirectory\stem.XXXXXX.drel. A name that is taken already makes the
// caller draw the next one, so no name waits on the clock.
static WString DrawBackupPath(const WString &stem) {
  return BackupDirectory + TEXT("\\") + stem + TEXT(".") + RandomSuffix() +
         TEXT(".drel");
}

// Creates the backup file under a name nobody has, readable by its owner
// only and never executable. Returns the handle, or INVALID_HANDLE_VALUE with
// *error set.
static HANDLE CreateBackupFile(const WString &name, WString *backup,
                               DWORD *error) {
  WString stem = BackupNameStem(name);
  for (int attempt = 0; attempt < BackupNameAttempts; attempt++) {
    WString path = DrawBackupPath(stem);
    if (path.size() > PathLimit) {
      *error = ERROR_FILENAME_EXCED_RANGE;
      return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      *backup = path;
      return file;
    }
    *error = GetLastError();
    if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS)
      return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// The copy is read-only, which DeleteFileW would refuse.
static void RemoveBackup(const WString &backup) {
  SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(backup.c_str());
}

// The copies of a file's named streams go with its copy.
static void RemoveStreamBackups(const std::vector<KeptStream> &streams) {
  for (const KeptStream &stream : streams)
    RemoveBackup(stream.backup);
}

static unsigned long long SizeOf(const BY_HANDLE_FILE_INFORMATION &info) {
  return (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
         info.nFileSizeLow;
}

// The last change of the file, content or metadata: its writer can set the
// write time back, never this.
static long long ChangeTimeOf(HANDLE file) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return -1;
  return basic.ChangeTime.QuadPart;
}

static bool Unchanged(const BY_HANDLE_FILE_INFORMATION &before,
                      const BY_HANDLE_FILE_INFORMATION &after,
                      long long changedBefore, long long changedAfter) {
  return SizeOf(before) == SizeOf(after) &&
         before.ftLastWriteTime.dwLowDateTime ==
             after.ftLastWriteTime.dwLowDateTime &&
         before.ftLastWriteTime.dwHighDateTime ==
             after.ftLastWriteTime.dwHighDateTime &&
         changedBefore == changedAfter;
}

// Copies the whole file behind the handle into the backup. Returns 0 or the
// error code of the failure.
static DWORD CopyContent(HANDLE from, HANDLE to, unsigned long long *copied) {
  if (SetFilePointer(from, 0, nullptr, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != ERROR_SUCCESS)
    return GetLastError();
  std::vector<char> buffer(1 << 18);
  *copied = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                  nullptr))
      return GetLastError();
    if (read == 0)
      return ERROR_SUCCESS;
    DWORD written = 0;
    if (!WriteFile(to, buffer.data(), read, &written, nullptr))
      return GetLastError();
    if (written != read)
      return ERROR_DISK_FULL;
    *copied += read;
  }
}

// Makes the backup copy of the file that was examined, from its own handle,
// and puts it on stable storage before the original may go. A file that
// changed while it was copied has no complete copy. Returns 0 or the error
// code of the failure; a copy that could not be completed is not left
// behind.
// Copies every named stream of the file beside its backup, "<backup>.streamN",
// each created under a name nobody has and readable by its owner only.
// Returns 0 or the error code of the failure; what was made is the caller's
// to remove.
static DWORD CopyStreams(HANDLE file, const WString &backup,
                         std::vector<KeptStream> *kept) {
  std::vector<FileStream> streams;
  if (!ListFileStreams(file, &streams))
    return GetLastError();
  for (size_t i = 0; i < streams.size(); i++) {
    KeptStream stream;
    stream.name = streams[i].name;
    WString number;
    for (size_t n = i + 1; n > 0; n /= 10)
      number.insert(number.begin(), static_cast<WCHAR>('0' + n % 10));
    stream.backup = backup + TEXT(".stream") + number;
    if (stream.backup.size() > PathLimit)
      return ERROR_FILENAME_EXCED_RANGE;
    HANDLE from = OpenFileStream(file, stream.name, false);
    if (from == INVALID_HANDLE_VALUE)
      return GetLastError();
    HANDLE to = CreateFileW(stream.backup.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    if (to == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      CloseHandle(from);
      return error;
    }
    kept->push_back(stream);
    DWORD error = CopyContent(from, to, &kept->back().size);
    if (error == ERROR_SUCCESS && !FlushFileBuffers(to))
      error = GetLastError();
    CloseHandle(from);
    if (!CloseHandle(to) && error == ERROR_SUCCESS)
      error = GetLastError();
    if (error != ERROR_SUCCESS)
      return error;
    kept->back().sha256 = FileSha256(stream.backup);
    if (kept->back().sha256.empty())
      return GetLastError() != ERROR_SUCCESS ? GetLastError()
                                             : ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

DWORD CopyToBackup(HANDLE examined, const WString &name, WString *backup,
                   std::vector<KeptStream> *streams) {
  // Held against writers while it is copied, where nobody has it open for
  // writing already; otherwise the checks after the copy tell a change.
  HANDLE held = ReOpenFile(examined, GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  HANDLE file = held != INVALID_HANDLE_VALUE ? held : examined;
  struct Release {
    HANDLE handle;
    ~Release() {
      if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    }
  } release{held};
  // Without its folder the name would be one at the root of the drive.
  if (BackupDirectory.empty())
    return ERROR_PATH_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION before, after;
  if (!GetFileInformationByHandle(file, &before))
    return GetLastError();
  long long changedBefore = ChangeTimeOf(file);
  DWORD error = ERROR_SUCCESS;
  HANDLE copy = CreateBackupFile(name, backup, &error);
  if (copy == INVALID_HANDLE_VALUE)
    return error;
  unsigned long long copied = 0;
  error = CopyContent(file, copy, &copied);
  if (error == ERROR_SUCCESS && !FlushFileBuffers(copy))
    error = GetLastError();
  if (!CloseHandle(copy) && error == ERROR_SUCCESS)
    error = GetLastError();
  std::vector<KeptStream> kept;
  // Before the second look: a stream written to meanwhile changes the file.
  if (error == ERROR_SUCCESS && streams != nullptr)
    error = CopyStreams(file, *backup, &kept);
  if (error == ERROR_SUCCESS && !GetFileInformationByHandle(file, &after))
    error = GetLastError();
  long long changedAfter = ChangeTimeOf(file);
  // Written to while it was copied: what the copy holds is not what would
  // be deleted.
  if (error == ERROR_SUCCESS &&
      (!Unchanged(before, after, changedBefore, changedAfter) ||
       copied != SizeOf(after)))
    error = ERROR_SHARING_VIOLATION;
  if (error != ERROR_SUCCESS) {
    RemoveBackup(*backup);
    RemoveStreamBackups(kept);
    return error;
  }
  if (streams != nullptr)
    *streams = kept;
  return error;
}

static bool SameFile(const BY_HANDLE_FILE_INFORMATION &a,
                     const BY_HANDLE_FILE_INFORMATION &b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Deletes the name held by the removal handle when it is the examined file.
static bool DeleteIfExamined(HANDLE named, HANDLE file) {
  if (named == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION examined, found;
  bool deleted = false;
  if (GetFileInformationByHandle(file, &examined) &&
      GetFileInformationByHandle(named, &found) && SameFile(examined, found)) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    deleted =
        SetFileInformationByHandle(named, FileDispositionInfo, &disposition,
                                   sizeof disposition) != FALSE;
  } else {
    SetLastError(ERROR_FILE_NOT_FOUND);
  }
  DWORD error = GetLastError();
  CloseHandle(named);
  SetLastError(error);
  return deleted;
}

bool DeleteExaminedFile(const WString &path, HANDLE file) {
  return DeleteIfExamined(
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                  nullptr),
      file);
}

bool DeleteExaminedEntry(HANDLE folder, const WString &name, HANDLE file) {
  return DeleteIfExamined(CreateFileInFolder(folder, name.c_str(),
                                             DELETE | FILE_READ_ATTRIBUTES, 0),
                          file);
}

bool QuarantineFile(const WString &path, HANDLE folder, const WString &name,
                    HANDLE file, DWORD openError) {
  WString backup;
  std::vector<KeptStream> streams;
  DWORD error =
      file == INVALID_HANDLE_VALUE
          ? (openError != ERROR_SUCCESS ? openError : ERROR_ACCESS_DENIED)
          : CopyToBackup(file, name, &backup, &streams);
  if (error != ERROR_SUCCESS) {
    ConsolePrintA("[!]Backup malware file failed!Skip delete\n");
    PrintErrorCode(error);
    ReportNarrowEntry("BackupedLocation", "Backup Failed");
    RecordRemovalFailed("file", path, "backup failed", error);
    return false;
  }
  ReportTextEntry("BackupedLocation", backup.c_str());
  ConsolePrintW(TEXT("[*]Backuped malware file, location is : %s\n"),
                backup.c_str());
  ConsolePrintW(TEXT("[*]Try to delete MalwareFile...\n"));
  RecordEntry details = RemovalDetails(file);
  if (!streams.empty())
    AddNumber(details, "streams", static_cast<long long>(streams.size()));
  long removal =
      RecordRemoval("file", path, backup, FileSha256(backup), details);
  // Each kept stream, as a restore checks it before it writes.
  bool recorded = removal != 0;
  for (size_t i = 0; i < streams.size() && recorded; i++) {
    RecordEntry entry = NewEntry("stream");
    AddNumber(entry, "removal", removal);
    AddText(entry, "target", path);
    AddText(entry, "name", streams[i].name);
    AddText(entry, "backup", streams[i].backup);
    AddNarrow(entry, "sha256", streams[i].sha256);
    AddNumber(entry, "size", static_cast<long long>(streams[i].size));
    recorded = WriteEntry(entry);
  }
  // Nothing is deleted that the record does not hold first.
  if (!recorded) {
    if (removal != 0)
      RecordOutcome(removal, false, ERROR_CANTWRITE);
    ReportNarrowEntry("DeleteStatus", "Failed");
    ConsolePrintA("[!]Delete Failed. r\n");
    RemoveBackup(backup);
    RemoveStreamBackups(streams);
    return false;
  }
  if (!streams.empty())
    ConsolePrintA("[*]Backuped its %lu named streams beside it\n",
                  static_cast<unsigned long>(streams.size()));
  BY_HANDLE_FILE_INFORMATION information;
  DWORD links = GetFileInformationByHandle(file, &information)
                    ? information.nNumberOfLinks
                    : 1;
  bool deleted = DeleteExaminedEntry(folder, name, file);
  RecordOutcome(removal, deleted, deleted ? ERROR_SUCCESS : GetLastError());
  if (deleted) {
    ReportNarrowEntry("DeleteStatus", "Successful");
    ConsolePrintA("[+]Delete success!\n");
    // Only the scanned name goes: a hard link elsewhere keeps the content,
    // and nothing but what was scanned is removed.
    if (links > 1) {
      ConsolePrintA("[!]The file has %lu other names, which keep its content\n",
                    static_cast<unsigned long>(links - 1));
      RecordEntry entry = NewEntry("links");
      AddNumber(entry, "removal", removal);
      AddText(entry, "target", path);
      AddNumber(entry, "links", links);
      WriteEntry(entry);
    }
    return true;
  }
  ReportNarrowEntry("DeleteStatus", "Failed");
  ConsolePrintA("[!]Delete Failed. r\n");
  // The file stays where it is, so its copy is not kept.
  RemoveBackup(backup);
  RemoveStreamBackups(streams);
  return false;
}
