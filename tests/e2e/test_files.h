// Files of the end-to-end cases: made, read and looked at as the cases need
// them, and paths as the program under test names them.
#pragma once

#include "harness.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// The whole file; empty when it cannot be read, and then *exists false.
inline std::string ReadFile(const std::string &path, bool *exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists != nullptr)
    *exists = in.good();
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether anything (a link included) is at the path.
inline bool PathExists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

inline void MakeDirectories(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// Writes the file anew, with the folders on the way to it.
inline void Put(const std::string &path, const std::string &content) {
  MakeDirectories(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The lines of a text that hold all the given pieces.
inline std::vector<std::string> Lines(const std::string &text,
                                      const std::vector<std::string> &pieces) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    bool all = true;
    for (const std::string &piece : pieces)
      all = all && line.find(piece) != std::string::npos;
    if (all)
      found.push_back(line);
  }
  return found;
}

// A text as the record writes it in JSON: "\" doubled.
inline std::string Json(const std::string &text) {
  std::string out;
  for (char c : text)
    out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// A path of this machine as the program under test names it: as it is
// natively, on wine's drive Z: with "\" separators.
inline std::string ProgramPath(const std::string &path) {
  if (!CurrentLauncher().wine)
    return path;
  std::string windows = "Z:" + path;
  for (char &c : windows)
    if (c == '/')
      c = '\\';
  return windows;
}
