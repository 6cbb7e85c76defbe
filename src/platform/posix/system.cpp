// Console, process identity, privileges and Sleep: the stand-ins for what
// POSIX does not have, and standard output for the wide printer.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

// ---- Console: no window to shape, so these succeed and do nothing ----

HANDLE GetStdHandle(DWORD stdHandle) {
  static HandleObject Streams[] = {{HandleKind::StdStream, STDIN_FILENO},
                                   {HandleKind::StdStream, STDOUT_FILENO},
                                   {HandleKind::StdStream, STDERR_FILENO}};
  switch (stdHandle) {
  case STD_INPUT_HANDLE:
    return &Streams[0];
  case STD_OUTPUT_HANDLE:
    return &Streams[1];
  case STD_ERROR_HANDLE:
    return &Streams[2];
  default:
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
}

BOOL SetConsoleTitleW(LPCWSTR) { return TRUE; }

BOOL SetConsoleScreenBufferSize(HANDLE, COORD) { return TRUE; }

// The wide printer's output goes through the same FILE as printf, so the two
// printers' lines keep their order.
void WriteWideToStdout(const WString &text) {
  std::string bytes = Utf16ToUtf8(text.data(), text.size());
  fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// ---- Processes and privileges ----

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0)
    return FailWithErrno(FALSE);
  std::u16string wide = Utf8ToUtf16(name, strlen(name));
  if (buffer == nullptr || *size < wide.size() + 1) {
    *size = static_cast<DWORD>(wide.size() + 1);
    return FailWith(ERROR_BUFFER_OVERFLOW, FALSE);
  }
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = 0;
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(-1); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
  if (process != GetCurrentProcess() || token == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  *token = new HandleObject{HandleKind::Token, -1};
  return TRUE;
}

struct PrivilegeName {
  const char16_t *name;
  DWORD value;
};

static const PrivilegeName Privileges[] = {
    {u"SeDebugPrivilege", 20},         {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},       {u"SeShutdownPrivilege", 19},
    {u"SeTakeOwnershipPrivilege", 9},  {u"SeSecurityPrivilege", 8},
};

static bool SameName(const char16_t *a, const char16_t *b) {
  for (; *a != 0 && *b != 0; a++, b++) {
    char16_t x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a;
    char16_t y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
    if (x != y)
      return false;
  }
  return *a == *b;
}

BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, PLUID luid) {
  if (name == nullptr || luid == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  for (const PrivilegeName &privilege : Privileges) {
    if (SameName(privilege.name, name)) {
      luid->LowPart = privilege.value;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  return FailWith(ERROR_NO_SUCH_PRIVILEGE, FALSE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL, PTOKEN_PRIVILEGES, DWORD,
                           PTOKEN_PRIVILEGES, LPDWORD returnLength) {
  if (AsHandle(token, HandleKind::Token) == nullptr)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (returnLength != nullptr)
    *returnLength = 0;
  // Succeeds without the privilege having been assigned, as Windows does.
  SetLastError(ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL Wow64DisableWow64FsRedirection(LPVOID *) {
  return FailWith(ERROR_INVALID_FUNCTION, FALSE);
}

// ---- Time ----

void Sleep(DWORD milliseconds) {
  struct timespec rest;
  rest.tv_sec = milliseconds / 1000;
  rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}
