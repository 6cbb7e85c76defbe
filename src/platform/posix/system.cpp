// Console, process identity, privileges and Sleep: the stand-ins for what
// POSIX does not have, and standard output for the wide printer.
#include "internal.h"
#include "offline.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <ctime>
#include <pwd.h>
#include <sys/resource.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
  HandleObject *object = AsHandle(console, HandleKind::StdStream);
  if (object == nullptr || mode == nullptr || !isatty(object->fd))
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  *mode = 0;
  return TRUE;
}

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
    {u"SeDebugPrivilege", 20},        {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},      {u"SeShutdownPrivilege", 19},
    {u"SeTakeOwnershipPrivilege", 9}, {u"SeSecurityPrivilege", 8},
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

// ---- File owners ----

namespace {

// What GetSecurityInfo hands out: the owner's identifier, nothing more.
struct OwnerDescriptor {
  uid_t owner;
};

// The name of a uid as the passwd database has it; its decimal digits when
// it has none. False, with errno, when the database cannot be read.
bool AccountNameOf(uid_t uid, std::string *name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry;
    struct passwd *found = nullptr;
    int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr) {
      *name = found->pw_name;
      return true;
    }
    // No entry: 0, or one of the codes that mean "not found".
    if (error == 0 || error == ENOENT || error == ESRCH || error == EBADF ||
        error == EPERM) {
      *name = std::to_string(uid);
      return true;
    }
    errno = error;
    return false;
  }
}

// The last uid each thread looked up and its name: a scan meets the same
// few owners file after file, and each lookup may read the passwd file
// anew. Kept per thread, so parallel scans share nothing.
struct AccountCache {
  bool filled = false;
  uid_t uid = 0;
  std::string name;
};
thread_local AccountCache LastAccount;

} // namespace

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType,
                      SECURITY_INFORMATION securityInfo, PSID *owner,
                      PSID *group, PACL *dacl, PACL *sacl,
                      PSECURITY_DESCRIPTOR *securityDescriptor) {
  if (objectType != SE_FILE_OBJECT ||
      securityInfo != OWNER_SECURITY_INFORMATION || owner == nullptr ||
      securityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  HandleObject *file = AsHandle(handle, HandleKind::File);
  if (file == nullptr || file->fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  struct stat info;
  if (fstat(file->fd, &info) != 0) {
    DWORD error = ErrorFromErrno(errno);
    SetLastError(error);
    return error;
  }
  auto *descriptor =
      static_cast<OwnerDescriptor *>(std::malloc(sizeof(OwnerDescriptor)));
  if (descriptor == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  descriptor->owner = info.st_uid;
  *owner = descriptor;
  if (group != nullptr)
    *group = nullptr;
  if (dacl != nullptr)
    *dacl = nullptr;
  if (sacl != nullptr)
    *sacl = nullptr;
  *securityDescriptor = descriptor;
  return ERROR_SUCCESS;
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name,
                       LPDWORD nameSize, LPWSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use) {
  if ((systemName != nullptr && systemName[0] != 0) || sid == nullptr ||
      nameSize == nullptr || domainSize == nullptr || use == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  uid_t uid = static_cast<const OwnerDescriptor *>(sid)->owner;
  AccountCache &cache = LastAccount;
  if (!cache.filled || cache.uid != uid) {
    std::string found;
    if (!AccountNameOf(uid, &found))
      return FailWithErrno(FALSE);
    cache.filled = true;
    cache.uid = uid;
    cache.name = found;
  }
  std::u16string wide = Utf8ToUtf16(cache.name.data(), cache.name.size());
  if (name == nullptr || *nameSize < wide.size() + 1 || domain == nullptr ||
      *domainSize < 1) {
    *nameSize = static_cast<DWORD>(wide.size() + 1);
    *domainSize = 1;
    return FailWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::copy(wide.begin(), wide.end(), name);
  name[wide.size()] = 0;
  *nameSize = static_cast<DWORD>(wide.size());
  domain[0] = 0;
  *domainSize = 0;
  *use = SidTypeUser;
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

// ---- The run's setting: root, the registry store, the offline volume ----

bool RunsElevated() { return geteuid() == 0; }

static WString WideOf(const std::string &text) {
  std::u16string wide = Utf8ToUtf16(text.data(), text.size());
  return WString(wide.begin(), wide.end());
}

WString RegistryStoreName() {
  const char *value = std::getenv("DREL_REGISTRY");
  return value != nullptr ? WideOf(value) : WString();
}

// Read through the layer's one open, so a FIFO named as the store is never
// opened.
bool RegistryStoreIsHive() {
  const char *value = std::getenv("DREL_REGISTRY");
  if (value == nullptr || *value == 0)
    return false;
  WString path = WideOf(value);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  char magic[4] = {0};
  DWORD got = 0;
  bool hive = ReadFile(file, magic, sizeof magic, &got, nullptr) &&
              got == sizeof magic && std::memcmp(magic, "regf", 4) == 0;
  CloseHandle(file);
  return hive;
}

WString OfflineVolume() { return WideOf(OfflineWindowsRoot()); }

void ReturnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

size_t OpenHandleLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 1u << 20;
  return static_cast<size_t>(limit.rlim_cur);
}
