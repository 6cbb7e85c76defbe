// A hive's cells, read and changed in a copy of the file's bytes. A key is
// deleted here rather than by libhivex, whose deletion frees every cell the
// deleted keys name (also a cell that a remaining key uses, when the hive
// shares it) and asserts on an offset that names no cell: a hive written by
// an attacker must never be left unreadable, nor stop the run.
#pragma once

#include <cstdint>
#include <string>

// Deletes the key whose cell is at file offset `node` (as libhivex numbers
// nodes) from the subkeys of the key at `parent`; with contentsOnly the key
// itself stays and loses its subkeys and values instead. Only the cells that
// no remaining key uses are freed: a value, list, data or class cell that a
// remaining key also names stays, and a security cell loses one reference
// per deleted key and is freed when it has none left. An offset that names
// no cell is never followed. The header's sequence numbers, time and
// checksum are brought up to date.
//
// Returns "" when done, or why the key cannot be deleted safely; the bytes
// are then as they were.
std::string DeleteKeyCells(std::string &hive, uint32_t parent, uint32_t node,
                           bool contentsOnly);

// Deletes the value whose cell is at file offset `value` from the list of
// values of the key at `node`: its cell, and its data's, are freed only when
// no remaining key uses them. Returns "" when done, or why the value cannot
// be deleted safely; the bytes are then as they were.
std::string DeleteValueCells(std::string &hive, uint32_t node, uint32_t value);
