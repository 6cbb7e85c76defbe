// The Windows build: the system's own headers, and the few helpers the POSIX
// build supplies under its own names.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#include <aclapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2 // K32GetProcessMemoryInfo, in kernel32
#endif
#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <io.h>

// Not in every version of the compiler's headers.
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

// The handle itself is what libyara's yr_scanner_scan_fd takes on Windows.
inline HANDLE HandleToFileDescriptor(HANDLE file) { return file; }

// Windows' heap gives freed pages back on its own terms; nothing to do.
inline void ReturnFreedMemory() {}

// Windows sets no limit on a process's handles that a scan comes near.
inline size_t OpenHandleLimit() { return 1u << 20; }

// Terminates a process; exported by ntdll, declared by no header of the
// compiler's.
extern "C" NTSTATUS NTAPI ZwTerminateProcess(HANDLE process,
                                             NTSTATUS exitStatus);
