// SHA-256 as FIPS 180-4 gives it: 64-byte blocks, a 64-bit length at the end.
#include "record/sha256.h"

#include <cstring>

// The 64 round constants. HashBlock adds one of them in each round, indexed by the round number.
static const uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right by n bits. Every caller passes n from 1 to 31.
static uint32_t Rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into hash.state. The block is read as sixteen big-endian words and
// expanded to 64 words. A copy of the state then runs through 64 rounds and is added back word by
// word.
static void HashBlock(Sha256 &hash, const unsigned char *block) {
  uint32_t w[64];
  // Big-endian: the bytes 01 02 03 04 give 0x01020304.
  for (int i = 0; i < 16; i++)
    w[i] = static_cast<uint32_t>(block[i * 4]) << 24 |
           static_cast<uint32_t>(block[i * 4 + 1]) << 16 |
           static_cast<uint32_t>(block[i * 4 + 2]) << 8 | block[i * 4 + 3];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 =
        Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 =
        Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t v[8];
  std::memcpy(v, hash.state, sizeof v);
  for (int i = 0; i < 64; i++) {
    uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
    uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint32_t t1 = v[7] + s1 + choice + RoundConstants[i] + w[i];
    uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
    uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    uint32_t t2 = s0 + majority;
    // Shifts v[0..6] into v[1..7]. After this, v[4] holds the old v[3], so the next line makes the
    // new v[4] equal to the old v[3] + t1, and v[0] becomes t1 + t2.
    std::memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; i++)
    hash.state[i] += v[i];
}

// Must come before the first Sha256Add. It also resets a used Sha256 so it can hash a new stream.
void Sha256Begin(Sha256 &hash) {
  static const uint32_t Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                      0xa54ff53a, 0x510e527f, 0x9b05688c,
                                      0x1f83d9ab, 0x5be0cd19};
  std::memcpy(hash.state, Initial, sizeof Initial);
  hash.length = 0;
  hash.filled = 0;
}

// Gathers bytes in hash.block and compresses each time 64 have come in, so input may arrive in
// pieces of any size, including zero.
void Sha256Add(Sha256 &hash, const void *data, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  hash.length += size;
  while (size > 0) {
    size_t take = 64 - hash.filled;
    if (take > size)
      take = size;
    std::memcpy(hash.block + hash.filled, bytes, take);
    hash.filled += take;
    bytes += take;
    size -= take;
    if (hash.filled == 64) {
      HashBlock(hash, hash.block);
      hash.filled = 0;
    }
  }
}

std::string Sha256End(Sha256 &hash) {
  // Taken before the padding goes through Sha256Add, which adds its own size to length.
  uint64_t bits = hash.length * 8;
  unsigned char padding[72] = {0x80};
  // Makes filled + pad + 8 length bytes a multiple of 64. With filled 10 the pad is 46, so
  // 10+46+8=64. With filled 60 the pad is 60, so 60+60+8=128, which is two blocks. The 72-byte
  // array holds the largest case, 64 plus 8.
  size_t padLength = hash.filled < 56 ? 56 - hash.filled : 120 - hash.filled;
  for (int i = 0; i < 8; i++)
    padding[padLength + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  // Compresses the final block, which leaves filled at 0.
  Sha256Add(hash, padding, padLength + 8);
  static const char Hex[] = "0123456789abcdef";
  std::string digest;
  // The state words in order, each as eight digits, most significant first.
  for (uint32_t word : hash.state)
    for (int shift = 28; shift >= 0; shift -= 4)
      digest.push_back(Hex[(word >> shift) & 15]);
  return digest;
}
