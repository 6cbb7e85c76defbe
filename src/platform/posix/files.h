// Files and directories: file handles, the directory search, copies,
// deletion, attributes, path prefixes and file identity.
//
// Simple adaptors over file descriptors, directory streams, mkdir, unlink and
// stat: CreateFileW, ReadFile, WriteFile, FlushFileBuffers, CloseHandle,
// GetFileAttributesW, SetFileAttributesW (the read-only bit only),
// CreateDirectoryW, DeleteFileW, GetCurrentDirectoryW, fopen_s.
// Implementations of what POSIX lacks: the Win32 directory search with its
// wildcards, CopyFileW (complete and on stable storage when it succeeds, a
// partial copy removed), PathIsPrefixW, GetFileInformationByHandle (volume
// and file index from device and inode), GetFileType.
//
// Paths may use either separator; "\\?\" before a path is dropped. Only
// regular files are opened, read or copied: FIFOs, sockets and devices are
// refused unopened. A listing never holds a name with "\" in it: such a name
// cannot be reached through a Win32 path, where "\" is a separator, and could
// name something else entirely, so each "\" of a name is listed as U+F05C
// and read back as "\" wherever the layer is given a path.
#pragma once

#include "types.h"

#include <cstdio>

#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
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
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
// Moves a file handle's position; the new position's low 32 bits, the high
// ones in *distanceHigh when given.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh,
                     DWORD moveMethod);
BOOL CloseHandle(HANDLE object);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
DWORD GetFileAttributesW(LPCWSTR fileName);

// Opens a file for the C runtime, with the same path rules and the same
// refusal of anything that is not a regular file. Returns 0 or an errno value.
errno_t fopen_s(FILE **file, const char *fileName, const char *mode);

// The file descriptor behind a file handle, for libyara's yr_scanner_scan_fd;
// -1 for anything else.
int HandleToFileDescriptor(HANDLE file);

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

// The last access and last write times of an open file (futimens); a null
// time leaves that one as it is. The creation time cannot be set on POSIX
// and is passed over.
BOOL SetFileTime(HANDLE file, const FILETIME *creationTime,
                 const FILETIME *lastAccessTime, const FILETIME *lastWriteTime);
// Whether the prefix's components are the first components of the path.
// "\" and "/" are alike; letter case counts, as it does in POSIX names.
BOOL PathIsPrefixW(LPCWSTR prefix, LPCWSTR path);
// Whether a path is relative: false for one that begins with "\" or "/", or
// with a drive letter and ":" (a Windows path of an offline run).
BOOL PathIsRelativeW(LPCWSTR path);

// For a file handle, or for a directory opened by CreateFileW with
// FILE_FLAG_BACKUP_SEMANTICS.
BOOL GetFileInformationByHandle(HANDLE file,
                                LPBY_HANDLE_FILE_INFORMATION information);

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

#define FILE_NAME_NORMALIZED 0x0
#define VOLUME_NAME_DOS 0x0

// Where the file or directory of the handle lies, every link resolved: an
// absolute path ("/" separators), names listed as FindFirstFileW lists them.
// With a buffer too small: the size needed, terminator included.
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size,
                                DWORD flags);

// FILE_TYPE_DISK for a file or a directory, FILE_TYPE_CHAR or
// FILE_TYPE_PIPE for the standard streams as they are connected.
DWORD GetFileType(HANDLE file);
