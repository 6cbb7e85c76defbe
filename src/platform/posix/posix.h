// The part of Win32 that drel uses, supplied on POSIX.
//
// Types and constants carry their Win32 names and values. Handles are small
// objects of this layer; every failing call sets the thread's last error to the
// code Windows would give in the same situation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Basic types -----------------------------------------------------------

typedef char16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef char CHAR;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int16_t SHORT;
typedef int64_t LONGLONG;
typedef void *HANDLE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef DWORD *PDWORD;
typedef LONG *PLONG;
typedef BOOL *LPBOOL;
typedef HANDLE *PHANDLE;
typedef void *HLOCAL;
typedef int errno_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef WINAPI
#define WINAPI
#endif

// Wide literals: UTF-16 on both builds.
#define TEXT(quote) u"" quote

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// ---- Errors ------------------------------------------------------------------

#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#endif
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_PARTIAL_COPY 299L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_IO_DEVICE 1117L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_MR_MID_NOT_FOUND 317L

DWORD GetLastError();
void SetLastError(DWORD code);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

// Gives the English text of a system error code, as Windows words it
// (ending in "\r\n"). Only FORMAT_MESSAGE_FROM_SYSTEM is supported; with
// FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really an LPWSTR* that receives
// memory to release with LocalFree. Returns the length without terminator, or
// 0 (ERROR_MR_MID_NOT_FOUND for an unknown code, ERROR_INSUFFICIENT_BUFFER).
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId,
                     DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list *arguments);
HLOCAL LocalFree(HLOCAL memory);

// ---- Code pages ---------------------------------------------------------------
// CP_ACP, CP_OEMCP and CP_UTF8 are all UTF-8 here. A byte that is not part of
// valid UTF-8 becomes the lone surrogate U+DC80..U+DCFF and turns back into the
// same byte, so a name read from disk round-trips exactly.

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                        int multiByteCount, LPWSTR wide, int wideCount);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide,
                        int wideCount, LPSTR multiByte, int multiByteCount,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);

// ---- Files ----------------------------------------------------------------------
// Paths may use either separator; "\\?\" before a path is dropped. Only
// regular files are opened: FIFOs, sockets and devices are refused unopened.

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE templateFile);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
               LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE object);
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
// Moves a file handle's position; the new position's low 32 bits, the high
// ones in *distanceHigh when given.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh,
                     DWORD moveMethod);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
DWORD GetFileAttributesW(LPCWSTR fileName);

// Opens a file for the C runtime, with the same path rules and the same
// refusal of anything that is not a regular file. Returns 0 or an errno value.
errno_t fopen_s(FILE **file, const char *fileName, const char *mode);

// The file descriptor behind a file handle, for libyara's yr_scanner_scan_fd;
// -1 for anything else.
int HandleToFileDescriptor(HANDLE file);

// ---- Console ---------------------------------------------------------------------
// There is no console window to shape here; these succeed and do nothing.

#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

typedef struct _COORD {
  SHORT X;
  SHORT Y;
} COORD;

HANDLE GetStdHandle(DWORD stdHandle);
BOOL SetConsoleTitleW(LPCWSTR title);
BOOL SetConsoleScreenBufferSize(HANDLE console, COORD size);

// ---- Processes and privileges ------------------------------------------------------
// A token here lacks every privilege: enabling one succeeds and changes nothing,
// as AdjustTokenPrivileges does on Windows for a token without it.

#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_QUERY 0x0008
#define SE_PRIVILEGE_ENABLED 0x00000002L
#define SE_DEBUG_NAME TEXT("SeDebugPrivilege")

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;
typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES;
typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges,
                           PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState,
                           LPDWORD returnLength);

// The machine's host name (gethostname), at most MAX_COMPUTERNAME_LENGTH
// units. *size holds the buffer's size in, the name's length out; a buffer
// too small fails with ERROR_BUFFER_OVERFLOW and the size needed.
#define MAX_COMPUTERNAME_LENGTH 15
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// WoW64 file system redirection does not exist here.
BOOL Wow64DisableWow64FsRedirection(LPVOID *oldValue);

// ---- Process snapshot, process handles and termination ----------------------------
// The Tool Help snapshot lists the processes of /proc (processes, not threads).
// A process handle holds the process itself, not its id, so a handle never
// reaches another process that later gets the same id.

#ifndef MAX_PATH
#define MAX_PATH 260
#endif
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef LONG NTSTATUS;

#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_PROCESS_IS_TERMINATING ((NTSTATUS)0xC000010AL)

#define TH32CS_SNAPPROCESS 0x00000002

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define SYNCHRONIZE 0x00100000L

// Laid out as Windows lays it out for the same pointer size.
typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH]; // the executable's file name, no directory
} PROCESSENTRY32W, *LPPROCESSENTRY32W;

typedef struct _PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize; // the resident size
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
} PROCESS_MEMORY_COUNTERS, *PPROCESS_MEMORY_COUNTERS;

// Only TH32CS_SNAPPROCESS is supported; the process id is ignored, as Windows
// ignores it for that flag. Each entry's szExeFile is the file name of the
// executable, or the kernel's short name where the executable cannot be read
// (kernel threads, other users' processes without root).
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must hold at least sizeof(PROCESSENTRY32W) (ERROR_INSUFFICIENT_BUFFER);
// past the last entry: FALSE with ERROR_NO_MORE_FILES.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

// Fails with ERROR_INVALID_PARAMETER for a process that does not exist, and
// with ERROR_ACCESS_DENIED when the caller may not do what it asks for: read
// the memory (PROCESS_VM_READ; never for a kernel thread, which has none),
// query it, or signal it (PROCESS_TERMINATE).
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// Needs a handle with query access; the working set is the resident size.
BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters,
                             DWORD cb);
// The path of the process's executable (/proc/PID/exe), for a handle with
// query access. *size holds the buffer's size in units in, the path's length
// out; ERROR_INSUFFICIENT_BUFFER when it does not fit.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name,
                                PDWORD size);
// The strongest kill there is (SIGKILL): the exit status cannot be chosen.
// STATUS_SUCCESS, or STATUS_ACCESS_DENIED without PROCESS_TERMINATE or the
// right to signal, STATUS_PROCESS_IS_TERMINATING for a process already gone,
// STATUS_INVALID_HANDLE for anything that is not a process handle.
NTSTATUS ZwTerminateProcess(HANDLE process, NTSTATUS exitStatus);

// ---- Registry ------------------------------------------------------------------------
#include "registry.h"

// ---- Directories, copies and identities ----------------------------------------------
// Listing, creating and deleting, copying and telling one file from another,
// over directory streams, mkdir, unlink and stat. A listing never holds a
// name with "\" in it: such a name cannot be reached through a Win32 path,
// where "\" is a separator, and could name something else entirely. Only
// regular files are copied; a copy is complete and on stable storage when it
// succeeds, and a partial copy is removed.

#define ERROR_FILE_TOO_LARGE 223L
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[260]; // MAX_PATH, a name left unnamed here: libyara's
                        // headers size a structure by it
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber; // the device
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh; // the inode
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// The entries of the directory that the pattern's last component is matched
// in, "." and ".." first, then in the order the file system lists them. The
// last component may hold the wildcards "*" and "?". Links are followed: a
// link to a directory lists as a directory, a link to a file with the
// target's size; a dangling link as a reparse point of size 0.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);

// ERROR_FILE_EXISTS when failIfExists and something is at the new name.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName,
               BOOL failIfExists);
// Refuses a directory, and a file without write permission as Windows
// refuses a read-only file (ERROR_ACCESS_DENIED).
BOOL DeleteFileW(LPCWSTR fileName);
// ERROR_ALREADY_EXISTS whenever something exists at the path.
BOOL CreateDirectoryW(LPCWSTR pathName,
                      LPSECURITY_ATTRIBUTES securityAttributes);
// FILE_ATTRIBUTE_READONLY takes the write permissions away; any other set
// of attributes gives the owner's back.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes);
// Whether the prefix's components are the first components of the path.
// "\" and "/" are alike; letter case counts, as it does in POSIX names.
BOOL PathIsPrefixW(LPCWSTR prefix, LPCWSTR path);

// For a file handle, or for a directory opened by CreateFileW with
// FILE_FLAG_BACKUP_SEMANTICS.
BOOL GetFileInformationByHandle(HANDLE file,
                                LPBY_HANDLE_FILE_INFORMATION information);

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

// FILE_TYPE_DISK for a file or a directory, FILE_TYPE_CHAR or
// FILE_TYPE_PIPE for the standard streams as they are connected.
DWORD GetFileType(HANDLE file);

void Sleep(DWORD milliseconds);
