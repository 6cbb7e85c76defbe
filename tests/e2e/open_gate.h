// Holding the program's opens at a fixed point of its work, so that a case
// can swap what the program is about to reach: fanotify's permission events
// (root only).
#pragma once

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Holds every open of a backup copy (or of what the test names) inside one
// folder until an action of the test has run, so that the test acts at a fixed
// point of the program's work: when the quarantine creates or opens its backup
// copy, for instance. Needs fanotify's permission events (root).
class OpenGate {
public:
  // Watches the folder; false when the system does not allow it.
  // held says which opens are held (by default a backup copy's); with
  // folders, the opens of the folder's subfolders are seen too.
  bool Watch(const std::string &folder, std::function<void()> action,
             std::function<bool(int fd)> held = nullptr, bool folders = false) {
    action_ = std::move(action);
    which_ = held ? std::move(held) : [](int fd) {
      struct stat opened;
      return fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
             IsBackupCopy(fd);
    };
    fd_ =
        fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0)
      return false;
    if (fanotify_mark(fd_, FAN_MARK_ADD,
                      FAN_OPEN_PERM | FAN_EVENT_ON_CHILD |
                          (folders ? FAN_ONDIR : 0),
                      AT_FDCWD, folder.c_str()) != 0)
      return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  // Stops watching; returns how many opens were held.
  int Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
    return held_;
  }
  ~OpenGate() { Stop(); }

private:
  // A backup copy, not the run's record that shares the folder.
  static bool IsBackupCopy(int fd) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 5)
      return false;
    return std::string(target, static_cast<size_t>(n)).rfind(".drel") ==
           static_cast<size_t>(n) - 5;
  }
  void Serve() {
    while (!stop_) {
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0)
        continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0)
        continue;
      auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if ((event->mask & FAN_OPEN_PERM) && event->fd >= 0 &&
            which_(event->fd)) {
          held_++;
          action_();
        }
        if (event->mask & FAN_OPEN_PERM) {
          fanotify_response response = {event->fd, FAN_ALLOW};
          ssize_t told = write(fd_, &response, sizeof response);
          (void)told;
        }
        if (event->fd >= 0)
          close(event->fd);
      }
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
  std::function<void()> action_;
  std::function<bool(int fd)> which_;
};
