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
#include "scan/run_time.h"
#include "scan/scan_pool.h"

#include <algorithm>
#include <memory>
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

// Where an open file or directory really lies, every link on the way
// resolved. False when that cannot be told.
static bool FinalPathOf(HANDLE handle, WString *finalPath) {
  std::vector<WCHAR> buffer(PathLimit + 1);
  DWORD length = GetFinalPathNameByHandleW(
      handle, buffer.data(), static_cast<DWORD>(buffer.size()),
      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= buffer.size())
    return false;
  finalPath->assign(buffer.data(), length);
  return true;
}

// The identity of a directory and, when asked for, where it really lies.
static bool IdentityOf(const WString &directory, DirectoryIdentity *identity,
                       WString *finalPath = nullptr) {
  HANDLE handle = CreateFileW(
      directory.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION information;
  bool known = GetFileInformationByHandle(handle, &information) != FALSE;
  if (known && finalPath != nullptr && !FinalPathOf(handle, finalPath))
    finalPath->clear();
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

// The working directory, its backup folder and its rules folder, by
// identity, and nothing else: a link to any of them leads into the tool's own
// files, while any other folder or link inside the working directory (a "C:"
// link to a mounted volume, say) is a tree like any other.
static void RememberOwnDirectories() {
  OwnDirectories.clear();
  RememberOwnDirectory(WorkingDirectoryCopy);
  RememberOwnDirectory(OutputDirectory);
  RememberOwnDirectory(BackupDirectory);
  RememberOwnDirectory(WorkingDirectoryCopy + TEXT("\\rules"));
}

// A path with "." and ".." components taken out as Win32 does, by the text
// alone: "..\IR\..\Share" names "..\Share", whatever IR is.
static WString Collapsed(const WString &path) {
  std::vector<WString> parts;
  WString head; // a leading separator (two for a network path)
  bool network = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
                 (path[1] == '\\' || path[1] == '/');
  if (network)
    head = TEXT("\\\\");
  size_t start = network ? 2 : 0;
  for (size_t end = start; end <= path.size(); end++) {
    if (end < path.size() && path[end] != '\\' && path[end] != '/')
      continue;
    WString part = path.substr(start, end - start);
    start = end + 1;
    if (end == 0 && !network) {
      head = TEXT("\\");
      continue;
    }
    if (part.empty() || part == TEXT("."))
      continue;
    if (part == TEXT("..") && !parts.empty() && parts.back() != TEXT("..")) {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  WString out = head;
  for (size_t i = 0; i < parts.size(); i++)
    out += (i ? TEXT("\\") : TEXT("")) + parts[i];
  return out;
}

// Whether a configured path lies at or below one of the tool's own
// directories, however it is written: each folder on the way is compared by
// identity ("..\IR\rules", another drive letter for the same folder).
static bool WithinOwnDirectory(const WString &configured) {
  WString path = Collapsed(configured);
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

// Where the configured path being walked really lies (its links resolved):
// the tree that the walk stays inside. Empty when that cannot be told.
static WString TreeRoot;

// Whether a final path lies at or inside the tree being walked.
static bool InsideTree(const WString &finalPath) {
  return TreeRoot.empty() ||
         PathIsPrefixW(TreeRoot.c_str(), finalPath.c_str());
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

// The workers that open and scan the files the walk lists ahead of its
// output; alive for one ScanFiles.
static ScanPool *FilePool = nullptr;

// Prints a line of the walk's own in its turn, after everything the walk
// met before it.
static void PrintInTurn(const char *line) {
  SubmitScanJob(FilePool, nullptr, [line] { ConsolePrintA("%s", line); });
}

static void PrintLinkOutOfTree(const WString &path) {
  SubmitScanJob(FilePool, nullptr, [path] {
    ConsolePrintW(TEXT("[*]Skip link out of the scan path: %s\n"), path.c_str());
    RecordSkip("link", path, "a link out of the scan path");
  });
}

// One file of the walk: examined ahead on a worker, then reported, and
// perhaps quarantined, in walk order on the run's thread. The handle the
// file was examined on stays open until the quarantine is done with it.
// A file passed over: said on the console and in the run's record.
static void ReportSkippedFile(const WString &path, const char *reason,
                              DWORD error) {
  std::string narrow = reason;
  WString wide(narrow.begin(), narrow.end());
  ConsolePrintW(TEXT("[!]Skip file, %s:%s\n"), wide.c_str(), path.c_str());
  RecordSkip("file", path, reason, error);
}

static unsigned long long SizeOf(const WIN32_FIND_DATAW &entry) {
  return (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) |
         entry.nFileSizeLow;
}

static void CountScannedFile(unsigned long long size) {
  RunCounts.files++;
  RunCounts.bytes += size;
}

struct FileJob {
  WString path;
  WString name;
  bool special = false;
  unsigned long long size = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool opened = false; // and scanned; the handle is closed when nothing matched
  bool late = false;   // not started: the run's time had passed
  DWORD openError = ERROR_SUCCESS;
  CollectedMatches matches;
};

// Files up to this size are read into memory to be scanned; larger ones are
// mapped by libyara. Reading costs a copy, but mapping costs a change of the
// address space, which every other thread of the run pays for as well (its
// address translations are flushed): for the many small files of a tree,
// reading is the cheaper of the two.
static const DWORD ReadScanLimit = 1u << 20;

// Each thread's buffer for the files it reads, kept from file to file.
static thread_local std::vector<char> ReadBuffer;

// Reads a whole file of at most ReadScanLimit bytes from its start into the
// buffer, which keeps its size for the next file; *length receives the
// file's. False when it is larger or cannot be read; it is then scanned as
// libyara maps it, which reads it from its start as well.
static bool ReadSmallFile(HANDLE file, std::vector<char> *bytes,
                          size_t *length) {
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
      GetLastError() != ERROR_SUCCESS)
    return false;
  size_t used = 0;
  for (;;) {
    // One byte beyond the limit tells a larger file from one of the limit.
    if (used > ReadScanLimit)
      return false;
    if (bytes->size() == used)
      bytes->resize(std::min<size_t>(std::max<size_t>(used * 2, 64 * 1024),
                                     ReadScanLimit + 1));
    DWORD got = 0;
    if (!ReadFile(file, bytes->data() + used,
                  static_cast<DWORD>(bytes->size() - used), &got, nullptr))
      return false;
    if (got == 0)
      break;
    used += got;
  }
  *length = used;
  return true;
}

// Everything that is set on a scanner for one file, right before its scan.
static void PrepareFileScanner(YR_SCANNER *scanner, FileJob &job) {
  yr_scanner_set_callback(scanner, CollectingMatchCallback, &job.matches);
  SetFileVariables(scanner, job.path, job.file);
}

// On a worker: opens the file and, unless its path already decided, has
// the file rules scan it. The handle stays open only for a file that may be
// quarantined; returns whether it does.
static bool ExamineFile(FileJob &job, YR_SCANNER *scanner) {
  if (RunTimePassed()) {
    job.late = true;
    return false;
  }
  job.file = OpenForScan(job.path);
  if (job.file == INVALID_HANDLE_VALUE) {
    job.openError = GetLastError();
    return false;
  }
  job.opened = true;
  if (job.special || scanner == nullptr)
    return true;
  PrepareFileScanner(scanner, job);
  size_t length = 0;
  if (job.size <= ReadScanLimit && ReadSmallFile(job.file, &ReadBuffer, &length))
    yr_scanner_scan_mem(scanner,
                        reinterpret_cast<const uint8_t *>(ReadBuffer.data()),
                        length);
  else
    yr_scanner_scan_fd(scanner, HandleToFileDescriptor(job.file));
  if (!job.matches.empty())
    return true;
  CloseHandle(job.file);
  job.file = INVALID_HANDLE_VALUE;
  return false;
}

// On the run's thread, in walk order: what a scan of the file shows and
// records, then the quarantine.
static void ReportFile(FileJob &job) {
  if (job.late && RunTimeIsUp(job.path))
    return;
  if (job.special) {
    ConsolePrintW(TEXT("[+]FOUND SPECIAL MALWARE FILE: %s\n"), job.path.c_str());
    ReportTextEntry("SpecialFileLocation", job.path.c_str());
    RecordFileDetection(job.path, true, job.file);
  } else {
    if (!job.opened) {
      ReportSkippedFile(job.path, "cannot be opened", job.openError);
      return;
    }
    MatchFlag = false;
    ReplayRuleMatches(job.matches);
    CountScannedFile(job.size);
    if (!MatchFlag) {
      if (job.file != INVALID_HANDLE_VALUE)
        CloseHandle(job.file);
      return;
    }
    ReportTextEntry("MalwareFileLocation", job.path.c_str());
    RecordFileDetection(job.path, false, job.file);
  }
  ConsolePrintW(TEXT("\n\r[+]Found %-150s\n"), job.path.c_str());
  if (isDeleteFile && MayRemove())
    QuarantineFile(job.path, job.name, job.file, job.openError);
  if (job.file != INVALID_HANDLE_VALUE)
    CloseHandle(job.file);
}

static void ScanDirectory(const WString &directory,
                          std::vector<DirectoryIdentity> &openAbove);
static void ScanEntry(const WString &directory, const WIN32_FIND_DATAW &entry,
                      std::vector<DirectoryIdentity> &openAbove,
                      const WString *exactPath = nullptr);

// A folder whose entries could not be read: what lies below it was not
// scanned, which the run says, in its turn, and counts against its
// completeness.
static void ReportFolderNotListed(const WString &directory, DWORD error) {
  SubmitScanJob(FilePool, nullptr, [directory, error] {
    PrintErrorCode(error);
    ConsolePrintW(TEXT("[!]Skip folder, it cannot be listed:%s\n"),
                  directory.c_str());
    RecordNotScanned("folder", directory, "the folder cannot be listed", error);
  });
}

// A configured path that names a file: that file is scanned as if a listing
// had shown it, below the folder it lies in.
static void ScanSingleFile(const WString &path,
                           std::vector<DirectoryIdentity> &openAbove) {
  WIN32_FIND_DATAW entry;
  HANDLE found = FindFirstFileW(path.c_str(), &entry);
  if (found == INVALID_HANDLE_VALUE) {
    ReportFolderNotListed(path, GetLastError());
    return;
  }
  FindClose(found);
  size_t cut = path.find_last_of(TEXT("\\/"));
  WString folder = cut == WString::npos ? WString(TEXT(".")) : path.substr(0, cut);
  if (cut == 0)
    folder = path.substr(0, 1);
  // Shown and recorded as configured, like the trees' own paths.
  ScanEntry(folder, entry, openAbove, &path);
}

// One entry of a listing: a directory to descend into, or a file to judge.
static void ScanEntry(const WString &directory, const WIN32_FIND_DATAW &entry,
                      std::vector<DirectoryIdentity> &openAbove,
                      const WString *exactPath) {
  if (IsDotEntry(entry.cFileName) || HoldsSeparator(entry.cFileName))
    return;
  WString child = exactPath != nullptr ? *exactPath
                                       : directory + TEXT("/") + entry.cFileName;
  if (child.size() > PathLimit || RunTimeIsUp(child))
    return;
  if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    SubmitScanJob(FilePool, nullptr, [child] {
      ConsolePrintW(TEXT("\r[*]Scan %-150s"), child.c_str());
    });
    ScanDirectory(child, openAbove);
    return;
  }
  // The size the listing gives; an over-large file costs no open.
  if (entry.nFileSizeHigh != 0 || entry.nFileSizeLow > FileSizeLimit) {
    SubmitScanJob(FilePool, nullptr, [child] {
      ReportSkippedFile(child, "larger than the size limit", ERROR_SUCCESS);
    });
    return;
  }

  // A link to a file elsewhere is neither scanned nor quarantined: what it
  // leads to is not in the tree that was given.
  if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    HANDLE target = OpenForScan(child);
    WString finalPath;
    bool inside = target != INVALID_HANDLE_VALUE &&
                  FinalPathOf(target, &finalPath) && InsideTree(finalPath);
    if (target != INVALID_HANDLE_VALUE)
      CloseHandle(target);
    if (!inside && target != INVALID_HANDLE_VALUE) {
      PrintLinkOutOfTree(child);
      return;
    }
  }

  auto job = std::make_shared<FileJob>();
  job->path = child;
  job->name = entry.cFileName;
  job->special = IsSpecialFile(child);
  job->size = SizeOf(entry);
  SubmitScanJob(
      FilePool, [job](YR_SCANNER *scanner) { return ExamineFile(*job, scanner); },
      [job] { ReportFile(*job); });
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
    PrintInTurn("[*]Skip drel itself...\n");
    return;
  }
  DirectoryIdentity identity;
  WString finalPath;
  bool known = IdentityOf(directory, &identity, &finalPath);
  if (known && Contains(OwnDirectories, identity)) {
    PrintInTurn("[*]Skip drel itself...\n");
    return;
  }
  // A folder that leads out of the tree (a link or junction to elsewhere, or
  // one put in place of a folder meanwhile) is not entered: whoever can write
  // into a scanned folder could point the scan's deletions anywhere.
  if (known && !finalPath.empty() && !InsideTree(finalPath)) {
    PrintLinkOutOfTree(directory);
    return;
  }
  if (known && Contains(openAbove, identity)) {
    SubmitScanJob(FilePool, nullptr, [directory] {
      ConsolePrintW(TEXT("[!]Skip folder, a link back into the walk:%s\n"),
                    directory.c_str());
      RecordSkip("folder", directory, "a link back into the walk");
    });
    return;
  }

  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileW(pattern.c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A folder with no entry at all (a drive's empty root) lists nothing
    // and hides nothing.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES)
      ReportFolderNotListed(directory, error);
    return;
  }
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
  // The copies are malware: nobody but the owner is to reach them.
  if (!KeepFolderToOwner(BackupDirectory.c_str()))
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
  FilePool = StartScanPool(FileRules.rules, ScanThreads);
  for (const WString &path : ScanPaths) {
    // An empty path names no directory; joined with "/*" it would name the
    // root of the drive.
    if (path.empty())
      continue;
    if (RunTimeIsUp(path))
      break;
    if (WithinOwnDirectory(path)) {
      PrintInTurn("[*]Skip drel itself...\n");
      continue;
    }
    // A path that names nothing walks nothing: said, so that a mistyped or
    // mis-indented path does not pass for a clean tree.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      SubmitScanJob(FilePool, nullptr, [path, error] {
        PrintErrorCode(error);
        ConsolePrintW(TEXT("[!]Skip scan path, it cannot be found:%s\n"),
                      path.c_str());
        RecordNotScanned("scanPath", path, "the scan path cannot be found",
                         error);
      });
      continue;
    }
    // A configured path that is itself a link counts as the tree it leads to.
    DirectoryIdentity root;
    if (!IdentityOf(path, &root, &TreeRoot))
      TreeRoot.clear();
    std::vector<DirectoryIdentity> openAbove;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      ScanDirectory(path, openAbove);
    else {
      // The file's own tree is the folder it lies in.
      size_t cut = TreeRoot.find_last_of(TEXT("\\/"));
      if (cut != WString::npos && cut > 0)
        TreeRoot.resize(cut);
      ScanSingleFile(path, openAbove);
    }
    TreeRoot.clear();
  }
  FinishScanPool(FilePool);
  FilePool = nullptr;
  // The section's map stays open; the run driver's closing event ends it.
  ReportEndSectionEntries();
  ConsolePrintA("Scan finished\n");
  return true;
}
