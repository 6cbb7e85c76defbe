// The file scan: sets up the backup directory, walks each configured tree
// depth first in the order its listings give, and detects files by path or by
// content.
#include "scan/file_scan.h"

#include "action/actions.h"
#include "console/console.h"
#include "app/output.h"
#include "config/config.h"
#include "config/exclusions.h"
#include "record/record.h"
#include "report/report.h"
#include "rules/rules.h"
#include "scan/progress.h"
#include "action/quarantine.h"
#include "scan/run_time.h"
#include "scan/scan_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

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
  bool operator<(const DirectoryIdentity &other) const {
    if (volume != other.volume)
      return volume < other.volume;
    if (indexHigh != other.indexHigh)
      return indexHigh < other.indexHigh;
    return indexLow < other.indexLow;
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

// The identity of an open directory and, when asked for, where it really
// lies.
static bool IdentityOfHandle(HANDLE handle, DirectoryIdentity *identity,
                             WString *finalPath = nullptr) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information))
    return false;
  if (finalPath != nullptr && !FinalPathOf(handle, finalPath))
    finalPath->clear();
  identity->volume = information.dwVolumeSerialNumber;
  identity->indexHigh = information.nFileIndexHigh;
  identity->indexLow = information.nFileIndexLow;
  return true;
}

// The identity of a directory and, when asked for, where it really lies.
static bool IdentityOf(const WString &directory, DirectoryIdentity *identity,
                       WString *finalPath = nullptr) {
  HANDLE handle =
      CreateFileW(directory.c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  bool known = IdentityOfHandle(handle, identity, finalPath);
  CloseHandle(handle);
  return known;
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
  return TreeRoot.empty() || PathIsPrefixW(TreeRoot.c_str(), finalPath.c_str());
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

// A folder held open for as long as the walk, or a job of it, may open or
// delete an entry beneath it: every entry is reached through the folder
// that was listed, never through its path again.
struct HeldFolder;
// Folders held open, by the walk and by the jobs still out; a job's may be
// released on a worker.
static std::atomic<size_t> HeldFolders{0};
struct HeldFolder {
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit HeldFolder(HANDLE held) : handle(held) { HeldFolders++; }
  HeldFolder(const HeldFolder &) = delete;
  HeldFolder &operator=(const HeldFolder &) = delete;
  ~HeldFolder() {
    if (handle != INVALID_HANDLE_VALUE)
      CloseHandle(handle);
    HeldFolders--;
  }
};
typedef std::shared_ptr<HeldFolder> FolderRef;

// Opens a file to scan it by its path, links followed. Only a file on disk
// is kept open: a name that opens a device or a pipe instead (a DOS device
// name, a FIFO) is not a file to scan, copy or delete.
static HANDLE OpenForScan(const WString &path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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
    ConsolePrintW(TEXT("[*]Skip link out of the scan path: %s\n"),
                  path.c_str());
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

// A file above MaxFileSize. With the key set, a line after the skip names
// the file's size and the limit, and the record has both; without it the
// skip reads as it always has.
static void ReportTooLarge(const WString &path, unsigned long long size) {
  ConsolePrintW(TEXT("[!]Skip file, larger than the size limit:%s\n"),
                path.c_str());
  if (!isMaxFileSizeSet) {
    RecordSkip("file", path, "larger than the size limit");
    return;
  }
  ConsolePrintA("[*]Its size is %llu bytes, MaxFileSize is %llu bytes\n", size,
                MaxFileSize);
  RecordSizeSkip(path, size, MaxFileSize);
}

// The form in which the configured path being walked is matched against
// ExcludePaths, and its length as configured: a child's form is this
// followed by the rest of the child's path.
static WString ExclusionRoot;
static size_t ConfiguredRootLength = 0;

static bool IsExcluded(const WString &child) {
  if (!HasExcludePaths())
    return false;
  WString rest = child.substr(ConfiguredRootLength);
  std::replace(rest.begin(), rest.end(), WCHAR('/'), WCHAR('\\'));
  // Below a root such as "C:\" the walk's own "/" would double the "\".
  if (!ExclusionRoot.empty() && ExclusionRoot.back() == '\\' && !rest.empty() &&
      rest[0] == '\\')
    rest.erase(0, 1);
  return IsExcludedPath(ExclusionRoot + PathCompareForm(rest));
}

static void CountScannedFile(unsigned long long size) {
  RunCounts.files++;
  RunCounts.bytes += size;
}

struct FileJob {
  WString path;
  WString name;
  FolderRef folder;    // the listed folder that holds the name
  bool linked = false; // a link in the tree, already opened at its target
  bool special = false;
  unsigned long long size = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  bool opened = false; // and scanned; the handle is closed when nothing matched
  bool late = false;   // not started: the run's time had passed
  bool timedOut = false; // the scan gave up after ScanTimeout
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

// What libyara held of a scan's matches is freed at the scan's end, but the
// allocator keeps the pages among blocks still in use, in each worker's own
// arena: every worker would go on holding as much as its heaviest scan
// needed, a large file or a small one with many matches, and with several
// workers their sum tops what the scans hold at any one time. They go back
// to the system after a scan of a large file, and after any scan long
// enough that the walk over the free blocks costs at most a twentieth of
// it (the walk's last cost on this worker, measured). With one thread there
// is one arena, which the next scan reuses: only large files are trimmed.
static thread_local double LastTrimSeconds = 0.001;
const double ScanPerTrim = 20;

static void ReturnMemoryAfterScan(bool large, double scanSeconds) {
  if (!large &&
      (ScanThreads <= 1 || scanSeconds < ScanPerTrim * LastTrimSeconds))
    return;
  auto start = std::chrono::steady_clock::now();
  ReturnFreedMemory();
  LastTrimSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
}

// Reads a whole file of at most ReadScanLimit bytes from its start into the
// buffer, which keeps its size for the next file; *length receives the
// file's. False when it is larger or cannot be read; it is then scanned as
// libyara maps it, which reads it from its start as well.
static bool ReadSmallFile(HANDLE file, std::vector<char> *bytes,
                          size_t *length) {
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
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
  if (!job.linked)
    job.file = CreateFileInFolder(job.folder->handle, job.name.c_str(),
                                  GENERIC_READ, 0);
  if (job.file == INVALID_HANDLE_VALUE) {
    job.openError = GetLastError();
    return false;
  }
  job.opened = true;
  if (job.special || scanner == nullptr)
    return true;
  PrepareFileScanner(scanner, job);
  size_t length = 0;
  int result;
  auto scanStart = std::chrono::steady_clock::now();
  if (job.size <= ReadScanLimit &&
      ReadSmallFile(job.file, &ReadBuffer, &length))
    result = yr_scanner_scan_mem(
        scanner, reinterpret_cast<const uint8_t *>(ReadBuffer.data()), length);
  else
    result = yr_scanner_scan_fd(scanner, HandleToFileDescriptor(job.file));
  ReturnMemoryAfterScan(job.size > ReadScanLimit,
                        std::chrono::duration<double>(
                            std::chrono::steady_clock::now() - scanStart)
                            .count());
  // A scan that gave up has judged nothing: what it matched so far is not
  // a detection, and nothing is removed on it.
  if (result == ERROR_SCAN_TIMEOUT) {
    job.timedOut = true;
    job.matches.clear();
  }
  if (!job.matches.empty())
    return true;
  CloseHandle(job.file);
  job.file = INVALID_HANDLE_VALUE;
  return false;
}

// The files this run has removed, by identity. A tree met twice (scan paths
// that overlap, a link to a folder inside the tree) lists them again, and
// workers open them ahead of the replay that removes them: met again, a
// removed file is passed over as if it were no longer listed, which is what
// one thread sees.
static std::set<DirectoryIdentity> RemovedFiles;

static bool FileIdentityOf(HANDLE file, DirectoryIdentity *identity,
                           DWORD *links) {
  BY_HANDLE_FILE_INFORMATION information;
  if (file == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandle(file, &information))
    return false;
  *links = information.nNumberOfLinks;
  identity->volume = information.dwVolumeSerialNumber;
  identity->indexHigh = information.nFileIndexHigh;
  identity->indexLow = information.nFileIndexLow;
  return true;
}

// On the run's thread, in walk order: what a scan of the file shows and
// records, then the quarantine.
static void ReportFile(FileJob &job) {
  if (job.late && RunTimeIsUp(job.path))
    return;
  DirectoryIdentity identity;
  DWORD links = 0;
  bool known = FileIdentityOf(job.file, &identity, &links);
  if (known && RemovedFiles.count(identity) > 0) {
    CloseHandle(job.file);
    job.file = INVALID_HANDLE_VALUE;
    return;
  }
  if (job.special) {
    ConsolePrintW(TEXT("[+]FOUND SPECIAL MALWARE FILE: %s\n"),
                  job.path.c_str());
    ReportTextEntry("SpecialFileLocation", job.path.c_str());
    RecordFileDetection(job.path, true, job.file);
  } else {
    if (!job.opened) {
      ReportSkippedFile(job.path, "cannot be opened", job.openError);
      return;
    }
    if (job.timedOut) {
      ConsolePrintW(TEXT("[!]Skip file, its scan took longer than ScanTimeout "
                         "(%u s):%s\n"),
                    ScanTimeout, job.path.c_str());
      RecordSkip("file", job.path, "timeout");
      return;
    }
    MatchFlag = false;
    ReplayRuleMatches(job.matches);
    RecordExcludedMatches("file", job.path);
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
  // A file with other names is still there under them, and is met there as
  // it is.
  if (ActionWanted(ActionKind::File) && MayRemove() &&
      QuarantineFile(job.path, job.folder->handle, job.name, job.file,
                     job.openError) &&
      known && links == 1)
    RemovedFiles.insert(identity);
  if (job.file != INVALID_HANDLE_VALUE)
    CloseHandle(job.file);
}

static void ScanDirectory(const WString &directory, const FolderRef &folder,
                          std::vector<DirectoryIdentity> &openAbove);
static void ScanEntry(const WString &directory, const FolderRef &folder,
                      const WIN32_FIND_DATAW &entry,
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
// of the folder it lies in had shown it, opened beneath that folder held.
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
  WString directory =
      cut == WString::npos ? WString(TEXT(".")) : path.substr(0, cut);
  if (cut == 0)
    directory = path.substr(0, 1);
  HANDLE opened = OpenFolderToWalk(directory.c_str());
  if (opened == INVALID_HANDLE_VALUE) {
    ReportFolderNotListed(directory, GetLastError());
    return;
  }
  FolderRef folder = std::make_shared<HeldFolder>(opened);
  // The file's own tree is the folder it lies in.
  DirectoryIdentity identity;
  if (!IdentityOfHandle(folder->handle, &identity, &TreeRoot))
    TreeRoot.clear();
  // Shown and recorded as configured, like the trees' own paths.
  ScanEntry(directory, folder, entry, openAbove, &path);
}

// Whether the path, as written, lies in the working directory.
static bool TextuallyWithinWorkingDirectory(const WString &directory) {
  WString normalised = directory;
  std::replace(normalised.begin(), normalised.end(), WCHAR('/'), WCHAR('\\'));
  return PathIsPrefixW(WorkingDirectoryCopy.c_str(), normalised.c_str()) !=
         FALSE;
}

// How many folders the walk itself holds: the ones whose listings are open.
static size_t WalkDepth = 0;

// Opens a folder met in a listing beneath the listed folder. A link there is
// followed by its path, and ScanDirectory then judges where the folder it
// reached lies; what lies beneath is reached through that handle alone.
static FolderRef OpenSubfolder(const FolderRef &parent, const WString &name,
                               const WString &path) {
  HANDLE handle = CreateFileInFolder(parent->handle, name.c_str(), 0,
                                     FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE &&
      GetLastError() == ERROR_STOPPED_ON_SYMLINK)
    handle = OpenFolderToWalk(path.c_str());
  if (handle == INVALID_HANDLE_VALUE)
    return nullptr;
  return std::make_shared<HeldFolder>(handle);
}

// One entry of a listing: a directory to descend into, or a file to judge.
static void ScanEntry(const WString &directory, const FolderRef &folder,
                      const WIN32_FIND_DATAW &entry,
                      std::vector<DirectoryIdentity> &openAbove,
                      const WString *exactPath) {
  if (IsDotEntry(entry.cFileName) || HoldsSeparator(entry.cFileName))
    return;
  WString child = exactPath != nullptr
                      ? *exactPath
                      : directory + TEXT("/") + entry.cFileName;
  if (child.size() > PathLimit || RunTimeIsUp(child))
    return;
  bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // An excluded folder is not entered, an excluded file not opened; a
  // SpecialFiles fragment inside either is never looked for.
  if (IsExcluded(child)) {
    SubmitScanJob(FilePool, nullptr, [child, isFolder] {
      ConsolePrintW(isFolder
                        ? TEXT("[!]Skip folder, excluded by ExcludePaths:%s\n")
                        : TEXT("[!]Skip file, excluded by ExcludePaths:%s\n"),
                    child.c_str());
      RecordSkip(isFolder ? "folder" : "file", child, "excluded");
    });
    return;
  }
  if (isFolder) {
    SubmitScanJob(FilePool, nullptr, [child] {
      ConsolePrintW(TEXT("\r[*]Scan %-150s"), child.c_str());
    });
    // The folders of jobs still out stay open until their turn; beyond the
    // walk's own, no more of them than the window holds files.
    const size_t allowance = WalkDepth + HoldingJobsLimit(ScanThreads);
    TakeBackScanJobsWhile(FilePool,
                          [allowance] { return HeldFolders > allowance; });
    FolderRef subfolder = OpenSubfolder(folder, entry.cFileName, child);
    if (subfolder != nullptr)
      ScanDirectory(child, subfolder, openAbove);
    return;
  }
  // The size the listing gives; an over-large file costs no open.
  if (SizeOf(entry) > MaxFileSize) {
    unsigned long long size = SizeOf(entry);
    SubmitScanJob(FilePool, nullptr,
                  [child, size] { ReportTooLarge(child, size); });
    return;
  }

  // A link to a file elsewhere is neither scanned nor quarantined: what it
  // leads to is not in the tree that was given. One inside the tree is
  // scanned through the very handle whose place was checked.
  HANDLE target = INVALID_HANDLE_VALUE;
  if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    target = OpenForScan(child);
    WString finalPath;
    bool inside = target != INVALID_HANDLE_VALUE &&
                  FinalPathOf(target, &finalPath) && InsideTree(finalPath);
    if (!inside && target != INVALID_HANDLE_VALUE) {
      CloseHandle(target);
      PrintLinkOutOfTree(child);
      return;
    }
  }

  auto job = std::make_shared<FileJob>();
  job->path = child;
  job->name = entry.cFileName;
  job->folder = folder;
  if (target != INVALID_HANDLE_VALUE) {
    job->file = target;
    job->linked = true;
  }
  job->special = IsSpecialFile(child);
  job->size = SizeOf(entry);
  // A large file is started ahead of the small ones listed before it: its
  // scan may take as long as all of theirs together. Those are read whole,
  // and their scans take time about in proportion to their sizes; they keep
  // the walk's order.
  unsigned long long weight =
      job->size > ReadScanLimit && !job->special ? job->size : 0;
  SubmitScanJob(
      FilePool,
      [job](YR_SCANNER *scanner) { return ExamineFile(*job, scanner); },
      [job] { ReportFile(*job); }, weight);
}

// Walks one directory and everything below it. openAbove holds the
// directories whose listings are open higher up this walk: meeting one of
// them again means a cycle of links, which is not entered.
static void ScanDirectory(const WString &directory, const FolderRef &folder,
                          std::vector<DirectoryIdentity> &openAbove) {
  WString pattern = directory + TEXT("/*");
  if (pattern.size() > PathLimit)
    return;
  if (TextuallyWithinWorkingDirectory(directory)) {
    PrintInTurn("[*]Skip drel itself...\n");
    return;
  }
  DirectoryIdentity identity;
  WString finalPath;
  bool known = IdentityOfHandle(folder->handle, &identity, &finalPath);
  if (known && Contains(OwnDirectories, identity)) {
    PrintInTurn("[*]Skip drel itself...\n");
    return;
  }
  // A folder that leads out of the tree (a link or junction to elsewhere) is
  // not entered: whoever can write into a scanned folder could point the
  // scan's deletions anywhere. The folder judged is the one held, and
  // everything beneath it is reached through it.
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

  // The listing only names the entries: each is opened beneath the folder
  // held, so a listing of anything put in its place meanwhile reaches
  // nothing outside it.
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
  WalkDepth++;
  RunCounts.folders++;
  SetProgressPlace(directory);
  if (known)
    openAbove.push_back(identity);
  do {
    ScanEntry(directory, folder, entry, openAbove);
  } while (FindNextFileW(listing, &entry));
  if (known)
    openAbove.pop_back();
  WalkDepth--;
  FindClose(listing);
}

// Reads the working directory and makes BackupDirectory, the output
// folder's. Returns 0 or the error code of the failure.
static DWORD MakeBackupDirectory() {
  std::vector<WCHAR> buffer(PathLimit + 1);
  DWORD length =
      GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0)
    return GetLastError();
  if (length >= buffer.size())
    return ERROR_FILENAME_EXCED_RANGE;
  WorkingDirectoryCopy.assign(buffer.data(), length);
  if (BackupDirectory.empty())
    return ERROR_PATH_NOT_FOUND;
  if (BackupDirectory.size() > PathLimit)
    return ERROR_FILENAME_EXCED_RANGE;
  // The copies are malware: nobody but the owner is to reach them, and a
  // folder that others could reach into is none of the program's. A file in
  // its place lets no copy be made, and each says so in its turn.
  DWORD error = MakeOwnFolder(BackupDirectory.c_str(), TRUE);
  return error == ERROR_DIRECTORY ? ERROR_SUCCESS : error;
}

bool ScanFiles() {
  DWORD error = MakeBackupDirectory();
  // Without a backup folder nothing found could be quarantined safely; a run
  // that removes nothing needs none.
  if (error != ERROR_SUCCESS &&
      (ActionWanted(ActionKind::File) || WorkingDirectoryCopy.empty())) {
    PrintErrorCode(error);
    ConsolePrintA("[!]Create Backup Dir FAILED! Skip File Scan.\n");
    return false;
  }
  if (error != ERROR_SUCCESS) {
    PrintErrorCode(error);
    ConsolePrintA("[!]Create Backup Dir FAILED! Files are only reported.\n");
  }
  RememberOwnDirectories();
  RemovedFiles.clear();

  ReportBeginSection("ScanedMalwareFile");
  ConsolePrintA("[File Scan]\n");
  FilePool = StartScanPool(FileRules.rules, ScanThreads);
  StartProgress(ProgressPhase::Files);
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
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      std::vector<DirectoryIdentity> openAbove;
      ScanSingleFile(path, openAbove);
      TreeRoot.clear();
      continue;
    }
    // A configured path that is itself a link counts as the tree it leads to.
    HANDLE opened = OpenFolderToWalk(path.c_str());
    if (opened == INVALID_HANDLE_VALUE) {
      if (TextuallyWithinWorkingDirectory(path))
        PrintInTurn("[*]Skip drel itself...\n");
      continue;
    }
    FolderRef root = std::make_shared<HeldFolder>(opened);
    DirectoryIdentity identity;
    if (!IdentityOfHandle(root->handle, &identity, &TreeRoot))
      TreeRoot.clear();
    if (HasExcludePaths()) {
      ExclusionRoot = ExclusionForm(path, WorkingDirectoryCopy);
      ConfiguredRootLength = path.size();
    }
    std::vector<DirectoryIdentity> openAbove;
    ScanDirectory(path, root, openAbove);
    TreeRoot.clear();
  }
  FinishScanPool(FilePool);
  FilePool = nullptr;
  StopProgress();
  // The section's map stays open; the run driver's closing event ends it.
  ReportEndSectionEntries();
  ConsolePrintA("Scan finished\n");
  return true;
}
