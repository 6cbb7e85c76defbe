// What the fuzz targets share: a property that must hold (its failure is a
// finding like a crash), a scratch folder of the process's own, and the
// registry trees as text to compare.
#pragma once

#include "platform/platform.h"
#include "regfile/reg_text.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// A property that must hold: when it does not, the input is a finding.
#define FUZZ_CHECK(condition, ...)                                             \
  do {                                                                         \
    if (!(condition)) {                                                        \
      std::fprintf(stderr, "property failed: %s: ", #condition);               \
      std::fprintf(stderr, __VA_ARGS__);                                       \
      std::fprintf(stderr, "\n");                                              \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

// A folder of this process's own, made at the first call and removed with
// everything in it when the process ends.
const std::string &ScratchFolder();

// UTF-16 text as UTF-8, lone surrogates as "<dXXX>", for messages and dumps.
std::string Shown(const WString &text);

// A key tree as lines, one per key (its path) and one per value ("  name
// type:hex"), depth first, as stored; the same trees give the same text.
std::string DumpTree(const RegKey &key, const std::string &path);

// Sends standard output to /dev/null: the code under test prints.
void SilenceStdout();
