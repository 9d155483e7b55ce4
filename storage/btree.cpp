// Index files; their node layout is storage/disk/layout.h.
#include "storage/btree.h"

#include <algorithm>
#include <cstring>

#include "storage/disk/fault.h"
#include "storage/file_set.h"
#include "storage/disk/record_map.h"

node_view view_of(const keyed_file&, std::array<u8, NODESIZE>& buf) { return {buf.data()}; }

search_result node_search(const node_ref& n, const u8* key) {
  // The keys as three words (bytes 0-7, 8-15, 12-19: when the second words
  // are equal, bytes 12-15 are too, so the third orders bytes 16-19), the
  // key's folded once.
  static_assert(KEY_LEN == 20, "three words cover the key");
  const std::uint64_t k0 = ordered_word(key), k1 = ordered_word(key + 8), k2 = ordered_word(key + 12);
  int lo = 0;
  int hi = n.count() - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const u8* k = n.key(mid);
    std::uint64_t a = ordered_word(k), b = k0;
    if (a == b) {
      a = ordered_word(k + 8);
      b = k1;
      if (a == b) {
        a = ordered_word(k + 12);
        b = k2;
        if (a == b) return {true, mid};
      }
    }
    if (a < b)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return {false, lo};
}

namespace {
// The node's own shape, before a search follows it or a change moves its
// keys and links into other nodes: a leaf has no child links and an
// internal node one for each gap, and the keys ascend.  A node that breaks
// these would spread its fault through splits and merges.  Below the
// root, fewer keys than a split or merge ever leaves means keys lost from
// view, which a merge would bring back in wrong places.
void check_node(recpos pos, const node_ref& n) {
  const int count = n.count();
  FILES_ASSERT(count >= 0 && count < ORDER, "node count out of range");
  FILES_ASSERT(pos == 0 || count >= smallest_count(ORDER), "node below the smallest count");
  const bool leaf = n.is_leaf();
  for (int i = 1; i <= count; ++i) FILES_ASSERT(is_nil(n.child(i)) == leaf, "node mixes child links and empty ones");
  for (int i = 1; i < count; ++i) FILES_ASSERT(compare_keys(n.key(i - 1), n.key(i)) < 0, "keys out of order in a node");
}

// The tag of a page whose node passed check_node: any write to the page,
// and a new read of it from the disk, clear it.
constexpr std::uint8_t NODE_CHECKED = 1;
}  // namespace

node_ref node_at(const keyed_file& f, recpos pos) {
  FILES_ASSERT(pos >= 0 && pos % NODESIZE == 0, "node position is not a multiple of 512");
  const file_set::tagged_view v = f.fs().view_tagged(f.index, pos, NODESIZE);
  const node_ref n{v.bytes};
  if (*v.tag != NODE_CHECKED) {
    check_node(pos, n);
    *v.tag = NODE_CHECKED;
  }
  return n;
}

void read_node(const keyed_file& f, recpos pos, std::array<u8, NODESIZE>& buf) {
  std::memcpy(buf.data(), node_at(f, pos).b, NODESIZE);
}

void mark_checked(const keyed_file& f, recpos pos) { *f.fs().view_tagged(f.index, pos, NODESIZE).tag = NODE_CHECKED; }

key_bounds key_bounds::of_child(const node_ref& n, int i) const {
  key_bounds c = *this;
  if (i > 0) {
    std::memcpy(c.low.data(), n.key(i - 1), KEY_LEN);
    c.has_low = true;
  }
  if (i < n.count()) {
    std::memcpy(c.high.data(), n.key(i), KEY_LEN);
    c.has_high = true;
  }
  return c;
}

void check_bounds(const node_ref& n, const key_bounds& b) {
  const int count = n.count();
  if (count == 0) return;
  FILES_ASSERT(!b.has_low || compare_keys(b.low.data(), n.key(0)) < 0, "a node's key lies outside its parent's bounds");
  FILES_ASSERT(!b.has_high || compare_keys(n.key(count - 1), b.high.data()) < 0,
               "a node's key lies outside its parent's bounds");
}

namespace {
// A lookup's walk searched in place in the index file's mapping, and its
// record copied from the data file's (when it is mapped too).
struct mapped_walk {
  file_set::in_place index;
  file_set::in_place data_file;
  const u8* key;
  int key_off;
  std::span<u8> rec;
  enum class end { found, absent, elsewhere } how = end::elsewhere;
  recpos data = NIL;
  bool record_read = false;  // rec holds the record at data, carrying the key
};

// The checks are the cache's walk's below, but a node that fails one ends
// this walk without a word (elsewhere): the cache's walk then goes the same
// way and ends in its fault, worded once there.  Runs inside guarded_call:
// throws nothing, holds nothing to free.
void walk_mapped(void* arg) {
  auto& w = *static_cast<mapped_walk*>(arg);
  recpos p = 0;
  for (int depth = 0; depth < MAX_DEPTH; ++depth) {
    if (p < 0 || p % NODESIZE != 0 || p > w.index.length - NODESIZE) return;
    const node_ref n{w.index.bytes + p};
    if (!n.count_fits()) return;
    const search_result r = node_search(n, w.key);
    if (r.found) {
      const recpos d = n.data_pos(r.index);
      w.data = d;
      w.how = mapped_walk::end::found;
      // A whole record within the file, as check_record_link asks; the
      // record file's mapping is its own cache-free way to the bytes.
      const auto len = static_cast<recpos>(w.rec.size());
      if (w.data_file.bytes != nullptr && d >= 0 && d % len == 0 && d <= w.data_file.length - len) {
        std::memcpy(w.rec.data(), w.data_file.bytes + d, w.rec.size());
        w.record_read = compare_keys(w.rec.data() + w.key_off, w.key) == 0;
      }
      return;
    }
    p = n.child(r.index);
    if (is_nil(p)) {
      w.how = mapped_walk::end::absent;
      return;
    }
  }
}
}  // namespace

void btree_search(const keyed_file& f, recpos& pos_out, std::span<u8> rec, const u8* key) {
  pos_out = NIL;
  file_set& fs = f.fs();
  if (fs.size(f.index) == 0) return;  // an empty index file
  // The nodes where they lie in the system's page cache, through the
  // mapping: no copy, no page of our cache and no look-up in it per node.
  // The cache's walk below is the way where the mapping is not (no lock,
  // or a change under way has written the index), and where the mapped
  // walk met anything wrong or the file was cut short underneath.
  recpos d = NIL;
  bool found = false;
  if (const file_set::in_place m = fs.mapped(f.index); m.bytes != nullptr) {
    // The record from the mapping only where it is read as read_record
    // reads it: a whole record of the file.
    const bool whole = static_cast<int>(rec.size()) == f.data.rec_len && f.key_off + KEY_LEN <= f.data.rec_len;
    const file_set::in_place records = whole ? fs.mapped(f.data.file) : file_set::in_place{nullptr, 0};
    mapped_walk w{m, records, key, f.key_off, rec};
    if (guarded_call(walk_mapped, &w)) {
      if (w.how == mapped_walk::end::absent) return;
      if (w.record_read) {
        pos_out = w.data;
        return;
      }
      found = w.how == mapped_walk::end::found;
      d = w.data;
    }
  }
  recpos p = 0;
  for (int depth = 0; !found; ++depth) {
    FILES_ASSERT(depth < MAX_DEPTH, "index path deeper than 32 levels");
    // Searched where it lies in the cache: a lookup copies no node.
    FILES_ASSERT(p >= 0 && p % NODESIZE == 0, "node position is not a multiple of 512");
    const node_ref n{fs.view(f.index, p, NODESIZE)};
    FILES_ASSERT(n.count_fits(), "node count out of range");
    const search_result r = node_search(n, key);
    if (r.found) {
      d = n.data_pos(r.index);
      found = true;
    } else {
      p = n.child(r.index);
      if (is_nil(p)) return;
    }
  }
  FILES_ASSERT(!is_nil(d), "index entry names no record");
  // Past the end of the data file the record cannot be read: a short
  // read, as every read there is.  Inside it, a position that is not a
  // record's start is damage that editing through would spread.
  if (d > fs.size(f.data.file) - f.data.rec_len) fs.read(f.data.file, d, rec.data(), static_cast<int>(rec.size()));
  check_record_link(f.data, d);
  read_record(f.data, d, rec);
  FILES_ASSERT(compare_keys(rec.data() + f.key_off, key) == 0, "record found through the index carries another key");
  pos_out = d;
}

recpos alloc_node(const keyed_file& f) {
  file_set& fs = f.fs();
  const int head_off = f.data.header_off + INDEX_FREE_OFFSET;
  const recpos head = fs.read_recpos(MISC_DAT, head_off);
  const recpos size = fs.size(f.index);
  if (is_nil(head)) {
    FILES_ASSERT(size % NODESIZE == 0, "index file is not a whole number of nodes");
    return size;
  }
  // Checked as it is taken, never walked: the root is never free, and the
  // next link must name a node too before it becomes the head.
  FILES_ASSERT(head > 0 && head % NODESIZE == 0 && head <= size - NODESIZE, "index free list names a bad node");
  const recpos next = fs.read_recpos(f.index, head);
  FILES_ASSERT(is_nil(next) || (next > 0 && next % NODESIZE == 0 && next <= size - NODESIZE),
               "index free list names a bad node");
  fs.write_recpos(MISC_DAT, head_off, next);
  return head;
}

void free_node(const keyed_file& f, recpos node_pos) {
  file_set& fs = f.fs();
  const int head_off = f.data.header_off + INDEX_FREE_OFFSET;
  const recpos head = fs.read_recpos(MISC_DAT, head_off);
  // The node leaves the tree now; if the list already starts with it, the
  // list named a node of the tree and would loop once this one is pushed.
  FILES_ASSERT(head != node_pos, "index free list names a node of the tree");
  fs.write_recpos(f.index, node_pos, head);
  fs.write_recpos(MISC_DAT, head_off, node_pos);
}

namespace {

// A node's entries and children as they stand after an insertion that
// overfilled it: ORDER entries and ORDER + 1 children.
struct wide_node {
  std::array<u8, ORDER * KEY_LEN> keys;
  std::array<recpos, ORDER> data;
  std::array<recpos, ORDER + 1> children;
};

void insert_in_place(const node_view& n, int i, const u8* key, recpos data, recpos left) {
  const int count = n.count();
  std::memmove(n.b + n.child_at(i + 1), n.b + n.child_at(i), 4 * static_cast<std::size_t>(count + 1 - i));
  std::memmove(n.b + n.data_at(i + 1), n.b + n.data_at(i), 4 * static_cast<std::size_t>(count - i));
  std::memmove(n.key(i + 1), n.key(i), KEY_LEN * static_cast<std::size_t>(count - i));
  n.set_child(i, left);
  n.set_data_pos(i, data);
  std::memcpy(n.key(i), key, KEY_LEN);
  n.set_count(count + 1);
}

// Splits the full node n that must take (key, data, left) at insertion
// index i.  Fills lower and upper (starting from the node's own bytes) and
// returns the median's index in the widened node.
int split(const node_view& n, int i, const u8* key, recpos data, recpos left, std::array<u8, NODESIZE>& lower,
          std::array<u8, NODESIZE>& upper, wide_node& w) {
  for (int k = 0, src = 0; k < ORDER; ++k) {
    if (k == i) {
      std::memcpy(w.keys.data() + KEY_LEN * k, key, KEY_LEN);
      w.data[k] = data;
    } else {
      std::memcpy(w.keys.data() + KEY_LEN * k, n.key(src), KEY_LEN);
      w.data[k] = n.data_pos(src);
      ++src;
    }
  }
  for (int k = 0, src = 0; k <= ORDER; ++k) w.children[k] = (k == i) ? left : n.child(src++);
  const int s = (i <= ORDER / 2) ? ORDER / 2 - 1 : ORDER / 2;
  const int t = (i <= s) ? s + 1 : s;
  std::memcpy(lower.data(), n.b, NODESIZE);
  std::memcpy(upper.data(), n.b, NODESIZE);
  const node_view lo{lower.data()};
  const node_view up{upper.data()};
  for (int k = 0; k < t; ++k) {
    std::memcpy(lo.key(k), w.keys.data() + KEY_LEN * k, KEY_LEN);
    lo.set_data_pos(k, w.data[k]);
  }
  for (int k = 0; k <= t; ++k) lo.set_child(k, w.children[k]);
  lo.set_count(t);
  const int upper_count = ORDER - 1 - t;
  for (int k = 0; k < upper_count; ++k) {
    std::memcpy(up.key(k), w.keys.data() + KEY_LEN * (t + 1 + k), KEY_LEN);
    up.set_data_pos(k, w.data[t + 1 + k]);
  }
  for (int k = 0; k <= upper_count; ++k) up.set_child(k, w.children[t + 1 + k]);
  up.set_count(upper_count);
  return t;
}

// Where an insertion finds and leaves its nodes: in the file set, one
// write per node changed (a single store), or in a batch's own copies,
// written once at the batch's end (keyed_batch).  The algorithm is the
// same, so the two leave the same bytes.
struct file_nodes {
  const keyed_file& f;
  bool empty() const { return f.fs().size(f.index) == 0; }
  node_ref get(recpos pos) const { return node_at(f, pos); }
  void put(recpos pos, const std::array<u8, NODESIZE>& b) const {
    f.fs().write(f.index, pos, b.data(), NODESIZE);
    mark_checked(f, pos);
  }
  recpos alloc() const { return alloc_node(f); }
  void reached_leaf(recpos, const key_bounds&) const {}
  void split_leaf(recpos, recpos, int, const u8*) const {}
  void split_root() const {}
};

// One insertion: the node being worked on and the child made by the
// latest split, handed from each level to the one above.
template <class Nodes>
class inserter {
 public:
  inserter(const keyed_file& f, Nodes& nodes, recpos data_pos, const u8* key)
      : f_(f), nodes_(nodes), n_(view_of(f, node_)), data_pos_(data_pos), key_(key) {}
  int run();

 private:
  int descend(recpos node_pos, recpos& carry_pos, u8* carry_key, int depth, const key_bounds& bounds);
  void read_node(recpos pos) { std::memcpy(node_.data(), nodes_.get(pos).b, NODESIZE); }
  // Every node an insertion writes passes the checks of node_at: it is a
  // checked node with one key put where the search placed it, or a part
  // of one split at the median, or a new root of one key or two children.
  void write_node(recpos pos, const std::array<u8, NODESIZE>& b) { nodes_.put(pos, b); }
  // A node from the free list, checked against the nodes this insertion
  // has come through: a damaged free list naming one of them would have
  // the split overwrite a node of the tree.
  recpos fresh_node() {
    const recpos p = nodes_.alloc();
    for (int i = 0; i < path_len_; ++i)
      FILES_ASSERT(path_[static_cast<std::size_t>(i)] != p, "index free list names a node of the tree");
    return p;
  }

  const keyed_file& f_;
  Nodes& nodes_;
  std::array<u8, NODESIZE> node_{};
  node_view n_;
  recpos data_pos_;
  const u8* key_;
  recpos carry_child_ = NIL;
  std::array<recpos, MAX_DEPTH> path_{};
  int path_len_ = 0;
};

template <class Nodes>
int inserter<Nodes>::run() {
  // An empty file gets its root here; otherwise the descent starts from
  // the root.
  if (nodes_.empty()) {
    node_.fill(0xFF);
    n_.set_count(1);
    n_.set_data_pos(0, data_pos_);
    std::memcpy(n_.key(0), key_, KEY_LEN);
    write_node(0, node_);
    return 0;
  }
  recpos carry_pos = NIL;
  std::array<u8, NODESIZE> carry_key{};
  if (descend(0, carry_pos, carry_key.data(), 0, key_bounds{}) == 1) return 1;
  if (is_nil(carry_pos)) return 0;
  read_node(0);
  const search_result r = node_search(n_, carry_key.data());
  FILES_ASSERT(!r.found, "a key split off a child is already in its parent");
  if (n_.count() < ORDER - 1) {
    insert_in_place(n_, r.index, carry_key.data(), carry_pos, carry_child_);
    write_node(0, node_);
    return 0;
  }
  std::array<u8, NODESIZE> lower{};
  std::array<u8, NODESIZE> upper{};
  wide_node w{};
  const int t = split(n_, r.index, carry_key.data(), carry_pos, carry_child_, lower, upper, w);
  const recpos p = fresh_node();
  write_node(p, lower);
  const recpos q = fresh_node();
  write_node(q, upper);
  nodes_.split_root();
  n_.set_count(1);
  n_.set_child(0, p);
  n_.set_child(1, q);
  n_.set_data_pos(0, w.data[t]);
  std::memcpy(n_.key(0), w.keys.data() + KEY_LEN * static_cast<std::size_t>(t), KEY_LEN);
  write_node(0, node_);
  return 0;
}

template <class Nodes>
int inserter<Nodes>::descend(recpos node_pos, recpos& carry_pos, u8* carry_key, int depth, const key_bounds& bounds) {
  if (is_nil(node_pos)) {
    carry_pos = data_pos_;
    std::memcpy(carry_key, key_, KEY_LEN);
    return 0;
  }
  FILES_ASSERT(depth < MAX_DEPTH, "index path deeper than 32 levels");
  // Passed through in place: a node is copied only when it changes.
  recpos child = NIL;
  key_bounds child_bounds;
  {
    const node_ref n = nodes_.get(node_pos);
    path_[static_cast<std::size_t>(depth)] = node_pos;
    path_len_ = std::max(path_len_, depth + 1);
    check_bounds(n, bounds);
    const search_result r = node_search(n, key_);
    if (r.found) return 1;
    child = n.child(r.index);
    if (is_nil(child)) nodes_.reached_leaf(node_pos, bounds);
    child_bounds = bounds.of_child(n, r.index);
  }
  recpos own_pos = NIL;
  std::array<u8, NODESIZE> own_key{};
  if (descend(child, own_pos, own_key.data(), depth + 1, child_bounds) == 1) return 1;
  if (is_nil(own_pos)) {
    carry_pos = NIL;
    return 0;
  }
  if (node_pos == 0) {
    carry_pos = own_pos;
    std::memcpy(carry_key, own_key.data(), KEY_LEN);
    return 0;
  }
  read_node(node_pos);
  const search_result r = node_search(n_, own_key.data());
  FILES_ASSERT(!r.found, "a key split off a child is already in its parent");
  if (n_.count() < ORDER - 1) {
    insert_in_place(n_, r.index, own_key.data(), own_pos, carry_child_);
    write_node(node_pos, node_);
    carry_pos = NIL;
    return 0;
  }
  const recpos fresh = fresh_node();
  std::array<u8, NODESIZE> lower{};
  std::array<u8, NODESIZE> upper{};
  wide_node w{};
  const int t = split(n_, r.index, own_key.data(), own_pos, carry_child_, lower, upper, w);
  carry_pos = w.data[t];
  std::memcpy(carry_key, w.keys.data() + KEY_LEN * static_cast<std::size_t>(t), KEY_LEN);
  write_node(fresh, lower);
  write_node(node_pos, upper);
  carry_child_ = fresh;
  if (is_nil(child)) nodes_.split_leaf(fresh, node_pos, r.index - t, carry_key);
  return 0;
}

}  // namespace

int index_insert(const keyed_file& f, recpos data_pos, const u8* key) {
  step s(f.fs());
  file_nodes nodes{f};
  const int result = inserter<file_nodes>(f, nodes, data_pos, key).run();
  s.commit();
  return result;
}

index_batch::index_batch(const keyed_file& f) : f_(f), end_(f.fs().size(f.index)) {
  FILES_ASSERT(end_ % NODESIZE == 0, "index file is not a whole number of nodes");
}

bool key_bounds::holds(const u8* key) const {
  return (!has_low || compare_keys(low.data(), key) < 0) && (!has_high || compare_keys(key, high.data()) < 0);
}

int index_batch::insert(recpos data_pos, const u8* key) {
  // A key between the keys around the leaf the last insertion ended in
  // would be led to that leaf again: when it has room, the key is put
  // there as the insertion would put it, without the descent.  Keys in
  // order (an export read back) nearly always take this way.
  if (!is_nil(leaf_) && leaf_bounds_.holds(key)) {
    const std::size_t at = at_.find(leaf_)->second;
    std::array<u8, NODESIZE>& b = nodes_[at];
    const node_view n{b.data()};
    if (n.count() < ORDER - 1) {
      // After the leaf's last key (keys in order) without a search.
      const int count = n.count();
      const search_result r =
          count > 0 && compare_keys(n.key(count - 1), key) < 0 ? search_result{false, count} : node_search(n, key);
      if (r.found) return 1;
      insert_in_place(n, r.index, key, data_pos, NIL);
      changed_[at] = true;
      return 0;
    }
  }
  leaf_ = NIL;
  return inserter<index_batch>(f_, *this, data_pos, key).run();
}

void index_batch::reached_leaf(recpos pos, const key_bounds& bounds) {
  leaf_ = pos;
  leaf_bounds_ = bounds;
}

// The leaf split at the median: the key went into the lower part (side
// < 0), the upper (> 0) or up as the median itself (0).  The median is
// the key between the two parts wherever the splits above move it.
void index_batch::split_leaf(recpos lower, recpos upper, int side, const u8* median) {
  if (side < 0) {
    leaf_ = lower;
    std::memcpy(leaf_bounds_.high.data(), median, KEY_LEN);
    leaf_bounds_.has_high = true;
  } else if (side > 0) {
    leaf_ = upper;
    std::memcpy(leaf_bounds_.low.data(), median, KEY_LEN);
    leaf_bounds_.has_low = true;
  } else {
    leaf_ = NIL;
  }
}

// A root that was a leaf is one no more.
void index_batch::split_root() {
  if (leaf_ == 0) leaf_ = NIL;
}

std::array<u8, NODESIZE>& index_batch::slot(recpos pos, bool& made) {
  const auto [it, fresh] = at_.try_emplace(pos, nodes_.size());
  made = fresh;
  if (fresh) {
    nodes_.emplace_back();
    pos_.push_back(pos);
    changed_.push_back(false);
  }
  return nodes_[it->second];
}

node_ref index_batch::get(recpos pos) {
  bool made = false;
  std::array<u8, NODESIZE>& b = slot(pos, made);
  // Read from the file set once, checked there as any insertion's nodes.
  if (made) std::memcpy(b.data(), node_at(f_, pos).b, NODESIZE);
  return {b.data()};
}

void index_batch::put(recpos pos, const std::array<u8, NODESIZE>& b) {
  bool made = false;
  slot(pos, made) = b;
  changed_[at_[pos]] = true;
  end_ = std::max(end_, pos + NODESIZE);
}

recpos index_batch::alloc() {
  const recpos head = f_.fs().read_recpos(MISC_DAT, f_.data.header_off + INDEX_FREE_OFFSET);
  if (!is_nil(head)) return alloc_node(f_);  // a freed node: its links are in the file
  const recpos p = end_;
  end_ += NODESIZE;
  return p;
}

void index_batch::flush() {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < pos_.size(); ++i)
    if (changed_[i]) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pos_[a] < pos_[b]; });
  // Nodes made at the file's end follow each other: one write for each run.
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && pos_[order[j]] == pos_[order[j - 1]] + NODESIZE) ++j;
    run_.resize((j - i) * NODESIZE);
    for (std::size_t k = i; k < j; ++k)
      std::memcpy(run_.data() + (k - i) * NODESIZE, nodes_[order[k]].data(), NODESIZE);
    f_.fs().write(f_.index, pos_[order[i]], run_.data(), static_cast<int>(run_.size()));
    for (std::size_t k = i; k < j; ++k) mark_checked(f_, pos_[order[k]]);
    i = j;
  }
  leaf_ = NIL;
  at_.clear();
  nodes_.clear();
  pos_.clear();
  changed_.clear();
}
