// The English system texts of the error codes: FormatMessageW, LocalFree.
#include "internal.h"

#include <cstdlib>
#include <cstring>

struct SystemText {
  DWORD code;
  const char *text;
};

// The wording of Windows' own messages, so that a console line reads the same
// on both builds.
static const SystemText SystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY,
     "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY,
     "Not enough memory resources are available to complete this operation."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it "
                              "is being used by another process."},
    {ERROR_LOCK_VIOLATION, "The process cannot access the file because "
                           "another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER,
     "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME,
     "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer "
                          "before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS,
     "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE,
     "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_PARTIAL_COPY,
     "Only part of a ReadProcessMemory or WriteProcessMemory request was "
     "completed."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_INVALID_OWNER,
     "This security ID may not be assigned as the owner of this object."},
    {ERROR_STOPPED_ON_SYMLINK,
     "The create operation stopped after reaching a symbolic link."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that "
                        "has been marked for deletion."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte "
     "code page."},
    {ERROR_IO_DEVICE,
     "The request could not be performed because of an I/O device error."},
    {ERROR_CANT_RESOLVE_FILENAME,
     "The name of the file cannot be resolved by the system."},
    {ERROR_NOT_ALL_ASSIGNED,
     "Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD,
     "A required privilege is not held by the client."},
};

static const char *FindSystemText(DWORD code) {
  for (const SystemText &entry : SystemTexts) {
    if (entry.code == code)
      return entry.text;
  }
  return nullptr;
}

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD,
                     LPWSTR buffer, DWORD size, va_list *) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, 0u);
  const char *text = FindSystemText(messageId);
  if (text == nullptr)
    return FailWith(ERROR_MR_MID_NOT_FOUND, 0u);

  std::string line = std::string(text) + "\r\n";
  std::u16string wide = Utf8ToUtf16(line.data(), line.size());
  DWORD length = static_cast<DWORD>(wide.size());
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    DWORD units = length + 1 > size ? length + 1 : size;
    auto *memory = static_cast<WCHAR *>(std::calloc(units, sizeof(WCHAR)));
    if (memory == nullptr)
      return FailWith(ERROR_NOT_ENOUGH_MEMORY, 0u);
    std::memcpy(memory, wide.data(), length * sizeof(WCHAR));
    *reinterpret_cast<LPWSTR *>(buffer) = memory;
    return length;
  }
  if (length + 1 > size)
    return FailWith(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::memcpy(buffer, wide.data(), length * sizeof(WCHAR));
  buffer[length] = 0;
  return length;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}
