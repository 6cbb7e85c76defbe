// Removing exactly the file that was examined: deletion through a handle,
// reading a file from its start, and the constants they need. Included by
// posix.h.
//
// A handle opened with DELETE access holds the name itself (the last
// component is never followed, as with FILE_FLAG_OPEN_REPARSE_POINT) and the
// folder it lies in. Setting its disposition removes that name at once, not
// at the last close, and only while the name still names the file the handle
// was opened on; a read-only file is refused as DeleteFileW refuses it.
#pragma once

#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

typedef unsigned char BOOLEAN;
typedef LONG *PLONG;

typedef enum _FILE_INFO_BY_HANDLE_CLASS {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
  FileNameInfo = 2,
  FileRenameInfo = 3,
  FileDispositionInfo = 4,
} FILE_INFO_BY_HANDLE_CLASS;

typedef struct _FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFO, *PFILE_DISPOSITION_INFO;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  long long QuadPart;
} LARGE_INTEGER;

// Times in 100-nanosecond intervals since 1601. ChangeTime is the last
// change of the file's content or of its metadata (st_ctime), which no
// caller can set back.
typedef struct _FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
} FILE_BASIC_INFO, *PFILE_BASIC_INFO;

// A second handle on the file of a file handle, for reading. POSIX has no
// share modes: the share mode asked for keeps no one out, and the two
// handles share one position.
HANDLE ReOpenFile(HANDLE file, DWORD desiredAccess, DWORD shareMode,
                  DWORD flagsAndAttributes);

// Only FileBasicInfo, on a file handle.
BOOL GetFileInformationByHandleEx(HANDLE file,
                                  FILE_INFO_BY_HANDLE_CLASS informationClass,
                                  LPVOID information, DWORD bufferSize);

// Only FileDispositionInfo, on a handle opened with DELETE access
// (ERROR_ACCESS_DENIED otherwise). ERROR_FILE_NOT_FOUND when the name no
// longer names the handle's file; ERROR_ACCESS_DENIED for a read-only file
// or a folder. DeleteFile FALSE succeeds and removes nothing.
BOOL SetFileInformationByHandle(HANDLE file,
                                FILE_INFO_BY_HANDLE_CLASS informationClass,
                                LPVOID information, DWORD bufferSize);
