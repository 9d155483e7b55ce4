// Node layout (see storage/btree.cpp): children at 0, record positions at
// 4 * 19 = 76, keys at 8 * 19 - 4 = 148, count (i16) at 510.  Unused slots
// are 0xFF, as in the root the program writes into an empty file.
#include "admin/index_builder.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int ORDER = 19, NODE = 512, KEY = 20;
constexpr int MAX_KEYS = ORDER - 1;

// Keys a full subtree of the given height holds: 19^height - 1.
std::size_t capacity(int height) {
  std::size_t c = 1;
  for (int i = 0; i < height; ++i) c *= ORDER;
  return c - 1;
}

struct builder {
  std::span<const index_entry> e;
  std::vector<u8> file;

  recpos new_node() {
    const auto pos = static_cast<recpos>(file.size());
    file.resize(file.size() + NODE, 0xFF);
    return pos;
  }
  void put_entry(recpos node, int i, const index_entry& x) {
    u8* b = file.data() + node;
    put_i32(b + 4 * ORDER + 4 * i, x.pos);
    std::memcpy(b + 8 * ORDER - 4 + KEY * i, x.key.data(), KEY);
  }

  // The subtree of entries [lo, hi) of the given height; returns its node.
  // Its children are as few as hold the keys, and share them evenly, so a
  // child of a node that needed c >= 2 children gets more than half of a
  // full subtree's keys, and so at least half of the child's own slots.
  recpos build(std::size_t lo, std::size_t hi, int height) {
    const recpos node = new_node();
    const std::size_t n = hi - lo;
    if (height == 1) {
      for (std::size_t i = 0; i < n; ++i) put_entry(node, static_cast<int>(i), e[lo + i]);
      put_i16(file.data() + node + 510, static_cast<std::int16_t>(n));
      return node;
    }
    const std::size_t below = capacity(height - 1);
    const std::size_t children = std::max<std::size_t>(2, (n + 1 + below) / (below + 1));
    const std::size_t share = (n - (children - 1)) / children;
    std::size_t extra = (n - (children - 1)) % children;
    std::size_t at = lo;
    for (std::size_t c = 0; c < children; ++c) {
      const std::size_t take = share + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
      const recpos child = build(at, at + take, height - 1);
      put_i32(file.data() + node + 4 * c, child);
      at += take;
      if (c + 1 < children) put_entry(node, static_cast<int>(c), e[at++]);
    }
    put_i16(file.data() + node + 510, static_cast<std::int16_t>(children - 1));
    return node;
  }
};

}  // namespace

std::vector<u8> build_index(std::span<const index_entry> entries) {
  builder b{entries, {}};
  if (entries.empty()) return {};
  int height = 1;
  while (capacity(height) < entries.size()) ++height;
  b.build(0, entries.size(), height);
  static_assert(MAX_KEYS == 18);
  return std::move(b.file);
}
