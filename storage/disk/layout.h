#pragma once
// The shop's files as bytes: every size, offset and constant of the six
// files, defined here once.  The storage code writes them (record.cpp the
// control file and record links, btree.cpp the index nodes, the screens
// and storage/chain.cpp the record fields); the checker, the admin
// commands, the fuzzing targets, the benchmarks and the tests read them
// through this header and nothing else.  All integers are little-endian
// (storage/disk/bytes.h); a position is a recpos, NIL = -1, and any negative
// position counts as NIL.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/disk/bytes.h"

using recpos = std::int32_t;
inline constexpr recpos NIL = -1;
inline bool is_nil(recpos p) { return p < 0; }

// ---- The six files, in the order start-up opens them; the numbers are
// also the journal's file numbers.
enum shop_file : int { TRANSACTION_DAT, CUSTOMER_DAT, CUSTOMER_IDX, VIDEO_DAT, VIDEO_IDX, MISC_DAT, FILE_COUNT };
inline constexpr std::array<const char*, FILE_COUNT> FILE_NAMES = {"transaction.dat", "customer.dat", "customer.idx",
                                                                   "video.dat",       "video.idx",    "misc.dat"};
// One value per file, indexed by shop_file: descriptors, whole-file images.
template <class T>
using per_file = std::array<T, FILE_COUNT>;
using shop_fds = per_file<int>;
using shop_image = per_file<std::vector<u8>>;

// ---- misc.dat, the control file, 44 bytes, every field a recpos:
//   OFFSET SIZE DESCRIPTION
//    0     12   file_header of transaction.dat
//   12     12   file_header of customer.dat
//   24      4   head of the free list of customer.idx nodes
//   28     12   file_header of video.dat
//   40      4   head of the free list of video.idx nodes
// A new control file is all 0xFF: every head NIL.
inline constexpr int MISC_SIZE = 44;
inline constexpr int TRANSACTION_HEADER = 0;
inline constexpr int CUSTOMER_HEADER = 12;
inline constexpr int VIDEO_HEADER = 28;
inline constexpr int INDEX_FREE_OFFSET = 12;  // from a keyed file's header to its index's free-list head
// file_header, 12 bytes:
//   OFFSET SIZE DESCRIPTION
//    0     4    free_head  most recently freed record, NIL if none
//    4     4    first      first record of the file's chain, NIL if empty
//    8     4    last       last record of the file's chain, NIL if empty
inline constexpr int FILE_HEADER_SIZE = 12;
inline constexpr int H_FREE_HEAD = 0;
inline constexpr int H_FIRST = 4;
inline constexpr int H_LAST = 8;
static_assert(VIDEO_HEADER + FILE_HEADER_SIZE + 4 == MISC_SIZE && CUSTOMER_HEADER + FILE_HEADER_SIZE == 24);

// ---- Data files: records of one fixed size back to back from offset 0;
// the file only grows, by whole records.  Every record begins with its
// record_links, 8 bytes:
//   OFFSET SIZE DESCRIPTION
//    0     4    next  next record of the file's chain, NIL for the last
//    4     4    prev  previous record of the chain, NIL for the first
// A freed record's bytes 0-3 hold the next freed record (NIL in the
// oldest); its other bytes keep what they held.
inline constexpr int L_NEXT = 0;
inline constexpr int L_PREV = 4;
inline constexpr int LINKS_SIZE = 8;
inline constexpr int TEXT_LEN = 20;  // every title, name, category, key and address line, blank-padded
inline constexpr int KEY_LEN = TEXT_LEN;

// video.dat, 60 bytes, no gaps:
//   OFFSET SIZE DESCRIPTION
//    0     8    record_links
//    8     20   title            key of video.idx
//   28     2    release_date     packed date: year*512 + month*32 + day
//   30     8    rental_charge    IEEE 754 double (unaligned)
//   38     1    copies_in_stock  signed byte
//   39     1    copies           signed byte
//   40     20   category
inline constexpr int VIDEO_LEN = 60;
inline constexpr int V_TITLE = 8;
inline constexpr int V_RELEASE_DATE = 28;
inline constexpr int V_RENTAL_CHARGE = 30;
inline constexpr int V_COPIES_IN_STOCK = 38;
inline constexpr int V_COPIES = 39;
inline constexpr int V_CATEGORY = 40;
static_assert(V_RENTAL_CHARGE + 8 == V_COPIES_IN_STOCK && V_CATEGORY + TEXT_LEN == VIDEO_LEN);

// customer.dat, 116 bytes:
//   OFFSET SIZE DESCRIPTION
//    0     8    record_links
//    8     20   account_name       key of customer.idx
//   28     8    chain_head         the customer's transactions (storage/chain.h):
//   28     4      first            first transaction, NIL if none
//   32     4      last             last transaction, NIL if none
//   36     20   address3
//   56     20   address2
//   76     20   address1
//   96     20   full_name
inline constexpr int CUSTOMER_LEN = 116;
inline constexpr int C_ACCOUNT_NAME = 8;
inline constexpr int C_FIRST_TRANSACTION = 28;
inline constexpr int C_LAST_TRANSACTION = 32;
inline constexpr int C_ADDRESS3 = 36;
inline constexpr int C_ADDRESS2 = 56;
inline constexpr int C_ADDRESS1 = 76;
inline constexpr int C_FULL_NAME = 96;
static_assert(C_FULL_NAME + TEXT_LEN == CUSTOMER_LEN);

// transaction.dat, 44 bytes:
//   OFFSET SIZE DESCRIPTION
//    0     8    record_links
//    8     12   child_links   the owner chain (storage/chain.h):
//    8     4      owner       the customer's record, NIL when unlinked
//   12     4      chain_next  the owner's next transaction, NIL for the last
//   16     4      chain_prev  the owner's previous transaction, NIL for the first
//   20     1    type          one character (L/R)
//   21     1    reserved, always 0
//   22     2    date          packed date
//   24     20   film_title
inline constexpr int TRANSACTION_LEN = 44;
inline constexpr int T_OWNER = 8;
inline constexpr int T_CHAIN_NEXT = 12;
inline constexpr int T_CHAIN_PREV = 16;
inline constexpr int T_TYPE = 20;
inline constexpr int T_DATE = 22;
inline constexpr int T_FILM_TITLE = 24;
static_assert(T_FILM_TITLE + TEXT_LEN == TRANSACTION_LEN);

// A data file as stored: its file, where its header lies in misc.dat, its
// record length, and for a keyed file its index and the key's offset.
struct data_layout {
  shop_file file;
  int header_off;
  int rec_len;
  int index;  // -1: none
  int key_off;
  bool keyed() const { return index >= 0; }
};
inline constexpr data_layout TRANSACTION_LAYOUT{TRANSACTION_DAT, TRANSACTION_HEADER, TRANSACTION_LEN, -1, 0};
inline constexpr data_layout CUSTOMER_LAYOUT{CUSTOMER_DAT, CUSTOMER_HEADER, CUSTOMER_LEN, CUSTOMER_IDX, C_ACCOUNT_NAME};
inline constexpr data_layout VIDEO_LAYOUT{VIDEO_DAT, VIDEO_HEADER, VIDEO_LEN, VIDEO_IDX, V_TITLE};
inline constexpr std::array<const data_layout*, 3> DATA_LAYOUTS = {&TRANSACTION_LAYOUT, &CUSTOMER_LAYOUT,
                                                                   &VIDEO_LAYOUT};
// The layout a file of the set belongs to: a data file's own, an index's
// that of the file it indexes.  misc.dat belongs to none; it gets
// transaction.dat's, which has neither index nor key.
constexpr const data_layout& layout_of(int file) {
  return file == VIDEO_DAT || file == VIDEO_IDX         ? VIDEO_LAYOUT
         : file == CUSTOMER_DAT || file == CUSTOMER_IDX ? CUSTOMER_LAYOUT
                                                        : TRANSACTION_LAYOUT;
}
constexpr bool is_index_file(int file) { return file == CUSTOMER_IDX || file == VIDEO_IDX; }

// ---- Index files: B-trees of 512-byte nodes, the root at offset 0.  For
// key length L and order N = (L + 514) / (L + 8), the largest number of
// children whose three arrays end before the count (L = 20: N = 19):
//   OFFSET   SIZE       DESCRIPTION
//   0        4 * N      children: child node positions, all NIL in a leaf
//   4*N      4 * (N-1)  data_pos: the data-file record of each key
//   8*N - 4  L * (N-1)  keys, ascending (for N = 19: bytes 148-507)
//   510      2          count: signed number of keys, 0 .. N-1
// Slots past count keep whatever was last written there.  A node is a
// leaf exactly when children[0] is NIL.  A freed node's bytes 0-3 hold the
// next freed node (NIL in the last); its other bytes keep what they held.
// An empty file, or a root with count 0, is an empty index.
inline constexpr int NODESIZE = 512;
inline constexpr int COUNT_OFFSET = 510;
// What a data or index file grows by, and so what its size is a whole
// number of: a record, or a node.
constexpr int file_unit(int file) { return is_index_file(file) ? NODESIZE : layout_of(file).rec_len; }
constexpr int index_order(int key_len) { return (key_len + 514) / (key_len + 8); }
inline constexpr int ORDER = index_order(KEY_LEN);
static_assert(ORDER == 19 && 8 * ORDER - 4 + KEY_LEN * (ORDER - 1) <= COUNT_OFFSET);
static_assert(8 * (ORDER + 1) - 4 + KEY_LEN * ORDER > COUNT_OFFSET + 2, "order 20 would not fit");
// Deletion rebalances a node below the root as soon as it holds fewer
// than min_keys; a split, though, can leave one part with one key fewer
// than that.  So a node below the root holding fewer than
// smallest_count(order) keys is one no operation left: damage.
constexpr int min_keys(int order) { return (order - 1) / 2; }
constexpr int smallest_count(int order) { return min_keys(order) - 1; }
// The longest root-to-leaf path any operation or tool follows, in levels.
inline constexpr int MAX_DEPTH = 32;

// A node's fields in place; node_ref reads, node_view (u8) also writes.
template <class Byte>
struct basic_node {
  Byte* b;
  static constexpr int child_at(int i) { return 4 * i; }
  static constexpr int data_at(int i) { return 4 * ORDER + 4 * i; }
  static constexpr int key_at(int i) { return 8 * ORDER - 4 + KEY_LEN * i; }
  int count() const { return get_i16(b + COUNT_OFFSET); }
  recpos child(int i) const { return get_i32(b + child_at(i)); }
  recpos data_pos(int i) const { return get_i32(b + data_at(i)); }
  Byte* key(int i) const { return b + key_at(i); }
  bool is_leaf() const { return is_nil(child(0)); }
  // The count lies in 0 .. ORDER-1.
  bool count_fits() const { return count() >= 0 && count() < ORDER; }
  operator basic_node<const u8>() const requires(!std::is_const_v<Byte>) { return {b}; }
  void set_count(int n) const requires(!std::is_const_v<Byte>) {
    put_i16(b + COUNT_OFFSET, static_cast<std::int16_t>(n));
  }
  void set_child(int i, recpos p) const requires(!std::is_const_v<Byte>) { put_i32(b + child_at(i), p); }
  void set_data_pos(int i, recpos p) const requires(!std::is_const_v<Byte>) { put_i32(b + data_at(i), p); }
};
using node_ref = basic_node<const u8>;
using node_view = basic_node<u8>;

// ---- Keys: compared byte by byte over their whole length with A-Z
// folded to a-z, by unsigned value; keys differing only in the case of
// letters are the same key.
inline constexpr std::array<u8, 256> FOLD = [] {
  std::array<u8, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = static_cast<u8>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();
// Eight key bytes folded at once, each as FOLD folds it, read as a
// little-endian word (the first byte lowest): walks over many keys
// compare words rather than bytes.
inline std::uint64_t fold_word(const u8* p) {
  constexpr std::uint64_t ONES = 0x0101010101010101, HIGH = 0x8080808080808080, LOW7 = 0x7F7F7F7F7F7F7F7F;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  // The high bit of each byte from 'A' to 'Z', exactly: its low seven
  // bits reach 'A' but not '[', and its own high bit is clear.
  const std::uint64_t t = x & LOW7;
  const std::uint64_t upper = (t + ONES * (0x80 - 'A')) & ~(t + ONES * (0x80 - 'Z' - 1)) & ~x & HIGH;
  return x | (upper >> 2);  // 'A' + 0x20 is 'a'
}
// Eight folded key bytes as a number that orders as the bytes do: the
// first byte most significant.
inline std::uint64_t ordered_word(const u8* p) { return __builtin_bswap64(fold_word(p)); }
// A key of KEY_LEN bytes folded as three numbers that order as the keys
// do (bytes 0-7, 8-15 and 12-19: when the first two are equal, bytes
// 12-15 are too, so the third orders bytes 16-19), so that sorting and
// matching many keys compares numbers, not bytes, and makes no string.
struct ordered_key {
  std::uint64_t high = 0, middle = 0, low = 0;
  auto operator<=>(const ordered_key&) const = default;
};
inline ordered_key ordered_key_of(const u8* key) {
  static_assert(KEY_LEN == 20, "three words cover the key");
  return {ordered_word(key), ordered_word(key + 8), ordered_word(key + 12)};
}
inline int compare_keys(const u8* a, const u8* b, int key_len = KEY_LEN) {
  // Blocks of eight equal bytes are passed over whole: keys met in a walk
  // share a prefix, and a key checked against its record's is the same.
  int i = 0;
  while (i + 8 <= key_len && std::memcmp(a + i, b + i, 8) == 0) i += 8;
  if (i < key_len && i + 8 > key_len && key_len >= 8 && std::memcmp(a + key_len - 8, b + key_len - 8, 8) == 0) return 0;
  for (; i < key_len; ++i) {
    if (a[i] == b[i]) continue;
    const u8 x = FOLD[a[i]];
    const u8 y = FOLD[b[i]];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
// A key's bytes folded: two keys are the same key exactly when these are equal.
inline std::string folded_key(const u8* k, int key_len = KEY_LEN) {
  std::string s(static_cast<std::size_t>(key_len), ' ');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(FOLD[k[i]]);
  return s;
}
