// The run's setting on Windows: the machine's own registry, no offline
// volume, and the token's elevation.
#include "platform/platform.h"

#include <sddl.h>

WString RegistryStoreName() { return WString(); }

bool RegistryStoreIsHive() { return false; }

WString OfflineVolume() { return WString(); }

bool RunsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation,
                                      sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

bool SaveFileSecurity(HANDLE file, std::string *text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION |
                                     GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  LPWSTR sddl = nullptr;
  bool converted =
      ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, parts, &sddl, nullptr) != FALSE;
  LocalFree(descriptor);
  if (!converted)
    return false;
  std::string narrow;
  for (LPWSTR unit = sddl; *unit != 0; unit++)
    narrow.push_back(static_cast<char>(*unit)); // SDDL is ASCII
  LocalFree(sddl);
  *text = narrow;
  return true;
}

bool ApplyFileSecurity(HANDLE file, const std::string &text) {
  WString wide(text.begin(), text.end());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  // The copy's handle was opened to write its content; the owner and DACL
  // need a handle of their own on the same file.
  // Setting another owner takes the restore privilege; without it the
  // access still comes back. SetSecurityInfo reads the descriptor there to
  // merge what is inherited: without READ_CONTROL it is refused.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE writable =
      ReOpenFile(file, READ_CONTROL | WRITE_DAC | WRITE_OWNER, share, 0);
  if (writable == INVALID_HANDLE_VALUE) {
    writable = ReOpenFile(file, READ_CONTROL | WRITE_DAC, share, 0);
    owner = nullptr;
    group = nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  if (writable == INVALID_HANDLE_VALUE)
    error = GetLastError();
  else {
    // A DACL that took inherited entries goes on taking them; one that was
    // protected stays so.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION parts =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (owner != nullptr)
      parts |= OWNER_SECURITY_INFORMATION;
    if (group != nullptr)
      parts |= GROUP_SECURITY_INFORMATION;
    error = SetSecurityInfo(writable, SE_FILE_OBJECT, parts, owner, group,
                            present ? dacl : nullptr, nullptr);
    if (error != ERROR_SUCCESS && (owner != nullptr || group != nullptr))
      error = SetSecurityInfo(
          writable, SE_FILE_OBJECT,
          parts & ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION),
          nullptr, nullptr, present ? dacl : nullptr, nullptr);
    CloseHandle(writable);
  }
  LocalFree(descriptor);
  SetLastError(error);
  return error == ERROR_SUCCESS;
}
