// The smallest registry hive there is, for the tests to merge their
// fixtures into with hivexregedit (the hivex tools make no hive of their
// own), and the header fields that the tests change.
#pragma once

#include <cstdint>
#include <string>

inline void Put32(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++)
    bytes[at + i] = static_cast<char>(value >> (8 * i));
}

inline uint32_t Get32(const std::string &bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

inline void Checksum(std::string &hive) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 0x1FC; i += 4)
    sum ^= Get32(hive, i);
  Put32(hive, 0x1FC, sum);
}

// The smallest hive there is: a header, and one bin with the root key, its
// security cell and free space.
inline std::string MinimalHive() {
  std::string hive(0x2000, '\0');
  hive.replace(0, 4, "regf");
  const uint32_t header[] = {1, 1, 0, 0, 1, 3, 0, 1, 0x20, 0x1000, 1};
  for (size_t i = 0; i < sizeof header / sizeof header[0]; i++)
    Put32(hive, 4 + 4 * i, header[i]);
  const size_t bin = 0x1000;
  hive.replace(bin, 4, "hbin");
  Put32(hive, bin + 8, 0x1000);
  // The root key, named ROOT.
  const size_t nk = bin + 0x20;
  Put32(hive, nk, static_cast<uint32_t>(-0x58));
  hive.replace(nk + 4, 2, "nk");
  hive[nk + 6] = 0x2C; // a hive's root, not to be deleted, ASCII name
  const uint32_t fields[] = {0,          0xFFFFFFFF, 0, 0,
                             0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF,
                             0x80,       0xFFFFFFFF};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++)
    Put32(hive, nk + 0x10 + 4 * i, fields[i]);
  hive[nk + 0x4C] = 4;
  hive.replace(nk + 0x50, 4, "ROOT");
  // Free space up to the security cell.
  Put32(hive, nk + 0x58, 0x80 - 0x20 - 0x58);
  const size_t sk = bin + 0x80;
  Put32(hive, sk, static_cast<uint32_t>(-0x30));
  hive.replace(sk + 4, 2, "sk");
  Put32(hive, sk + 8, 0x80);
  Put32(hive, sk + 12, 0x80);
  Put32(hive, sk + 16, 1);
  Put32(hive, sk + 20, 20);
  hive[sk + 24] = 1;      // a security descriptor with nothing in it
  hive[sk + 27] = '\x80'; // self-relative
  Put32(hive, sk + 0x30, 0x1000 - 0xB0);
  Checksum(hive);
  return hive;
}

// ---- Cells, for tests that patch a hive as an attacker would ----

// The file offset of a cell from the offset that the hive stores for it.
inline size_t CellAt(uint32_t stored) { return stored + 0x1000u; }

// The file offset of the first key cell named `name` (an ASCII name), or 0.
inline size_t FindKeyCell(const std::string &hive, const std::string &name) {
  for (size_t bin = 0x1000; bin + 0x20 <= hive.size();) {
    uint32_t binSize = Get32(hive, bin + 8);
    if (hive.compare(bin, 4, "hbin") != 0 || binSize == 0)
      return 0;
    for (size_t cell = bin + 0x20; cell + 4 <= bin + binSize;) {
      int32_t size = static_cast<int32_t>(Get32(hive, cell));
      size_t length = size < 0
                          ? static_cast<size_t>(-static_cast<int64_t>(size))
                          : static_cast<size_t>(size);
      if (length == 0)
        return 0;
      if (size < 0 && hive.compare(cell + 4, 2, "nk") == 0 &&
          static_cast<unsigned char>(hive[cell + 0x4C]) == name.size() &&
          hive[cell + 0x4D] == 0 &&
          hive.compare(cell + 0x50, name.size(), name) == 0)
        return cell;
      cell += length;
    }
    bin += binSize;
  }
  return 0;
}

// The file offset of the value cell at `index` in a key's list of values.
inline size_t ValueCell(const std::string &hive, size_t key, size_t index) {
  return CellAt(Get32(hive, CellAt(Get32(hive, key + 0x2C)) + 4 + 4 * index));
}

// Whether the cell at a file offset is in use.
inline bool CellInUse(const std::string &hive, size_t cell) {
  return (Get32(hive, cell) & 0x80000000u) != 0;
}
