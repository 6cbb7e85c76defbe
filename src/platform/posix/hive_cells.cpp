// A key deleted from a hive at the level of its cells (see hive_cells.h).
//
// Divisions: the cells of the bins; what each key uses; the two walks (the
// keys that remain, the keys deleted); the changes and the header.
//
// Offsets inside cells are relative to the first bin (file offset 0x1000);
// this file works in file offsets throughout, as libhivex numbers its nodes.
#include "hive_cells.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

const uint32_t FirstBin = 0x1000;
const uint32_t NoCell = 0xFFFFFFFF;

// The allocated cells of a hive: where each begins and its size.
struct Cells {
  std::string &bytes;
  std::unordered_map<uint32_t, uint32_t> allocated;

  uint32_t Get32(uint32_t at) const {
    const unsigned char *p =
        reinterpret_cast<const unsigned char *>(bytes.data()) + at;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  uint16_t Get16(uint32_t at) const {
    const unsigned char *p =
        reinterpret_cast<const unsigned char *>(bytes.data()) + at;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  void Put32(uint32_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
      bytes[at + i] = static_cast<char>(value >> (8 * i));
  }
  void Put16(uint32_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value);
    bytes[at + 1] = static_cast<char>(value >> 8);
  }

  // The cell that a relative offset names, or 0 when it names none.
  uint32_t Cell(uint32_t relative) const {
    if (relative == NoCell || relative > 0x7FFFFFFF)
      return 0;
    uint32_t at = relative + FirstBin;
    return allocated.count(at) != 0 ? at : 0;
  }
  uint32_t Size(uint32_t cell) const {
    auto found = allocated.find(cell);
    return found != allocated.end() ? found->second : 0;
  }
  // Whether a cell holds `length` bytes at `offset` (counted from its start,
  // size field included); never for what is no allocated cell.
  bool Holds(uint32_t cell, uint32_t offset, uint32_t length) const {
    return uint64_t(offset) + length <= Size(cell);
  }
  bool Is(uint32_t cell, const char *signature) const {
    return Holds(cell, 6, 0) && bytes[cell + 4] == signature[0] &&
           bytes[cell + 5] == signature[1];
  }
};

} // namespace

// ---- The cells of the bins ----

static bool ReadCells(Cells &cells) {
  const std::string &bytes = cells.bytes;
  if (bytes.size() < FirstBin || bytes.compare(0, 4, "regf") != 0)
    return false;
  uint64_t end =
      std::min<uint64_t>(bytes.size(), uint64_t(FirstBin) + cells.Get32(0x28));
  uint64_t bin = FirstBin;
  while (bin + 0x20 <= end) {
    if (bytes.compare(bin, 4, "hbin") != 0)
      return false;
    uint32_t size = cells.Get32(static_cast<uint32_t>(bin + 8));
    if (size < 0x20 || (size & 0xFFF) != 0 || bin + size > end)
      return false;
    uint64_t cell = bin + 0x20;
    while (cell + 4 <= bin + size) {
      int32_t raw =
          static_cast<int32_t>(cells.Get32(static_cast<uint32_t>(cell)));
      uint32_t length = raw < 0 ? static_cast<uint32_t>(-int64_t(raw))
                                : static_cast<uint32_t>(raw);
      if (length < 4 || (length & 3) != 0 || cell + length > bin + size)
        return false;
      if (raw < 0)
        cells.allocated[static_cast<uint32_t>(cell)] = length;
      cell += length;
    }
    bin += size;
  }
  return true;
}

// ---- What each key uses ----

namespace {

// What one key names: the cells it uses itself (lists, values, data, class
// name), its security cell and its subkeys.
struct KeyUse {
  std::vector<uint32_t> own;
  std::vector<uint32_t> lists; // the subkey list and an index's lists
  uint32_t security = 0;
  std::vector<uint32_t> subkeys;
};

} // namespace

static bool IsKey(const Cells &cells, uint32_t cell) {
  return cell != 0 && cells.Is(cell, "nk") && cells.Holds(cell, 0x50, 0);
}

// The subkeys that a leaf list (lf, lh or li) names.
static void LeafEntries(const Cells &cells, uint32_t list,
                        std::vector<uint32_t> *subkeys) {
  uint32_t step = cells.Is(list, "li") ? 4 : 8;
  if (!cells.Is(list, "lf") && !cells.Is(list, "lh") && !cells.Is(list, "li"))
    return;
  uint32_t count = cells.Get16(list + 6);
  for (uint32_t i = 0; i < count && cells.Holds(list, 8 + step * (i + 1), 0);
       i++) {
    uint32_t key = cells.Cell(cells.Get32(list + 8 + step * i));
    if (IsKey(cells, key))
      subkeys->push_back(key);
  }
}

static KeyUse UseOf(const Cells &cells, uint32_t key, bool withContents) {
  KeyUse use;
  use.security = cells.Cell(cells.Get32(key + 0x30));
  if (!cells.Is(use.security, "sk") || !cells.Holds(use.security, 0x14, 0))
    use.security = 0;
  if (uint32_t name = cells.Cell(cells.Get32(key + 0x34)))
    use.own.push_back(name);
  if (!withContents)
    return use;
  if (uint32_t list = cells.Cell(cells.Get32(key + 0x20))) {
    use.lists.push_back(list);
    if (cells.Is(list, "ri")) {
      uint32_t count = cells.Get16(list + 6);
      for (uint32_t i = 0; i < count && cells.Holds(list, 8 + 4 * (i + 1), 0);
           i++) {
        uint32_t leaf = cells.Cell(cells.Get32(list + 8 + 4 * i));
        if (leaf == 0 || cells.Is(leaf, "ri"))
          continue;
        use.lists.push_back(leaf);
        LeafEntries(cells, leaf, &use.subkeys);
      }
    } else {
      LeafEntries(cells, list, &use.subkeys);
    }
  }
  uint32_t values = cells.Cell(cells.Get32(key + 0x2C));
  if (values == 0)
    return use;
  use.own.push_back(values);
  uint32_t count = cells.Get32(key + 0x28);
  for (uint32_t i = 0; i < count && cells.Holds(values, 4 + 4 * (i + 1), 0);
       i++) {
    uint32_t value = cells.Cell(cells.Get32(values + 4 + 4 * i));
    if (value == 0 || !cells.Is(value, "vk") || !cells.Holds(value, 0x18, 0))
      continue;
    use.own.push_back(value);
    uint32_t length = cells.Get32(value + 8);
    if ((length & 0x80000000) != 0 || length == 0)
      continue; // the data is held in the value cell itself
    uint32_t data = cells.Cell(cells.Get32(value + 0x0C));
    if (data == 0)
      continue;
    use.own.push_back(data);
    // Big data: a list of segments, each a cell of its own.
    if (!cells.Is(data, "db") || !cells.Holds(data, 12, 0))
      continue;
    uint32_t segments = cells.Cell(cells.Get32(data + 8));
    if (segments == 0)
      continue;
    use.own.push_back(segments);
    uint32_t parts = cells.Get16(data + 6);
    for (uint32_t j = 0; j < parts && cells.Holds(segments, 4 + 4 * (j + 1), 0);
         j++) {
      if (uint32_t part = cells.Cell(cells.Get32(segments + 4 + 4 * j)))
        use.own.push_back(part);
    }
  }
  return use;
}

// ---- The two walks ----

namespace {

struct Walk {
  std::unordered_set<uint32_t> keys;  // the keys reached
  std::unordered_set<uint32_t> cells; // every cell they use, keys included
  std::unordered_map<uint32_t, int>
      listUsers; // subkey list cells: by how many keys
  std::unordered_map<uint32_t, int> securityUsers;
};

} // namespace

// Every key reached from `start` and what it uses. The edge from `parent` to
// `node` is not taken; with contentsOnly, `node` is reached but its values
// and subkeys are not.
static void WalkFrom(const Cells &cells, uint32_t start, uint32_t parent,
                     uint32_t node, bool contentsOnly, Walk *walk) {
  std::vector<uint32_t> pending = {start};
  while (!pending.empty()) {
    uint32_t key = pending.back();
    pending.pop_back();
    if (!walk->keys.insert(key).second)
      continue;
    bool emptied = contentsOnly && key == node;
    KeyUse use = UseOf(cells, key, !emptied);
    walk->cells.insert(key);
    walk->cells.insert(use.own.begin(), use.own.end());
    for (uint32_t list : use.lists) {
      walk->cells.insert(list);
      walk->listUsers[list]++;
    }
    if (use.security != 0) {
      walk->cells.insert(use.security);
      walk->securityUsers[use.security]++;
    }
    for (uint32_t subkey : use.subkeys) {
      if (key == parent && subkey == node && !contentsOnly)
        continue;
      pending.push_back(subkey);
    }
  }
}

// ---- The changes and the header ----

static void FreeCell(Cells &cells, uint32_t cell) {
  cells.Put32(cell, cells.Size(cell));
}

// Takes `node` out of the leaf list; returns how many entries went.
static uint32_t DropFromLeaf(Cells &cells, uint32_t list, uint32_t node) {
  uint32_t step = cells.Is(list, "li") ? 4 : 8;
  uint32_t count = cells.Get16(list + 6);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count && cells.Holds(list, 8 + step * (i + 1), 0);
       i++) {
    uint32_t at = list + 8 + step * i;
    if (cells.Get32(at) + FirstBin == node)
      continue;
    if (kept != i)
      std::memmove(&cells.bytes[list + 8 + step * kept], &cells.bytes[at],
                   step);
    kept++;
  }
  cells.Put16(list + 6, static_cast<uint16_t>(kept));
  return count - kept;
}

// Takes `node` out of the parent's subkey list; the lists that are left
// empty in *emptied. These stay allocated: a cell that the hive names twice
// in different roles cannot be told from one that it names once, and a few
// bytes unused harm no reader.
static std::string DropSubkey(Cells &cells, uint32_t parent, uint32_t node,
                              std::vector<uint32_t> *emptied) {
  uint32_t list = cells.Cell(cells.Get32(parent + 0x20));
  if (list == 0)
    return "its parent lists no subkeys";
  uint32_t dropped = 0;
  uint32_t remaining = 0;
  if (cells.Is(list, "ri")) {
    uint32_t count = cells.Get16(list + 6);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count && cells.Holds(list, 8 + 4 * (i + 1), 0);
         i++) {
      uint32_t leaf = cells.Cell(cells.Get32(list + 8 + 4 * i));
      if (leaf != 0 && !cells.Is(leaf, "ri")) {
        dropped += DropFromLeaf(cells, leaf, node);
        if (cells.Get16(leaf + 6) == 0) {
          emptied->push_back(leaf);
          continue;
        }
        remaining += cells.Get16(leaf + 6);
      }
      cells.Put32(list + 8 + 4 * kept, cells.Get32(list + 8 + 4 * i));
      kept++;
    }
    cells.Put16(list + 6, static_cast<uint16_t>(kept));
  } else if (cells.Is(list, "lf") || cells.Is(list, "lh") ||
             cells.Is(list, "li")) {
    dropped = DropFromLeaf(cells, list, node);
    remaining = cells.Get16(list + 6);
  } else {
    return "its parent's list of subkeys is of no known kind";
  }
  if (dropped == 0)
    return "its parent's list of subkeys does not hold it";
  if (remaining == 0) {
    emptied->push_back(list);
    cells.Put32(parent + 0x20, NoCell);
  }
  cells.Put32(parent + 0x18, remaining);
  return std::string();
}

// Drops references to a security cell, unlinking it from the hive's ring of
// security cells when none is left.
static void Unreference(Cells &cells, uint32_t security, int deleted,
                        bool stillUsed) {
  uint32_t count = cells.Get32(security + 0x10);
  uint32_t left = count > static_cast<uint32_t>(deleted) ? count - deleted : 0;
  if (stillUsed || left > 0) {
    cells.Put32(security + 0x10, std::max<uint32_t>(left, stillUsed ? 1 : 0));
    return;
  }
  uint32_t next = cells.Cell(cells.Get32(security + 8));
  uint32_t previous = cells.Cell(cells.Get32(security + 0x0C));
  bool ring = next != 0 && previous != 0 && next != security &&
              cells.Is(next, "sk") && cells.Is(previous, "sk") &&
              cells.Holds(next, 0x14, 0) && cells.Holds(previous, 0x14, 0);
  if (!ring) {
    cells.Put32(security + 0x10, 0);
    return; // kept in place rather than cut out of a ring it may be in
  }
  cells.Put32(previous + 8, cells.Get32(security + 8));
  cells.Put32(next + 0x0C, cells.Get32(security + 0x0C));
  FreeCell(cells, security);
}

static void Restamp(Cells &cells) {
  uint32_t sequence = cells.Get32(4) + 1;
  cells.Put32(4, sequence);
  cells.Put32(8, sequence);
  const uint64_t EpochDifference = 11644473600ull;
  uint64_t ticks =
      (static_cast<uint64_t>(std::time(nullptr)) + EpochDifference) *
      10000000ull;
  cells.Put32(0x0C, static_cast<uint32_t>(ticks));
  cells.Put32(0x10, static_cast<uint32_t>(ticks >> 32));
  uint32_t sum = 0;
  for (uint32_t at = 0; at < 0x1FC; at += 4)
    sum ^= cells.Get32(at);
  cells.Put32(0x1FC, sum);
}

std::string DeleteKeyCells(std::string &hive, uint32_t parent, uint32_t node,
                           bool contentsOnly) {
  std::string original = hive;
  Cells cells{hive, {}};
  if (!ReadCells(cells))
    return "the hive's cells cannot be told apart";
  if (!IsKey(cells, node) || !IsKey(cells, parent))
    return "it is not a key cell of the hive";
  uint32_t root = cells.Cell(cells.Get32(0x24));
  if (!IsKey(cells, root) || node == root)
    return "the hive's root key stays";

  Walk remain;
  WalkFrom(cells, root, parent, node, contentsOnly, &remain);
  if (!contentsOnly && remain.keys.count(parent) == 0)
    return "its parent is not reached from the hive's root";
  Walk deleted;
  WalkFrom(cells, node, 0, 0, false, &deleted);
  if (contentsOnly) {
    // The key itself, its class name and security stay.
    KeyUse own = UseOf(cells, node, false);
    deleted.keys.erase(node);
    deleted.cells.erase(node);
    for (uint32_t cell : own.own)
      deleted.cells.erase(cell);
    if (own.security != 0 && --deleted.securityUsers[own.security] == 0)
      deleted.securityUsers.erase(own.security);
  }

  std::vector<uint32_t> emptied;
  if (contentsOnly) {
    cells.Put32(node + 0x18, 0);
    cells.Put32(node + 0x20, NoCell);
    cells.Put32(node + 0x28, 0);
    cells.Put32(node + 0x2C, NoCell);
  } else {
    // A list of subkeys that another key names as well cannot be changed in
    // place without changing that key too.
    for (uint32_t list : UseOf(cells, parent, true).lists) {
      if (remain.listUsers[list] > 1) {
        hive = original;
        return "its parent's list of subkeys is shared with another key";
      }
    }
    std::string why = DropSubkey(cells, parent, node, &emptied);
    if (!why.empty()) {
      hive = original;
      return why;
    }
  }

  // Security cells first: a security cell is freed only through its ring.
  for (const auto &entry : deleted.securityUsers) {
    int deletedUsers = 0;
    for (uint32_t key : deleted.keys) {
      if (remain.keys.count(key) == 0 &&
          UseOf(cells, key, false).security == entry.first)
        deletedUsers++;
    }
    if (deletedUsers > 0)
      Unreference(cells, entry.first, deletedUsers,
                  remain.cells.count(entry.first) != 0);
    deleted.cells.erase(entry.first);
  }
  for (uint32_t cell : deleted.cells) {
    if (remain.cells.count(cell) == 0 && cells.Get32(cell) >> 31 != 0)
      FreeCell(cells, cell);
  }
  Restamp(cells);
  return std::string();
}

std::string DeleteValueCells(std::string &hive, uint32_t node, uint32_t value) {
  std::string original = hive;
  Cells cells{hive, {}};
  if (!ReadCells(cells))
    return "the hive's cells cannot be told apart";
  uint32_t root = cells.Cell(cells.Get32(0x24));
  if (!IsKey(cells, node) || !IsKey(cells, root))
    return "it is not a key cell of the hive";
  uint32_t list = cells.Cell(cells.Get32(node + 0x2C));
  if (list == 0)
    return "the key lists no values";
  // What the value uses, from a key that names it alone.
  std::vector<uint32_t> used;
  uint32_t count = cells.Get32(node + 0x28);
  uint32_t kept = 0;
  bool dropped = false;
  for (uint32_t i = 0; i < count && cells.Holds(list, 4 + 4 * (i + 1), 0);
       i++) {
    uint32_t entry = cells.Get32(list + 4 + 4 * i);
    if (!dropped && cells.Cell(entry) == value) {
      dropped = true;
      continue;
    }
    cells.Put32(list + 4 + 4 * kept, entry);
    kept++;
  }
  if (!dropped) {
    hive = original;
    return "the key's list of values does not hold it";
  }
  if (IsKey(cells, value) || !cells.Is(value, "vk")) {
    hive = original;
    return "it is not a value cell";
  }
  // The value's cells: its own, its data's, big data's segments.
  used.push_back(value);
  uint32_t length = cells.Get32(value + 8);
  uint32_t data = (length & 0x80000000) == 0 && length != 0
                      ? cells.Cell(cells.Get32(value + 0x0C))
                      : 0;
  if (data != 0) {
    used.push_back(data);
    if (cells.Is(data, "db") && cells.Holds(data, 12, 0)) {
      if (uint32_t segments = cells.Cell(cells.Get32(data + 8))) {
        used.push_back(segments);
        uint32_t parts = cells.Get16(data + 6);
        for (uint32_t j = 0;
             j < parts && cells.Holds(segments, 4 + 4 * (j + 1), 0); j++) {
          if (uint32_t part = cells.Cell(cells.Get32(segments + 4 + 4 * j)))
            used.push_back(part);
        }
      }
    }
  }
  cells.Put32(node + 0x28, kept);
  if (kept == 0)
    cells.Put32(node + 0x2C, NoCell); // the empty list stays allocated, unused
  // What the hive still uses once the value is out of the list.
  Walk remain;
  WalkFrom(cells, root, 0, 0, false, &remain);
  for (uint32_t cell : used) {
    if (remain.cells.count(cell) == 0 && cells.Get32(cell) >> 31 != 0)
      FreeCell(cells, cell);
  }
  Restamp(cells);
  return std::string();
}
