// Nodes as storage/disk/layout.h lays them out.  Unused slots are 0xFF, as in
// the root the program writes into an empty file.
#include "admin/repair/index_builder.h"

#include <algorithm>
#include <cstring>

namespace {

// Keys a full subtree of the given height holds: ORDER^height - 1.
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
    file.resize(file.size() + NODESIZE, 0xFF);
    return pos;
  }
  node_view node_at(recpos node) { return {file.data() + node}; }
  void put_entry(recpos node, int i, const index_entry& x) {
    node_at(node).set_data_pos(i, x.pos);
    std::memcpy(node_at(node).key(i), x.key.data(), KEY_LEN);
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
      node_at(node).set_count(static_cast<int>(n));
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
      node_at(node).set_child(static_cast<int>(c), child);
      at += take;
      if (c + 1 < children) put_entry(node, static_cast<int>(c), e[at++]);
    }
    node_at(node).set_count(static_cast<int>(children - 1));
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
  return std::move(b.file);
}
