// Registry keys reached by a counted name: NtOpenKey takes the name as a
// length and units, relative to an open key, where every Win32 registry call
// takes a terminated path.
#include "../platform.h"

extern "C" NTSTATUS NTAPI NtOpenKey(PHANDLE key, ACCESS_MASK access,
                                    POBJECT_ATTRIBUTES attributes);

LSTATUS RegOpenSubkeyByCountedName(HKEY key, const WString &name, REGSAM access,
                                   PHKEY result) {
  if (result == nullptr)
    return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // The native call reads "\" as a separator and opens the key itself for
  // an empty name; no key of the registry has either.
  if (name.empty() || name.find(L'\\') != WString::npos)
    return ERROR_INVALID_NAME;
  if (name.size() * sizeof(WCHAR) > 0xFFFE)
    return ERROR_INVALID_PARAMETER;
  WString units = name;
  UNICODE_STRING objectName;
  objectName.Buffer = units.empty() ? nullptr : &units[0];
  objectName.Length = static_cast<USHORT>(units.size() * sizeof(WCHAR));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE,
                             reinterpret_cast<HANDLE>(key), nullptr);
  HANDLE opened = nullptr;
  // The view bits (KEY_WOW64_64KEY) go along: WoW64 redirects the native
  // call as it does the Win32 one.
  NTSTATUS status = NtOpenKey(&opened, access, &attributes);
  if (status < 0)
    return static_cast<LSTATUS>(RtlNtStatusToDosError(status));
  *result = reinterpret_cast<HKEY>(opened);
  return ERROR_SUCCESS;
}
