#pragma once
// The index module: B-trees of 512-byte nodes mapping a fixed-length key
// (compared with A-Z folded to a-z) to the position of its record in the
// data file.  The root always lies at offset 0; freed nodes go on a free
// list whose head lives in misc.dat at header_offset + 12.  Every public
// operation sets the shared index context from its own arguments.
#include <array>
#include <cstdint>
#include <span>

#include "storage/record.h"

inline constexpr int NODESIZE = 512;
inline constexpr int MAXKEY = 32;  // deepest path a deletion will follow
inline constexpr int COUNT_OFFSET = 510;

// The index context.
extern int index_fd;
extern int key_len;
extern int order;
extern recpos carry_child;
extern std::array<u8, NODESIZE> node_buf;
extern std::array<u8, NODESIZE> sibling_buf;
extern std::array<u8, NODESIZE> parent_buf;

// Byte access to one node of the current order and key length.
struct node_view {
  u8* b;
  int count() const { return get_i16(b + COUNT_OFFSET); }
  void set_count(int n) const { put_i16(b + COUNT_OFFSET, static_cast<std::int16_t>(n)); }
  recpos child(int i) const { return get_i32(b + 4 * i); }
  void set_child(int i, recpos p) const { put_i32(b + 4 * i, p); }
  recpos data_pos(int i) const { return get_i32(b + 4 * order + 4 * i); }
  void set_data_pos(int i, recpos p) const { put_i32(b + 4 * order + 4 * i, p); }
  u8* key(int i) const { return b + 8 * order - 4 + key_len * i; }
  bool is_leaf() const { return is_nil(child(0)); }
};

int compare_keys(const u8* a, const u8* b);  // <0, 0, >0 over key_len bytes

struct search_result {
  bool found;
  int index;  // the match, or the insertion index
};

void set_order();
search_result node_search(const u8* key);
void btree_search(int data_fd, int idx_fd, recpos& pos_out, std::span<u8> rec, int klen, const u8* key);
recpos alloc_node();
void free_node(recpos node_pos);

// 0: inserted; 1: the key is already there and nothing was written.
int index_insert(recpos data_pos, const u8* key);
// loaded: the node at node_pos is already in node_buf.
int btree_insert(recpos node_pos, recpos& carry_pos, u8* carry_key, recpos data_pos, const u8* key, int depth,
                 bool loaded = false);

void btree_delete(int data_fd, recpos rec_pos, std::span<const u8> rec, int header_off,
                  const u8* key, int klen, int idx_fd);

// Reads a node, checking its position, that it lies in the file and that
// its count is in range.  Used by every descent.
void read_node(recpos pos, std::array<u8, NODESIZE>& buf);
