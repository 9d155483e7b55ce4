/*
 * Walks an index tree depth first from the node at offset 0, handing each node and each key, in
 * key order, to a tree_visitor. One walker carries the node count, the reader, the visitor and a
 * reached flag per node through the recursion. The flags turn a second visit into a reported skip,
 * and the depth cap stops an endless path.
 */
#include "storage/tree_walk.h"

#include <array>

namespace {

struct walker {
  recpos nodes;
  const node_reader& read;
  tree_visitor& v;
  std::vector<u8> reached;

  bool is_node(recpos p) const { return p >= 0 && p % NODESIZE == 0 && p / NODESIZE < nodes; }

  void walk(recpos from, int i, recpos pos, int depth, const u8* low, const u8* high) {
    if (depth >= MAX_DEPTH) return v.skipped(from, i, pos, skipped_link::too_deep);
    // Only offset 0 or an offset that passed is_node gets here, so the index is within reached.
    u8& seen = reached[static_cast<std::size_t>(pos / NODESIZE)];
    if (seen != 0) return v.skipped(from, i, pos, skipped_link::twice);
    seen = 1;
    std::array<u8, NODESIZE> scratch;
    const u8* b = read(pos, scratch.data());
    if (b == nullptr) return v.unreadable(pos);
    const node_ref n{b};
    if (!v.node(pos, depth, n, low, high) || !n.count_fits()) return;
    const int count = n.count();
    // k runs up to count so that the child after the last key is walked too. Child k lies between
    // keys k-1 and k, and is walked before entry k, which keeps the keys in order.
    for (int k = 0; k <= count; ++k) {
      if (!n.is_leaf()) {
        const recpos c = n.child(k);
        if (!is_node(c))
          v.skipped(pos, k, c, skipped_link::outside);
        else
          walk(pos, k, c, depth + 1, k == 0 ? low : n.key(k - 1), k == count ? high : n.key(k));
      }
      if (k < count) v.entry(pos, n, k);
    }
  }
};

}  // namespace

std::vector<u8> walk_tree(recpos nodes, const node_reader& read, tree_visitor& v) {
  walker w{nodes, read, v, std::vector<u8>(static_cast<std::size_t>(nodes), 0)};
  // An empty index has no root to read, so nothing is visited.
  if (nodes > 0) w.walk(NIL, 0, 0, 0, nullptr, nullptr);
  return std::move(w.reached);
}
