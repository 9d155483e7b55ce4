#pragma once
// Builds a whole index file at once from keys already in order: a B-tree
// of nodes in the program's format (storage/disk/layout.h),
// root at offset 0, every leaf at the same depth, every node but the root
// at least half full, so that the program's insertion and deletion carry
// on from it as from a tree they grew themselves.
#include <array>
#include <span>
#include <vector>

#include "storage/disk/layout.h"

struct index_entry {
  std::array<u8, KEY_LEN> key;
  recpos pos;
};

// entries ascend strictly (keys compared with A-Z folded); none: an empty
// file, which is an empty index.
std::vector<u8> build_index(std::span<const index_entry> entries);
