// The registry store's file on disk: its identity, and replacing it so that
// a change is either wholly on disk or not at all (over the layer's I/O
// helpers, io.h).
#include "registry_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool FileIdentity::operator==(const FileIdentity &other) const {
  return present == other.present && device == other.device &&
         inode == other.inode && size == other.size &&
         modifiedSeconds == other.modifiedSeconds &&
         modifiedNanoseconds == other.modifiedNanoseconds;
}

FileIdentity IdentityOf(const struct stat &info) {
  FileIdentity identity;
  identity.present = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modifiedSeconds = info.st_mtim.tv_sec;
  identity.modifiedNanoseconds = info.st_mtim.tv_nsec;
  return identity;
}

void ReportStoreProblem(const std::string &path, const std::string &what) {
  std::fprintf(stderr, "drel: registry store %s: %s\n", path.c_str(),
               what.c_str());
  std::fflush(stderr);
}

static std::mutex SkipsLock;
static std::vector<RegistrySkip> Skips;

void NoteRegistrySkip(const WString &key, const std::string &reason) {
  std::lock_guard<std::mutex> hold(SkipsLock);
  Skips.push_back({key, reason});
}

std::vector<RegistrySkip> TakeRegistrySkips() {
  std::lock_guard<std::mutex> hold(SkipsLock);
  std::vector<RegistrySkip> taken;
  taken.swap(Skips);
  return taken;
}

std::string ReplaceRefusal(const std::string &path) {
  if (access(path.c_str(), W_OK) != 0)
    return std::string("the file cannot be written (") + std::strerror(errno) +
           ")";
  if (access(ParentDirectory(path).c_str(), W_OK) != 0)
    return std::string("its folder cannot be written (") +
           std::strerror(errno) + ")";
  return std::string();
}

DWORD ReplaceStoreFile(const std::string &path, const std::string &bytes,
                       const struct stat &old, struct stat *written) {
  std::string directory = ParentDirectory(path);
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string temp = directory + "/." + base + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0)
    return ErrorFromErrno(errno);
  int error = 0;
  if (fchmod(fd, old.st_mode & 07777) != 0)
    error = errno;
  if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Another owner cannot be given without privilege; the file stays ours.
  }
  if (error == 0 && !WriteAll(fd, bytes.data(), bytes.size()))
    error = errno;
  if (error == 0 && fsync(fd) != 0)
    error = errno;
  struct stat state;
  if (error == 0 && fstat(fd, &state) != 0)
    error = errno;
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
    error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return ErrorFromErrno(error);
  }
  // The new text is in place: the change has happened, whatever the folder's
  // flush says. A failed flush only leaves the rename at risk from a crash.
  *written = state;
  if (!FlushDirectory(directory))
    ReportStoreProblem(path, std::string("the folder could not be flushed "
                                         "after the file was replaced (") +
                                 std::strerror(errno) + ")");
  return ERROR_SUCCESS;
}
