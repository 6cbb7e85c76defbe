// SHA-256 of a byte stream, for the record's digests of removed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Sha256 {
  uint32_t state[8];
  uint64_t length = 0; // bytes hashed so far
  unsigned char block[64];
  size_t filled = 0;
};

void Sha256Begin(Sha256 &hash);
void Sha256Add(Sha256 &hash, const void *data, size_t size);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256End(Sha256 &hash);
