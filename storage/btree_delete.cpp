// Deleting a key from an index: successor replacement for a key in an
// internal node, then borrowing from or merging with a sibling level by
// level towards the root, and collapsing a root left without keys.
#include <cstring>

#include "storage/btree.h"
#include "storage/disk/fault.h"
#include "storage/file_set.h"

namespace {

struct path_entry {
  recpos pos;
  int child;
};

class deleter {
 public:
  explicit deleter(const keyed_file& f)
      : f_(f),
        fs_(f.fs()),
        node_(view_of(f, node_buf_)),
        sib_(view_of(f, sibling_buf_)),
        parent_(view_of(f, parent_buf_)) {}
  void run(const u8* key);

 private:
  void push(recpos p, int c) {
    FILES_ASSERT(depth_ < MAX_DEPTH, "index path deeper than 32 levels");
    path_[static_cast<std::size_t>(depth_++)] = {p, c};
  }
  void move_entries(const node_view& v, int from, int to, int n) const;
  void move_children(const node_view& v, int from, int to, int n) const;
  void copy_entries(const node_view& dst, int to, const node_view& src, int from, int n) const;
  static void copy_children(const node_view& dst, int to, const node_view& src, int from, int n);
  void remove_from_parent(int j, int c) const;
  bool merge(recpos cur, recpos s, recpos p, int ci, int j);
  void redistribute(recpos cur, recpos s, recpos p, int ci, int j);
  void write_node(recpos pos, const std::array<u8, NODESIZE>& buf) { fs_.write(f_.index, pos, buf.data(), NODESIZE); }

  const keyed_file& f_;
  file_set& fs_;
  std::array<u8, NODESIZE> node_buf_{};
  std::array<u8, NODESIZE> sibling_buf_{};
  std::array<u8, NODESIZE> parent_buf_{};
  node_view node_;
  node_view sib_;
  node_view parent_;
  std::array<path_entry, MAX_DEPTH> path_{};
  int depth_ = 0;
};

// Moves n entries (key and data position) inside one node.
void deleter::move_entries(const node_view& v, int from, int to, int n) const {
  if (n <= 0) return;
  std::memmove(v.key(to), v.key(from), KEY_LEN * static_cast<std::size_t>(n));
  std::memmove(v.b + v.data_at(to), v.b + v.data_at(from), 4 * static_cast<std::size_t>(n));
}
void deleter::move_children(const node_view& v, int from, int to, int n) const {
  if (n <= 0) return;
  std::memmove(v.b + v.child_at(to), v.b + v.child_at(from), 4 * static_cast<std::size_t>(n));
}
void deleter::copy_entries(const node_view& dst, int to, const node_view& src, int from, int n) const {
  for (int k = 0; k < n; ++k) {
    std::memcpy(dst.key(to + k), src.key(from + k), KEY_LEN);
    dst.set_data_pos(to + k, src.data_pos(from + k));
  }
}
void deleter::copy_children(const node_view& dst, int to, const node_view& src, int from, int n) {
  for (int k = 0; k < n; ++k) dst.set_child(to + k, src.child(from + k));
}

// Takes entry j and child c out of the parent.
void deleter::remove_from_parent(int j, int c) const {
  const int count = parent_.count();
  move_entries(parent_, j + 1, j, count - 1 - j);
  move_children(parent_, c + 1, c, count - c);
  parent_.set_count(count - 1);
}

// Returns true when the root collapsed and the deletion is over.
bool deleter::merge(recpos cur, recpos s, recpos p, int ci, int j) {
  const int a = node_.count();
  const int b = sib_.count();
  if (ci >= 1) {  // the left sibling takes the separator and this node
    copy_entries(sib_, b, parent_, j, 1);
    copy_entries(sib_, b + 1, node_, 0, a);
    copy_children(sib_, b + 1, node_, 0, a + 1);
    sib_.set_count(b + 1 + a);
    remove_from_parent(j, j + 1);
  } else {  // the right sibling makes room in front for this node
    move_entries(sib_, 0, a + 1, b);
    move_children(sib_, 0, a + 1, b + 1);
    copy_entries(sib_, 0, node_, 0, a);
    copy_entries(sib_, a, parent_, 0, 1);
    copy_children(sib_, 0, node_, 0, a + 1);
    sib_.set_count(a + 1 + b);
    remove_from_parent(0, 0);
  }
  free_node(f_, cur);
  if (p == 0 && parent_.count() == 0) {
    free_node(f_, s);
    write_node(0, sibling_buf_);
    return true;
  }
  write_node(s, sibling_buf_);
  write_node(p, parent_buf_);
  return false;
}

void deleter::redistribute(recpos cur, recpos s, recpos p, int ci, int j) {
  const int a = node_.count();
  const int b = sib_.count();
  if (ci == 0) {  // borrow from the right sibling
    const int d = (a + b) / 2 - a - 1;
    copy_entries(node_, a, parent_, 0, 1);
    copy_entries(node_, a + 1, sib_, 0, d);
    copy_children(node_, a + 1, sib_, 0, d + 1);
    node_.set_count(a + 1 + d);
    copy_entries(parent_, 0, sib_, d, 1);
    move_entries(sib_, d + 1, 0, b - d - 1);
    move_children(sib_, d + 1, 0, b - d);
    sib_.set_count(b - d - 1);
  } else {  // borrow from the left sibling
    const int h = (a + b) / 2;
    const int e = b - h - 1;
    move_entries(node_, 0, e + 1, a);
    move_children(node_, 0, e + 1, a + 1);
    copy_entries(node_, 0, sib_, h + 1, e);
    copy_entries(node_, e, parent_, j, 1);
    copy_children(node_, 0, sib_, h + 1, e + 1);
    node_.set_count(a + e + 1);
    copy_entries(parent_, j, sib_, h, 1);
    sib_.set_count(h);
  }
  write_node(cur, node_buf_);
  write_node(s, sibling_buf_);
  write_node(p, parent_buf_);
}

void deleter::run(const u8* key) {
  recpos cur = 0;
  int i = 0;
  // Each node on the path is checked against its parent's keys before any
  // of its keys move: a key out of place would be carried into others.
  // The nodes on the way are searched where they lie in the cache; only
  // the one whose key goes is copied, to be changed.
  key_bounds bounds;
  for (;;) {
    const node_ref n = node_at(f_, cur);
    check_bounds(n, bounds);
    const search_result r = node_search(n, key);
    if (r.found) {
      i = r.index;
      std::memcpy(node_buf_.data(), n.b, NODESIZE);
      break;
    }
    push(cur, r.index);
    bounds = bounds.of_child(n, r.index);
    cur = n.child(r.index);
    FILES_ASSERT(cur >= 0, "key to remove is not in the index");
  }

  if (!node_.is_leaf()) {
    const recpos k = cur;
    push(k, i + 1);
    bounds = bounds.of_child(node_, i + 1);
    cur = node_.child(i + 1);
    FILES_ASSERT(cur >= 0, "internal node lacks the child right of a key");
    node_ref n = node_at(f_, cur);
    check_bounds(n, bounds);
    while (!n.is_leaf()) {
      push(cur, 0);
      bounds = bounds.of_child(n, 0);
      cur = n.child(0);
      FILES_ASSERT(cur >= 0, "internal node lacks its first child");
      n = node_at(f_, cur);
      check_bounds(n, bounds);
    }
    std::memcpy(node_buf_.data(), n.b, NODESIZE);
    fs_.write_recpos(f_.index, k + node_.data_at(i), node_.data_pos(0));
    fs_.write(f_.index, k + node_.key_at(i), node_.key(0), KEY_LEN);
    i = 0;
  }

  move_entries(node_, i + 1, i, node_.count() - 1 - i);
  move_children(node_, i + 1, i, node_.count() - i);
  node_.set_count(node_.count() - 1);
  write_node(cur, node_buf_);
  // A checked leaf less one entry, left with enough keys, passes the
  // checks; a leaf rebalanced below is checked again when next read.
  if (node_.count() >= min_keys(ORDER) || depth_ == 0) mark_checked(f_, cur);

  while (node_.count() < min_keys(ORDER) && depth_ > 0) {
    const path_entry top = path_[static_cast<std::size_t>(depth_ - 1)];
    const recpos p = top.pos;
    const int ci = top.child;
    read_node(f_, p, parent_buf_);
    FILES_ASSERT(ci >= 0 && ci <= parent_.count() && parent_.count() >= 1, "parent node lost the path's child");
    const int j = ci >= 1 ? ci - 1 : 0;
    const recpos s = ci >= 1 ? parent_.child(ci - 1) : parent_.child(1);
    FILES_ASSERT(s >= 0, "internal node lacks a sibling child");
    read_node(f_, s, sibling_buf_);
    check_bounds(sib_, key_bounds{}.of_child(parent_, ci >= 1 ? ci - 1 : 1));
    const int a = node_.count();
    const int b = sib_.count();
    if (a + b < ORDER - 1) {
      if (merge(cur, s, p, ci, j)) return;
    } else {
      redistribute(cur, s, p, ci, j);
    }
    --depth_;
    node_buf_ = parent_buf_;
    cur = p;
  }
}

}  // namespace

void btree_delete(const keyed_file& f, recpos rec_pos, std::span<const u8> rec, const u8* key) {
  step s(f.fs());
  free_record(f.data, rec_pos, rec);
  deleter(f).run(key);
  s.commit();
}
