// The file scan: sets up the backup directory, walks each configured tree
// depth first in the order its listings give, and detects files by path or by
// content.
#include "scan/file_scan.h"

#include "app/console.h"
#include "app/run.h"
#include "config/config.h"
#include "record/record.h"
#include "report/report.h"
#include "rules/rules.h"
#include "scan/quarantine.h"

#include <algorithm>
#include <vector>

WString BackupDirectory;

// The working directory as read at the start of the scan, for the self-skip.
static WString WorkingDirectoryCopy;

// What tells one directory from another, whatever path leads to it: the
// volume and the file index on Windows, the device and the inode on POSIX.
struct DirectoryIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const DirectoryIdentity &other) const {
    return volume == other.volume && indexHigh == other.indexHigh &&
           indexLow == other.indexLow;
  }
};

// The tool's own directories; a walk that reaches them by another path (a
// link, a relative path, a doubled separator) must still pass them by.
static std::vector<DirectoryIdentity> OwnDirectories;

static bool IdentityOf(const WString &directory, DirectoryIdentity *identity) {
  HANDLE handle = CreateFileW(
      directory.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION information;
  bool known = GetFileInformationByHandle(handle, &information) != FALSE;
  CloseHandle(handle);
  if (!known)
    return false;
  identity->volume = information.dwVolumeSerialNumber;
  identity->indexHigh = information.nFileIndexHigh;
  identity->indexLow = information.nFileIndexLow;
  return true;
}

static void RememberOwnDirectory(const WString &directory) {
  DirectoryIdentity identity;
  if (IdentityOf(directory, &identity))
    OwnDirectories.push_back(identity);
}

static bool Contains(const std::vector<DirectoryIdentity> &list,
                     const DirectoryIdentity &identity) {
  return std::find(list.begin(), list.end(), identity) != list.end();
}

static bool IsDotEntry(const WCHAR *name);
static bool HoldsSeparator(const WCHAR *name);

// The working directory, its backup folder and the folders directly inside
// it, by identity: a link to any of them leads into the tool's own files.
static void RememberOwnDirectories() {
  OwnDirectories.clear();
  RememberOwnDirectory(WorkingDirectoryCopy);
  RememberOwnDirectory(OutputDirectory);
  RememberOwnDirectory(BackupDirectory);
  WIN32_FIND_DATAW entry;
  WString pattern = WorkingDirectoryCopy + TEXT("\\*");
  HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE)
    return;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !IsDotEntry(entry.cFileName) && !HoldsSeparator(entry.cFileName))
      RememberOwnDirectory(WorkingDirectoryCopy + TEXT("\\") + entry.cFileName);
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
}

// Whether a configured path lies at or below one of the tool's own
// directories, however it is written: each folder on the way is compared by
// identity ("..\IR\rules", another drive letter for the same folder).
static bool WithinOwnDirectory(const WString &path) {
  for (size_t end = 0; end < path.size(); end++) {
    bool last = end + 1 == path.size();
    if (path[end] != '\\' && path[end] != '/' && !last)
      continue;
    DirectoryIdentity identity;
    if (IdentityOf(path.substr(0, end + 1), &identity) &&
        Contains(OwnDirectories, identity))
      return true;
  }
  return false;
}

// The first SpecialFiles entry that occurs in the path makes the file
// special. An empty entry would occur in every path and make every file
// special; it marks nothing.
static bool IsSpecialFile(const WString &path) {
  for (const WString &fragment : SpecialFiles) {
    if (!fragment.empty() && path.find(fragment) != WString::npos)
      return true;
  }
  return false;
}

// Opens a file to scan it. Only a file on disk is kept open: a name that
// opens a device or a pipe instead (a DOS device name, a FIFO) is not a file
// to scan, copy or delete.
static HANDLE OpenForScan(const WString &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE |
                                FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// A listed name never holds a separator on Windows. One that does (a POSIX
// name seen through another layer) would be read as a path of its own, and
// "..\..\x" would name a file outside the walk.
static bool HoldsSeparator(const WCHAR *name) {
  for (; *name != 0; name++) {
    if (*name == '\\' || *name == '/')
      return true;
  }
  return false;
}

static bool IsDotEntry(const WCHAR *name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

static void ScanDirectory(const WString &directory,
                          std::vector<DirectoryIdentity> &openAbove);

// A file passed over: said on the console and in the run's record.
static void ReportSkippedFile(const WString &path, const char *reason,
                              DWORD error) {
  std::string narrow = reason;
  WString wide(narrow.begin(), narrow.end());
  ConsolePrintW(TEXT("[!]Skip file, %s:%s\n"), wide.c_str(), path.c_str());
  RecordSkip("file", path, reason, error);
}

static void CountScannedFile(const WIN32_FIND_DATAW &entry) {
  RunCounts.files++;
  RunCounts.bytes += (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) |
                     entry.nFileSizeLow;
}

// One entry of a listing: a directory to descend into, or a file to judge.
static void ScanEntry(const WString &directory, const WIN32_FIND_DATAW &entry,
                      std::vector<DirectoryIdentity> &openAbove) {
  if (IsDotEntry(entry.cFileName) || HoldsSeparator(entry.cFileName))
    return;
  WString child = directory + TEXT("/") + entry.cFileName;
  if (child.size() > PathLimit)
    return;
  if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    ConsolePrintW(TEXT("\r[*]Scan %-150s"), child.c_str());
    ScanDirectory(child, openAbove);
    return;
  }
  // The size the listing gives; an over-large file costs no open.
  if (entry.nFileSizeHigh != 0 || entry.nFileSizeLow > FileSizeLimit) {
    ReportSkippedFile(child, "larger than the size limit", ERROR_SUCCESS);
    return;
  }

  HANDLE file;
  if (IsSpecialFile(child)) {
    ConsolePrintW(TEXT("[+]FOUND SPECIAL MALWARE FILE: %s\n"), child.c_str());
    // Held open only so that the quarantine meets the file as a rule match
    // would leave it; the detection does not depend on it.
    file = OpenForScan(child);
    ReportTextEntry("SpecialFileLocation", child.c_str());
    RecordFileDetection(child, true);
  } else {
    file = OpenForScan(child);
    if (file == INVALID_HANDLE_VALUE) {
      ReportSkippedFile(child, "cannot be opened", GetLastError());
      return;
    }
    SetFileVariables(FileRules.scanner, child, file);
    MatchFlag = false;
    yr_scanner_scan_fd(FileRules.scanner, HandleToFileDescriptor(file));
    CountScannedFile(entry);
    if (!MatchFlag) {
      CloseHandle(file);
      return;
    }
    ReportTextEntry("MalwareFileLocation", child.c_str());
    RecordFileDetection(child, false);
  }
  ConsolePrintW(TEXT("\n\r[+]Found %-150s\n"), child.c_str());
  if (isDeleteFile)
    QuarantineFile(child, entry.cFileName);
  if (file != INVALID_HANDLE_VALUE)
    CloseHandle(file);
}

// Walks one directory and everything below it. openAbove holds the
// directories whose listings are open higher up this walk: meeting one of
// them again means a cycle of links, which is not entered.
static void ScanDirectory(const WString &directory,
                          std::vector<DirectoryIdentity> &openAbove) {
  WString pattern = directory + TEXT("/*");
  if (pattern.size() > PathLimit)
    return;
  WString normalised = directory;
  std::replace(normalised.begin(), normalised.end(), WCHAR('/'), WCHAR('\\'));
  if (PathIsPrefixW(WorkingDirectoryCopy.c_str(), normalised.c_str())) {
    ConsolePrintA("[*]Skip drel itself...\n");
    return;
  }
  DirectoryIdentity identity;
  bool known = IdentityOf(directory, &identity);
  if (known && Contains(OwnDirectories, identity)) {
    ConsolePrintA("[*]Skip drel itself...\n");
    return;
  }
  if (known && Contains(openAbove, identity)) {
    ConsolePrintW(TEXT("[!]Skip folder, a link back into the walk:%s\n"),
                  directory.c_str());
    RecordSkip("folder", directory, "a link back into the walk");
    return;
  }

  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE)
    return;
  RunCounts.folders++;
  if (known)
    openAbove.push_back(identity);
  do {
    ScanEntry(directory, entry, openAbove);
  } while (FindNextFileW(listing, &entry));
  if (known)
    openAbove.pop_back();
  FindClose(listing);
}

// Reads the working directory and makes BackupDirectory below it. Returns 0
// or the error code of the failure.
static DWORD MakeBackupDirectory() {
  std::vector<WCHAR> buffer(PathLimit + 1);
  DWORD length =
      GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0)
    return GetLastError();
  if (length >= buffer.size())
    return ERROR_FILENAME_EXCED_RANGE;
  WorkingDirectoryCopy.assign(buffer.data(), length);
  BackupDirectory = BackupFolder();
  if (BackupDirectory.empty())
    return ERROR_PATH_NOT_FOUND;
  if (BackupDirectory.size() > PathLimit)
    return ERROR_FILENAME_EXCED_RANGE;
  if (!CreateDirectoryW(BackupDirectory.c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    return GetLastError();
  return ERROR_SUCCESS;
}

bool ScanFiles() {
  DWORD error = MakeBackupDirectory();
  // Without a backup folder nothing found could be quarantined safely; a run
  // that removes nothing needs none.
  if (error != ERROR_SUCCESS && (isDeleteFile || WorkingDirectoryCopy.empty())) {
    PrintErrorCode(error);
    ConsolePrintA("[!]Create Backup Dir FAILED! Skip File Scan.\n");
    return false;
  }
  if (error != ERROR_SUCCESS) {
    PrintErrorCode(error);
    ConsolePrintA("[!]Create Backup Dir FAILED! Files are only reported.\n");
  }
  RememberOwnDirectories();

  ReportBeginSection("ScanedMalwareFile");
  ConsolePrintA("[File Scan]\n");
  for (const WString &path : ScanPaths) {
    // An empty path names no directory; joined with "/*" it would name the
    // root of the drive.
    if (path.empty())
      continue;
    if (WithinOwnDirectory(path)) {
      ConsolePrintA("[*]Skip drel itself...\n");
      continue;
    }
    std::vector<DirectoryIdentity> openAbove;
    ScanDirectory(path, openAbove);
  }
  // The section's map stays open; the run driver's closing event ends it.
  ReportEndSectionEntries();
  ConsolePrintA("Scan finished\n");
  return true;
}
