// Deleting a key from an index: successor replacement for a key in an
// internal node, then borrowing from or merging with a sibling level by
// level towards the root, and collapsing a root left without keys.
#include <cstring>

#include "storage/btree.h"
#include "storage/fatal.h"

namespace {

struct path_entry {
  recpos pos;
  int child;
};

struct path_stack {
  std::array<path_entry, MAXKEY> e{};
  int n = 0;
};

#define PUSH(path, p, c)                                   \
  do {                                                     \
    FILES_ASSERT((path).n < MAXKEY, "n < MAXKEY");         \
    (path).e[(path).n++] = path_entry{(p), (c)};           \
  } while (0)

std::size_t kl() { return static_cast<std::size_t>(key_len); }

// Moves n entries (key and data position) inside one node.
void move_entries(const node_view& v, int from, int to, int n) {
  if (n <= 0) return;
  std::memmove(v.key(to), v.key(from), kl() * static_cast<std::size_t>(n));
  std::memmove(v.b + 4 * order + 4 * to, v.b + 4 * order + 4 * from, 4 * static_cast<std::size_t>(n));
}
void move_children(const node_view& v, int from, int to, int n) {
  if (n <= 0) return;
  std::memmove(v.b + 4 * to, v.b + 4 * from, 4 * static_cast<std::size_t>(n));
}
void copy_entries(const node_view& dst, int to, const node_view& src, int from, int n) {
  for (int k = 0; k < n; ++k) {
    std::memcpy(dst.key(to + k), src.key(from + k), kl());
    dst.set_data_pos(to + k, src.data_pos(from + k));
  }
}
void copy_children(const node_view& dst, int to, const node_view& src, int from, int n) {
  for (int k = 0; k < n; ++k) dst.set_child(to + k, src.child(from + k));
}

// Takes entry j and child c out of the parent.
void remove_from_parent(const node_view& parent, int j, int c) {
  const int count = parent.count();
  move_entries(parent, j + 1, j, count - 1 - j);
  move_children(parent, c + 1, c, count - c);
  parent.set_count(count - 1);
}

// Returns true when the root collapsed and the deletion is over.
bool merge(recpos cur, recpos s, recpos p, int ci, int j) {
  const node_view node{node_buf.data()};
  const node_view sib{sibling_buf.data()};
  const node_view parent{parent_buf.data()};
  const int a = node.count();
  const int b = sib.count();
  if (ci >= 1) {  // the left sibling takes the separator and this node
    copy_entries(sib, b, parent, j, 1);
    copy_entries(sib, b + 1, node, 0, a);
    copy_children(sib, b + 1, node, 0, a + 1);
    sib.set_count(b + 1 + a);
    remove_from_parent(parent, j, j + 1);
  } else {  // the right sibling makes room in front for this node
    move_entries(sib, 0, a + 1, b);
    move_children(sib, 0, a + 1, b + 1);
    copy_entries(sib, 0, node, 0, a);
    copy_entries(sib, a, parent, 0, 1);
    copy_children(sib, 0, node, 0, a + 1);
    sib.set_count(a + 1 + b);
    remove_from_parent(parent, 0, 0);
  }
  free_node(cur);
  if (p == 0 && parent.count() == 0) {
    free_node(s);
    write_at(index_fd, 0, sibling_buf.data(), NODESIZE);
    return true;
  }
  write_at(index_fd, s, sibling_buf.data(), NODESIZE);
  write_at(index_fd, p, parent_buf.data(), NODESIZE);
  return false;
}

void redistribute(recpos cur, recpos s, recpos p, int ci, int j) {
  const node_view node{node_buf.data()};
  const node_view sib{sibling_buf.data()};
  const node_view parent{parent_buf.data()};
  const int a = node.count();
  const int b = sib.count();
  if (ci == 0) {  // borrow from the right sibling
    const int d = (a + b) / 2 - a - 1;
    copy_entries(node, a, parent, 0, 1);
    copy_entries(node, a + 1, sib, 0, d);
    copy_children(node, a + 1, sib, 0, d + 1);
    node.set_count(a + 1 + d);
    copy_entries(parent, 0, sib, d, 1);
    move_entries(sib, d + 1, 0, b - d - 1);
    move_children(sib, d + 1, 0, b - d);
    sib.set_count(b - d - 1);
  } else {  // borrow from the left sibling
    const int h = (a + b) / 2;
    const int e = b - h - 1;
    move_entries(node, 0, e + 1, a);
    move_children(node, 0, e + 1, a + 1);
    copy_entries(node, 0, sib, h + 1, e);
    copy_entries(node, e, parent, j, 1);
    copy_children(node, 0, sib, h + 1, e + 1);
    node.set_count(a + e + 1);
    copy_entries(parent, j, sib, h, 1);
    sib.set_count(h);
  }
  write_at(index_fd, cur, node_buf.data(), NODESIZE);
  write_at(index_fd, s, sibling_buf.data(), NODESIZE);
  write_at(index_fd, p, parent_buf.data(), NODESIZE);
}

}  // namespace

void btree_delete(int data_fd, recpos rec_pos, std::span<const u8> rec, int header_off,
                  const u8* key, int klen, int idx_fd) {
  index_fd = idx_fd;
  header_offset = static_cast<std::int16_t>(header_off);
  key_len = klen;
  set_order();
  free_record(data_fd, rec_pos, rec, header_off);

  path_stack path;
  recpos cur = 0;
  int i = 0;
  for (;;) {
    read_node(cur, node_buf);
    const search_result r = node_search(key);
    if (r.found) {
      i = r.index;
      break;
    }
    PUSH(path, cur, r.index);
    cur = node_view{node_buf.data()}.child(r.index);
    FILES_ASSERT(cur >= 0, "t >= 0");
  }

  const node_view node{node_buf.data()};
  if (!node.is_leaf()) {
    const recpos k = cur;
    PUSH(path, k, i + 1);
    cur = node.child(i + 1);
    FILES_ASSERT(cur >= 0, "t >= 0");
    read_node(cur, node_buf);
    while (!node.is_leaf()) {
      PUSH(path, cur, 0);
      cur = node.child(0);
      FILES_ASSERT(cur >= 0, "t >= 0");
      read_node(cur, node_buf);
    }
    write_recpos(index_fd, k + 4 * (order + i), node.data_pos(0));
    write_at(index_fd, k + 8 * order - 4 + i * key_len, node.key(0), key_len);
    i = 0;
  }

  move_entries(node, i + 1, i, node.count() - 1 - i);
  move_children(node, i + 1, i, node.count() - i);
  node.set_count(node.count() - 1);
  write_at(index_fd, cur, node_buf.data(), NODESIZE);

  const int min_keys = (order - 1) / 2;
  while (node.count() < min_keys && path.n > 0) {
    const path_entry top = path.e[path.n - 1];
    const recpos p = top.pos;
    const int ci = top.child;
    read_node(p, parent_buf);
    const node_view parent{parent_buf.data()};
    FILES_ASSERT(ci >= 0 && ci <= parent.count() && parent.count() >= 1, "t >= 0");
    const int j = ci >= 1 ? ci - 1 : 0;
    const recpos s = ci >= 1 ? parent.child(ci - 1) : parent.child(1);
    FILES_ASSERT(s >= 0, "t >= 0");
    read_node(s, sibling_buf);
    const int a = node.count();
    const int b = node_view{sibling_buf.data()}.count();
    if (a + b < order - 1) {
      if (merge(cur, s, p, ci, j)) return;
    } else {
      redistribute(cur, s, p, ci, j);
    }
    --path.n;
    node_buf = parent_buf;
    cur = p;
  }
}
