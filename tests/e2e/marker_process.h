// The marker process of the end-to-end tests that scan processes, and the
// rules that match it.
//
// The marker's bytes exist only in the marker: a test draws a fresh token
// for every run as hex digits, the marker builds the bytes from them in its
// own memory, and the rules name them as a hex string. Neither the test, nor
// drel's copy of the rules, nor wine holds the bytes themselves, so no other
// process can match, and only the marker can be terminated.
#pragma once

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// The marker program for the launcher at hand: the native one, or the
// Windows one beside the Windows build of drel.
inline std::string MarkerProgram() {
  const Launcher &launcher = CurrentLauncher();
  if (!launcher.wine)
    return DREL_MARKER;
  return launcher.program.substr(0, launcher.program.rfind('/') + 1) +
         "drel_marker.exe";
}

inline std::string MarkerName() {
  return CurrentLauncher().wine ? "drel_marker.exe" : "drel_marker";
}

// A token of random hex digits, two per marker byte. The digits are drawn
// one by one, so the bytes they stand for are never formed here.
inline std::string RandomHex(size_t bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::random_device random;
  std::string hex;
  for (size_t i = 0; i < 2 * bytes; i++)
    hex.push_back(Digits[random() % 16]);
  // A first byte of 0x80 or more: the marker can never be text of hex digits.
  hex[0] = Digits[8 + random() % 8];
  return hex;
}

// "AB12..." as the hex string of a rule: "AB 12 ...".
inline std::string RuleHex(const std::string &hex) {
  std::string spaced;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!spaced.empty())
      spaced += ' ';
    spaced += hex.substr(i, 2);
  }
  return spaced;
}

inline std::string Rule(const std::string &name, const std::string &hex,
                        const std::string &meta = "") {
  return "rule " + name + " {\n" +
         (meta.empty() ? "" : "  meta:\n    " + meta + "\n") +
         "  strings:\n    $m = { " + RuleHex(hex) +
         " }\n  condition:\n    $m\n}\n";
}

inline std::string Hex5(unsigned long pid) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%05lX", pid);
  return text;
}

// The marker as a child of this test. It runs until its input is closed or
// it is killed; nothing here signals any process but this child.
class MarkerProcess {
public:
  ~MarkerProcess() { Stop(); }

  // Starts the marker with its token; false with a reason when it does not
  // come up.
  bool Start(const std::string &hex, std::string *error,
             const std::function<void()> &enterSandbox) {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    std::string program = MarkerProgram();
    child_ = fork();
    if (child_ == 0) {
      dup2(input[0], 0);
      dup2(output[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(input[1]);
      close(output[0]);
      enterSandbox();
      if (CurrentLauncher().wine) {
        setenv("WINEDEBUG", "-all", 1);
        execlp("wine", "wine", program.c_str(), hex.c_str(),
               static_cast<char *>(nullptr));
      } else {
        execl(program.c_str(), program.c_str(), hex.c_str(),
              static_cast<char *>(nullptr));
      }
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    fcntl(input_, F_SETFD, FD_CLOEXEC);
    // It prints its id, as the program under test sees it, once the marker
    // bytes are in place.
    std::string line;
    pollfd ready = {output[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 60000) > 0) {
      char chunk[64];
      ssize_t n = read(output[0], chunk, sizeof chunk);
      if (n <= 0)
        break;
      line.append(chunk, static_cast<size_t>(n));
    }
    close(output[0]);
    pid = std::strtoul(line.c_str(), nullptr, 10);
    if (pid == 0) {
      *error = "the marker " + program + " did not start";
      return false;
    }
    return true;
  }

  // Whether the marker has ended (waiting up to the given time).
  bool Ended(int milliseconds) {
    if (ended_)
      return true;
    if (child_ <= 0)
      return false;
    for (int waited = 0; waited <= milliseconds; waited += 20) {
      if (waitpid(child_, &status_, WNOHANG) == child_)
        return ended_ = true;
      usleep(20000);
    }
    return false;
  }

  // Ended by a termination: natively by SIGKILL. Under wine the Windows
  // exit status does not reach the host process's; but the marker never ends
  // of itself while its input is open, so having ended is the sign.
  bool Terminated() const {
    if (!ended_)
      return false;
    if (CurrentLauncher().wine)
      return input_ >= 0;
    return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }

  std::string How() const {
    if (!ended_)
      return "still running";
    if (WIFSIGNALED(status_))
      return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exited with " + std::to_string(WEXITSTATUS(status_));
  }

  void Stop() {
    if (input_ >= 0)
      close(input_);
    input_ = -1;
    if (child_ > 0 && !Ended(30000)) {
      kill(child_, SIGKILL); // our own child, and only it
      Ended(30000);
    }
    child_ = -1;
  }

  unsigned long pid = 0; // as the program under test sees it

private:
  pid_t child_ = -1;
  int input_ = -1;
  int status_ = 0;
  bool ended_ = false;
};
