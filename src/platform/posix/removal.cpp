// Removal through a handle: a name held with the folder it lies in, removed
// only while it still names the file the handle was opened on. POSIX cannot
// unlink by descriptor, so the handle keeps the folder's descriptor and the
// name, and checks the name's identity against its own right before the
// unlink: a folder swapped for a link meanwhile, or a file put in the
// name's place, is never what gets removed.
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct RemovalObject : HandleObject {
  RemovalObject() : HandleObject{HandleKind::Removal, -1} {}
  int folder = -1;  // the folder the name was found in
  std::string name; // the last component, in that folder
};

static RemovalObject *AsRemoval(HANDLE handle) {
  HandleObject *object = AsHandle(handle, HandleKind::Removal);
  return object == nullptr ? nullptr : static_cast<RemovalObject *>(object);
}

HANDLE OpenRemovalHandle(const std::string &path) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  int directory = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    return FailWithErrno(INVALID_HANDLE_VALUE);
  }
  HANDLE handle = OpenRemovalHandleAt(directory, name);
  close(directory);
  return handle;
}

HANDLE OpenRemovalHandleAt(int folder, const std::string &name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos)
    return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  int directory = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (directory < 0)
    return FailWithErrno(INVALID_HANDLE_VALUE);
  // The name itself: a link is held as the link, never as its target.
  int fd = openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    close(directory);
    if (error == ENOENT)
      return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    errno = error;
    return FailWithErrno(INVALID_HANDLE_VALUE);
  }
  auto *object = new RemovalObject;
  object->fd = fd;
  object->folder = directory;
  object->name = name;
  SetLastError(ERROR_SUCCESS);
  return static_cast<HandleObject *>(object);
}

BOOL CloseRemovalHandle(HandleObject *handle) {
  auto *object = static_cast<RemovalObject *>(handle);
  close(object->fd);
  close(object->folder);
  delete object;
  return TRUE;
}

static bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

BOOL SetFileInformationByHandle(HANDLE file,
                                FILE_INFO_BY_HANDLE_CLASS informationClass,
                                LPVOID information, DWORD bufferSize) {
  if (informationClass != FileDispositionInfo || information == nullptr ||
      bufferSize < sizeof(FILE_DISPOSITION_INFO))
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  RemovalObject *object = AsRemoval(file);
  if (object == nullptr)
    return FailWith(AsHandle(file, HandleKind::File) != nullptr
                        ? ERROR_ACCESS_DENIED
                        : ERROR_INVALID_HANDLE,
                    FALSE);
  if (!static_cast<FILE_DISPOSITION_INFO *>(information)->DeleteFile)
    return TRUE;
  struct stat held, named;
  if (fstat(object->fd, &held) != 0)
    return FailWithErrno(FALSE);
  if (fstatat(object->folder, object->name.c_str(), &named,
              AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(held, named))
    return FailWith(ERROR_FILE_NOT_FOUND, FALSE);
  if (S_ISDIR(named.st_mode))
    return FailWith(ERROR_ACCESS_DENIED, FALSE);
  if (S_ISREG(named.st_mode) && !(named.st_mode & S_IWUSR))
    return FailWith(ERROR_ACCESS_DENIED, FALSE); // read-only
  if (unlinkat(object->folder, object->name.c_str(), 0) != 0)
    return FailWithErrno(FALSE);
  return TRUE;
}

DWORD MakeOwnFolder(LPCWSTR path, BOOL create) {
  if (path == nullptr || path[0] == 0)
    return ERROR_PATH_NOT_FOUND;
  std::string native = NativePath(path);
  // Made with no access for anyone else from the start, whatever the umask.
  bool made = create && mkdir(native.c_str(), 0700) == 0;
  if (!made && create && errno != EEXIST)
    return ErrorFromErrno(errno);
  int fd =
      open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat info;
    if (lstat(native.c_str(), &info) == 0)
      return S_ISLNK(info.st_mode) ? DWORD(ERROR_STOPPED_ON_SYMLINK)
                                   : DWORD(ERROR_DIRECTORY);
    return error == ENOENT ? MissingPathError(native) : ErrorFromErrno(error);
  }
  struct stat info;
  DWORD result = ERROR_SUCCESS;
  if (fstat(fd, &info) != 0)
    result = ErrorFromErrno(errno);
  else if (info.st_uid != geteuid())
    result = ERROR_INVALID_OWNER;
  else if ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)
    result = ErrorFromErrno(errno);
  close(fd);
  return result;
}

HANDLE CreateOutputFile(LPCWSTR path, DWORD disposition) {
  if (path == nullptr || path[0] == 0)
    return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  if (disposition != OPEN_ALWAYS && disposition != CREATE_ALWAYS)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::string native = NativePath(path);
  int fd = open(
      native.c_str(),
      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP)
      return FailWith(ERROR_STOPPED_ON_SYMLINK, INVALID_HANDLE_VALUE);
    if (errno == ENOENT)
      return FailWith(MissingPathError(native), INVALID_HANDLE_VALUE);
    return FailWithErrno(INVALID_HANDLE_VALUE);
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != geteuid()) {
    close(fd);
    return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  fcntl(fd, F_SETFL, 0);
  if (disposition == CREATE_ALWAYS && ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return FailWithErrno(INVALID_HANDLE_VALUE);
  }
  SetLastError(ERROR_SUCCESS);
  return new HandleObject{HandleKind::File, fd};
}

BOOL GetFileInformationByHandleEx(HANDLE file,
                                  FILE_INFO_BY_HANDLE_CLASS informationClass,
                                  LPVOID information, DWORD bufferSize) {
  if (informationClass != FileBasicInfo || information == nullptr ||
      bufferSize < sizeof(FILE_BASIC_INFO))
    return FailWith(ERROR_INVALID_PARAMETER, FALSE);
  HandleObject *object = AsHandle(file, HandleKind::File);
  struct stat info;
  if (object == nullptr || object->fd < 0)
    return FailWith(ERROR_INVALID_HANDLE, FALSE);
  if (fstat(object->fd, &info) != 0)
    return FailWithErrno(FALSE);
  auto quad = [](const struct timespec &time) {
    FILETIME value = FileTimeOf(time);
    LARGE_INTEGER out;
    out.QuadPart = static_cast<long long>(
        (static_cast<unsigned long long>(value.dwHighDateTime) << 32) |
        value.dwLowDateTime);
    return out;
  };
  auto *basic = static_cast<FILE_BASIC_INFO *>(information);
  basic->CreationTime = quad(info.st_ctim);
  basic->LastAccessTime = quad(info.st_atim);
  basic->LastWriteTime = quad(info.st_mtim);
  basic->ChangeTime = quad(info.st_ctim);
  basic->FileAttributes = AttributesOf(info);
  return TRUE;
}

HANDLE ReOpenFile(HANDLE file, DWORD desiredAccess, DWORD, DWORD) {
  HandleObject *object = AsHandle(file, HandleKind::File);
  if (object == nullptr || object->fd < 0 || object->kind != HandleKind::File)
    return FailWith(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  if (desiredAccess & ~(GENERIC_READ | FILE_READ_ATTRIBUTES))
    return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // The same open file: its position is shared, which a reader that seeks
  // to the start before it reads does not mind.
  int fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return FailWithErrno(INVALID_HANDLE_VALUE);
  SetLastError(ERROR_SUCCESS);
  return new HandleObject{HandleKind::File, fd};
}
