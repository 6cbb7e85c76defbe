// The registry calls, over a store file of the POSIX layer (a registry
// export text or a hive file named by DREL_REGISTRY). Included by posix.h.
// Full emulations over the store: keys, values, deletion, creation, all with
// Windows' buffer rules and error codes; keys have no class, security or
// volatile kind.
#pragma once

typedef struct RegistryKey *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;
typedef BYTE *LPBYTE;

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003)
#define HKEY_CURRENT_CONFIG ((HKEY)(uintptr_t)0x80000005)

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_READ 0x20019
#define KEY_EXECUTE 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define MAXIMUM_ALLOWED 0x02000000L
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000u
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000u
#endif

// A path that starts with a backslash; a store file that does not parse; a
// handle to a key deleted meanwhile.
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BADDB 1009L
#define ERROR_KEY_DELETED 1018L

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                      PHKEY result);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength,
                         LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                         LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptor,
                         PFILETIME lastWriteTime);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                      LPDWORD reserved, LPWSTR className, LPDWORD classLength,
                      PFILETIME lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName,
                      LPDWORD valueNameLength, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataLength);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved,
                         LPDWORD type, LPBYTE data, LPDWORD dataLength);
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// Opens the key at the path, creating every key of it that is missing; in a
// store only lasting keys (REG_OPTION_VOLATILE is ERROR_NOT_SUPPORTED), and
// without class or security.
struct _SECURITY_ATTRIBUTES; // files.h
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved,
                        LPWSTR className, DWORD options, REGSAM access,
                        struct _SECURITY_ATTRIBUTES *security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                       const BYTE *data, DWORD dataLength);
// Removes one value of a key opened with KEY_SET_VALUE; ERROR_FILE_NOT_FOUND
// when the key has none of that name.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegCloseKey(HKEY key);
