// System: the process token and its privileges, WoW64 redirection, Sleep.
//
// Trivial stubs: a token here lacks every privilege, and enabling one
// succeeds and changes nothing, as AdjustTokenPrivileges does on Windows for
// a token without it; WoW64 file system redirection does not exist. Sleep is
// a simple adaptor over nanosleep.
#pragma once

#include "types.h"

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

// A pseudo handle, as on Windows: never closed, always the caller.
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges,
                           PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState,
                           LPDWORD returnLength);

// The machine's host name (gethostname), a simple adaptor. *size holds the
// buffer's size in, the name's length out; a buffer too small fails with
// ERROR_BUFFER_OVERFLOW and the size needed.
#define MAX_COMPUTERNAME_LENGTH 15
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// Fails with ERROR_INVALID_FUNCTION: there is no redirection to turn off.
BOOL Wow64DisableWow64FsRedirection(LPVOID *oldValue);

void Sleep(DWORD milliseconds);
