#pragma once
// The index module: B-trees of 512-byte nodes mapping a fixed-length key
// (compared with A-Z folded to a-z) to the position of its record in the
// data file.  The root always lies at offset 0; freed nodes go on a free
// list whose head lives in misc.dat 12 bytes after the data file's header.
// Every operation works on the keyed file it is given; node buffers belong
// to the operation.
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "storage/record.h"

// A data file with its index: the key is KEY_LEN bytes at key_off of
// each record.
struct keyed_file {
  record_file data;
  int index;  // the index file's number in the file set
  int key_off;
  file_set& fs() const { return *data.fs; }
};

inline keyed_file keyed_file_of(file_set& fs, const data_layout& l) {
  return {record_file_of(fs, l), l.index, l.key_off};
}

node_view view_of(const keyed_file& f, std::array<u8, NODESIZE>& buf);

struct search_result {
  bool found;
  int index;  // the match, or the insertion index
};
search_result node_search(const node_ref& n, const u8* key);

// The node at pos where it lies in the cache, read-only, after checking
// its position, its count and its shape: valid until the next call on the
// file set.  The shape is checked once per node read from the disk; a node
// written since is checked again at its next read.
node_ref node_at(const keyed_file& f, recpos pos);
// The same node copied into buf, for a change to work on.
void read_node(const keyed_file& f, recpos pos, std::array<u8, NODESIZE>& buf);
// For a node a change has just written whole, built so that it passes the
// checks (from checked nodes, by rules that keep them): it is taken as
// checked instead of being checked again at its next read.
void mark_checked(const keyed_file& f, recpos pos);

// The keys around a child in its parent, copied out of the parent's buffer
// as a change descends: every key of the child lies strictly between them
// (a side without a key is unbounded).
struct key_bounds {
  std::array<u8, KEY_LEN> low{};
  std::array<u8, KEY_LEN> high{};
  bool has_low = false;
  bool has_high = false;
  // The bounds of child i of n, within this node's own bounds.
  key_bounds of_child(const node_ref& n, int i) const;
  // key lies strictly between them.
  bool holds(const u8* key) const;
};
// Checked before a change moves a node's keys into other nodes.
void check_bounds(const node_ref& n, const key_bounds& b);

// On a hit, pos_out names the record and rec holds it; NIL otherwise.
void btree_search(const keyed_file& f, recpos& pos_out, std::span<u8> rec, const u8* key);

recpos alloc_node(const keyed_file& f);
void free_node(const keyed_file& f, recpos node_pos);

// 0: inserted; 1: the key is already there and nothing was written.
int index_insert(const keyed_file& f, recpos data_pos, const u8* key);

// Many keys entered into one index within one step (videoshop-admin
// import's): each by the same insertion as index_insert, so the index
// ends in the same bytes, but the nodes it reads and changes are copies
// kept here, and flush writes each changed node once (neighbours in one
// write) instead of once for every key that changed it.  Nothing else may
// change the index between the first insert and flush, and flush comes
// before the step ends.
class index_batch {
 public:
  explicit index_batch(const keyed_file& f);
  // As index_insert: 0 inserted, 1 the key is there already (in the index
  // or inserted earlier in the batch) and nothing was changed.
  int insert(recpos data_pos, const u8* key);
  // Writes the changed nodes into the step under way and forgets them.
  void flush();

  // Where the insertion finds and leaves its nodes.
  bool empty() const { return end_ == 0; }
  node_ref get(recpos pos);
  void put(recpos pos, const std::array<u8, NODESIZE>& b);
  recpos alloc();
  void reached_leaf(recpos pos, const key_bounds& bounds);
  void split_leaf(recpos lower, recpos upper, int side, const u8* median);
  void split_root();

 private:
  std::array<u8, NODESIZE>& slot(recpos pos, bool& made);
  keyed_file f_;
  recpos end_;  // the index file's size with the nodes made here
  std::unordered_map<recpos, std::size_t> at_;
  std::deque<std::array<u8, NODESIZE>> nodes_;  // stable while it grows
  std::vector<recpos> pos_;
  std::vector<bool> changed_;
  std::vector<u8> run_;
  // The leaf the last insertion put its key in, and the keys around it
  // in the tree.
  recpos leaf_ = NIL;
  key_bounds leaf_bounds_;
};

// Releases the record at rec_pos (rec holds it as stored) and removes its
// key from the index, as one step.
void btree_delete(const keyed_file& f, recpos rec_pos, std::span<const u8> rec, const u8* key);
