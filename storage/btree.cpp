// Index files: B-trees of 512-byte nodes, root at offset 0.
//
// Node layout for key length L and order N = (L + 514) / (L + 8), all
// integers little-endian (for L = 20, N = 19):
//   OFFSET       SIZE         DESCRIPTION
//   0            4 * N        children: child node positions, NIL in a leaf
//   4*N          4 * (N-1)    data_pos: record position of each key
//   8*N - 4      L * (N-1)    keys, ascending
//   510          2            count: signed number of keys, 0 .. N-1
// Slots past count keep whatever was last written there.  A freed node's
// bytes 0-3 hold the next freed node (NIL in the last); its other bytes
// keep what they held.  An empty file, or a root with count 0, is an
// empty index.
#include "storage/btree.h"

#include <cstring>
#include <unistd.h>

#include "storage/fatal.h"
#include "storage/handles.h"

static_assert(8 * 19 - 4 + 20 * 18 <= COUNT_OFFSET, "order 19 arrays end before the count");
static_assert(8 * 20 - 4 + 20 * 19 > COUNT_OFFSET + 2, "order 20 would not fit");

int index_fd = -1;
int key_len = 20;
int order = 19;
recpos carry_child = NIL;
std::array<u8, NODESIZE> node_buf{};
std::array<u8, NODESIZE> sibling_buf{};
std::array<u8, NODESIZE> parent_buf{};

namespace {
inline u8 fold(u8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c + ('a' - 'A')) : c; }
}  // namespace

int compare_keys(const u8* a, const u8* b) {
  for (int i = 0; i < key_len; ++i) {
    const u8 x = fold(a[i]);
    const u8 y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void set_order() {
  FILES_ASSERT(key_len >= 1 && key_len <= 120, "key length gives an order of at least 4");
  order = (key_len + 514) / (key_len + 8);
}

search_result node_search(const u8* key) {
  const node_view n{node_buf.data()};
  int lo = 0;
  int hi = n.count() - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = compare_keys(n.key(mid), key);
    if (c == 0) return {true, mid};
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return {false, lo};
}

namespace {
// Finishes a node read whose first pread returned got bytes.
void complete_node_read(recpos pos, std::array<u8, NODESIZE>& buf, ssize_t got) {
  if (got != NODESIZE) {
    FILES_ASSERT(pos <= file_size(index_fd) - NODESIZE, "node lies within the index file");
    read_at(index_fd, pos, buf.data(), NODESIZE);  // retries, or reports the read error
  }
  const int count = node_view{buf.data()}.count();
  FILES_ASSERT(count >= 0 && count < order, "0 <= count < order");
}
}  // namespace

namespace {
// Reads the root into node_buf; false for an empty index file (nothing to
// read at offset 0).
bool read_root() {
  const ssize_t got = pread(index_fd, node_buf.data(), NODESIZE, 0);
  if (got == 0) return false;
  complete_node_read(0, node_buf, got);
  return true;
}
}  // namespace

void read_node(recpos pos, std::array<u8, NODESIZE>& buf) {
  FILES_ASSERT(pos >= 0 && pos % NODESIZE == 0, "node position is a multiple of 512");
  complete_node_read(pos, buf, pread(index_fd, buf.data(), NODESIZE, pos));
}

void btree_search(int data_fd, int idx_fd, recpos& pos_out, std::span<u8> rec, int klen, const u8* key) {
  index_fd = idx_fd;
  key_len = klen;
  set_order();
  pos_out = NIL;
  // The root is read first; an empty index file reads nothing at all.
  if (!read_root()) return;
  recpos p = 0;
  for (int depth = 0;; ++depth) {
    FILES_ASSERT(depth < MAXKEY, "n < MAXKEY");
    if (depth > 0) read_node(p, node_buf);
    const search_result r = node_search(key);
    const node_view n{node_buf.data()};
    if (r.found) {
      pos_out = n.data_pos(r.index);
      read_at(data_fd, pos_out, rec.data(), static_cast<int>(rec.size()));
      return;
    }
    p = n.child(r.index);
    if (is_nil(p)) return;
  }
}

recpos alloc_node() {
  const recpos head = read_recpos(misc_fd, header_offset + INDEX_FREE_OFFSET);
  if (is_nil(head)) return file_size(index_fd);
  verify_free_list(index_fd, head, NODESIZE, "free list of index nodes is well-formed");
  const recpos next = read_recpos(index_fd, head);
  write_recpos(misc_fd, header_offset + INDEX_FREE_OFFSET, next);
  return head;
}

void free_node(recpos node_pos) {
  const recpos head = read_recpos(misc_fd, header_offset + INDEX_FREE_OFFSET);
  write_recpos(index_fd, node_pos, head);
  write_recpos(misc_fd, header_offset + INDEX_FREE_OFFSET, node_pos);
}

namespace {

// A node's entries and children as they stand after an insertion that
// overfilled it: order entries and order + 1 children.
struct wide_node {
  std::array<u8, 128 * 4> keys;  // order * key_len bytes at most
  std::array<recpos, 64> data;
  std::array<recpos, 65> children;
};

void insert_in_place(const node_view& n, int i, const u8* key, recpos data, recpos left) {
  const int count = n.count();
  std::memmove(n.b + 4 * (i + 1), n.b + 4 * i, 4 * static_cast<std::size_t>(count + 1 - i));
  std::memmove(n.b + 4 * order + 4 * (i + 1), n.b + 4 * order + 4 * i, 4 * static_cast<std::size_t>(count - i));
  std::memmove(n.key(i + 1), n.key(i), static_cast<std::size_t>(key_len) * static_cast<std::size_t>(count - i));
  n.set_child(i, left);
  n.set_data_pos(i, data);
  std::memcpy(n.key(i), key, static_cast<std::size_t>(key_len));
  n.set_count(count + 1);
}

// Splits the full node in node_buf that must take (key, data, left) at
// insertion index i.  Fills lower and upper (starting from the node's own
// bytes) and returns the median's index in the widened node.
int split(int i, const u8* key, recpos data, recpos left, std::array<u8, NODESIZE>& lower,
          std::array<u8, NODESIZE>& upper, wide_node& w) {
  const node_view n{node_buf.data()};
  const auto kl = static_cast<std::size_t>(key_len);
  for (int k = 0, src = 0; k < order; ++k) {
    if (k == i) {
      std::memcpy(w.keys.data() + kl * k, key, kl);
      w.data[k] = data;
    } else {
      std::memcpy(w.keys.data() + kl * k, n.key(src), kl);
      w.data[k] = n.data_pos(src);
      ++src;
    }
  }
  for (int k = 0, src = 0; k <= order; ++k) w.children[k] = (k == i) ? left : n.child(src++);
  const int s = (i <= order / 2) ? order / 2 - 1 : order / 2;
  const int t = (i <= s) ? s + 1 : s;
  lower = node_buf;
  upper = node_buf;
  const node_view lo{lower.data()};
  const node_view up{upper.data()};
  for (int k = 0; k < t; ++k) {
    std::memcpy(lo.key(k), w.keys.data() + kl * k, kl);
    lo.set_data_pos(k, w.data[k]);
  }
  for (int k = 0; k <= t; ++k) lo.set_child(k, w.children[k]);
  lo.set_count(t);
  const int upper_count = order - 1 - t;
  for (int k = 0; k < upper_count; ++k) {
    std::memcpy(up.key(k), w.keys.data() + kl * (t + 1 + k), kl);
    up.set_data_pos(k, w.data[t + 1 + k]);
  }
  for (int k = 0; k <= upper_count; ++k) up.set_child(k, w.children[t + 1 + k]);
  up.set_count(upper_count);
  return t;
}

}  // namespace

int index_insert(recpos data_pos, const u8* key) {
  static_assert(sizeof(wide_node::data) / sizeof(recpos) >= 19);
  FILES_ASSERT(order <= 64 && order * key_len <= 512, "key length gives an order of at least 4");
  // The root is read once: an empty file reads nothing and gets its root
  // here; otherwise the descent starts from the root already in node_buf.
  if (!read_root()) {
    node_buf.fill(0xFF);
    const node_view n{node_buf.data()};
    n.set_count(1);
    n.set_data_pos(0, data_pos);
    std::memcpy(n.key(0), key, static_cast<std::size_t>(key_len));
    write_at(index_fd, 0, node_buf.data(), NODESIZE);
    return 0;
  }
  carry_child = NIL;
  recpos carry_pos = NIL;
  std::array<u8, NODESIZE> carry_key{};
  if (btree_insert(0, carry_pos, carry_key.data(), data_pos, key, 0, true) == 1) return 1;
  if (is_nil(carry_pos)) return 0;
  read_node(0, node_buf);
  const search_result r = node_search(carry_key.data());
  FILES_ASSERT(!r.found, "c != 0");
  const node_view n{node_buf.data()};
  if (n.count() < order - 1) {
    insert_in_place(n, r.index, carry_key.data(), carry_pos, carry_child);
    write_at(index_fd, 0, node_buf.data(), NODESIZE);
    return 0;
  }
  std::array<u8, NODESIZE> lower{};
  std::array<u8, NODESIZE> upper{};
  wide_node w{};
  const int t = split(r.index, carry_key.data(), carry_pos, carry_child, lower, upper, w);
  const recpos p = alloc_node();
  write_at(index_fd, p, lower.data(), NODESIZE);
  const recpos q = alloc_node();
  write_at(index_fd, q, upper.data(), NODESIZE);
  n.set_count(1);
  n.set_child(0, p);
  n.set_child(1, q);
  n.set_data_pos(0, w.data[t]);
  std::memcpy(n.key(0), w.keys.data() + static_cast<std::size_t>(key_len) * t, static_cast<std::size_t>(key_len));
  write_at(index_fd, 0, node_buf.data(), NODESIZE);
  return 0;
}

int btree_insert(recpos node_pos, recpos& carry_pos, u8* carry_key, recpos data_pos, const u8* key, int depth,
                 bool loaded) {
  if (is_nil(node_pos)) {
    carry_pos = data_pos;
    std::memcpy(carry_key, key, static_cast<std::size_t>(key_len));
    return 0;
  }
  FILES_ASSERT(depth < MAXKEY, "n < MAXKEY");
  if (!loaded) read_node(node_pos, node_buf);
  search_result r = node_search(key);
  if (r.found) return 1;
  recpos own_pos = NIL;
  std::array<u8, NODESIZE> own_key{};
  const recpos below = node_view{node_buf.data()}.child(r.index);
  if (btree_insert(below, own_pos, own_key.data(), data_pos, key, depth + 1) == 1) return 1;
  if (is_nil(own_pos)) {
    carry_pos = NIL;
    return 0;
  }
  if (node_pos == 0) {
    carry_pos = own_pos;
    std::memcpy(carry_key, own_key.data(), static_cast<std::size_t>(key_len));
    return 0;
  }
  read_node(node_pos, node_buf);
  r = node_search(own_key.data());
  FILES_ASSERT(!r.found, "c != 0");
  const node_view n{node_buf.data()};
  if (n.count() < order - 1) {
    insert_in_place(n, r.index, own_key.data(), own_pos, carry_child);
    write_at(index_fd, node_pos, node_buf.data(), NODESIZE);
    carry_pos = NIL;
    return 0;
  }
  const recpos fresh = alloc_node();
  std::array<u8, NODESIZE> lower{};
  std::array<u8, NODESIZE> upper{};
  wide_node w{};
  const int t = split(r.index, own_key.data(), own_pos, carry_child, lower, upper, w);
  carry_pos = w.data[t];
  std::memcpy(carry_key, w.keys.data() + static_cast<std::size_t>(key_len) * t, static_cast<std::size_t>(key_len));
  write_at(index_fd, fresh, lower.data(), NODESIZE);
  write_at(index_fd, node_pos, upper.data(), NODESIZE);
  carry_child = fresh;
  return 0;
}
