// System: the process token and its privileges, file owners, WoW64
// redirection, Sleep.
//
// Trivial stubs: a token here lacks every privilege, and enabling one
// succeeds and changes nothing, as AdjustTokenPrivileges does on Windows for
// a token without it; WoW64 file system redirection does not exist. Sleep is
// a simple adaptor over nanosleep. GetSecurityInfo and LookupAccountSidW are
// simple adaptors over fstat and getpwuid_r for the owner of an open file.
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

// File owners. A security identifier here is a uid. GetSecurityInfo gives
// the owner of an open file (SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION and
// nothing else) as a descriptor of its own in *securityDescriptor, which the
// caller releases with LocalFree, and *owner pointing into it; it returns
// ERROR_SUCCESS or the error, as on Windows. LookupAccountSidW names the
// local account of such an identifier (systemName null): its user name, with
// an empty domain; a uid that has no name is named by its decimal digits, so
// that a rule can still compare it. Sizes are in UTF-16 units: in, the
// buffers' sizes; out, the lengths without terminator, or, when a buffer is
// too small (ERROR_INSUFFICIENT_BUFFER), the sizes needed with it.
typedef void *PSID;
typedef void *PSECURITY_DESCRIPTOR;
typedef struct _ACL ACL, *PACL;
typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001L
typedef enum _SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
} SE_OBJECT_TYPE;
typedef enum _SID_NAME_USE { SidTypeUser = 1 } SID_NAME_USE, *PSID_NAME_USE;

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType,
                      SECURITY_INFORMATION securityInfo, PSID *owner,
                      PSID *group, PACL *dacl, PACL *sacl,
                      PSECURITY_DESCRIPTOR *securityDescriptor);
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name,
                       LPDWORD nameSize, LPWSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use);

// Fails with ERROR_INVALID_FUNCTION: there is no redirection to turn off.
BOOL Wow64DisableWow64FsRedirection(LPVOID *oldValue);

void Sleep(DWORD milliseconds);

// Gives the pages that the allocator keeps of freed memory back to the
// system (glibc keeps them in each thread's arena, among blocks in use).
void ReturnFreedMemory();

// How many handles the process may hold open at once: its descriptor limit.
size_t OpenHandleLimit();
