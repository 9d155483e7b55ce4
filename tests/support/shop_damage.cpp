/*
 * Lists damage cases for the sample shop. Each case has a name, a lambda that patches one or two
 * files in the current directory at positions of that layout, and the text the check is expected
 * to report. node and first_leaf read index nodes straight from the file bytes, so each lambda
 * sees the files as the earlier patches of that same lambda left them.
 */
#include "tests/support/shop_damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "storage/record.h"
#include "tests/support/shop_fixture.h"

namespace {

// Copies the 512 bytes starting at byte offset `at`. The file must hold a whole node there.
std::vector<u8> node(const char* file, recpos at) {
  const auto b = file_bytes(file);
  return {b.begin() + at, b.begin() + at + 512};
}
// Returns node 0's first child link, which the index cases below treat as a leaf.
recpos first_leaf() { return get_i32(node("video.idx", 0).data()); }

}  // namespace

// Positions are those of build_sample_shop's layout.
std::vector<damage_case> sample_shop_damage() {
  // Some expected texts are whole messages and others only a part of one. For example, truncating
  // misc.dat to 43 makes it one byte short of 44, and 10 bytes at 2400 make video.dat 2410 bytes
  // long, which is not a multiple of 60.
  return {
      {"misc.dat one byte short", [] { EXPECT_EQ(truncate("misc.dat", 43), 0); }, "misc.dat: size 43, not 44 bytes"},
      {"a partial record", [] { patch_file("video.dat", 2400, std::vector<u8>(10, 0)); },
       "video.dat: size 2410 is not a whole number of 60-byte records"},
      {"a partial node", [] { patch_file("customer.idx", 512, std::vector<u8>(100, 0)); },
       "customer.idx: size 612 is not a whole number of 512-byte nodes"},
      {"chain link past the end", [] { patch_i32("video.dat", 0, 99999); },
       "video.dat: record 0: next 99999 names no record of the file"},
      {"chain loop", [] { patch_i32("video.dat", 600, 0); }, "video.dat: record 600: the chain loops back to record 0"},
      {"prev link", [] { patch_i32("video.dat", 120 + 4, 0); },
       "video.dat: record 120: prev is 0, the record before it is 60"},
      {"header's last", [] { patch_i32("misc.dat", VIDEO_HEADER + 8, 0); },
       "video.dat: header: last is 0, the chain ends at 2340"},
      {"free list head names a live record", [] { patch_i32("misc.dat", VIDEO_HEADER, 0); },
       "video.dat: header: free list head 0 names a live record"},
      {"free list loop", [] { patch_i32("video.dat", 300, 420); },
       "video.dat: record 300: free list link 420 loops back"},
      {"a record on neither list", [] { patch_i32("misc.dat", VIDEO_HEADER, NIL); },
       "video.dat: record 300: neither on the chain nor on the free list"},
      {"transaction chain prev", [] { patch_i32("transaction.dat", 4, 44); }, "transaction.dat: record 0: prev is 44"},
      {"key count",
       [] {
         patch_file("video.idx", first_leaf() + 510, {100, 0});
       },
       "key count 100 outside 0..18"},
      {"keys out of order",
       [] {
         const auto n = node("video.idx", first_leaf());
         // The 40 bytes at 148 hold two adjacent 20-byte keys. Rotating them by 20 swaps the keys,
         // so 'Film 01' comes before 'Film 00'.
         std::vector<u8> swapped(n.begin() + 148, n.begin() + 188);
         std::rotate(swapped.begin(), swapped.begin() + 20, swapped.end());
         patch_file("video.idx", first_leaf() + 148, swapped);
       },
       "key 'Film 00' is not above 'Film 01'"},
      {"key names a freed record", [] { patch_i32("video.idx", first_leaf() + 76, 300); },
       "key 'Film 00' names record 300 of video.dat, which is not live"},
      {"key names no record", [] { patch_i32("video.idx", first_leaf() + 76, 67); },
       "key 'Film 00' names 67, not a record of video.dat"},
      {"record's key differs", [] { patch_file("video.dat", 8, {'G'}); },
       "key 'Film 00' names record 0, whose key is 'Gilm 00'"},
      {"a record named by two keys",
       [] {
         const auto key = text20("FILM 00");
         // Overwrites the second key, 20 bytes past the first, with the 'FILM 00' key.
         patch_file("video.idx", first_leaf() + 148 + 20, std::vector<u8>(key.begin(), key.end()));
         // The second key's record link lies 4 bytes after the first key's link at 76. Setting it
         // to 0 makes both keys name record 0.
         patch_i32("video.idx", first_leaf() + 76 + 4, 0);
       },
       "video.dat: record 0: named by 2 index keys"},
      {"a rental charge that is no number", [] { patch_file("video.dat", 60 + 30, std::vector<u8>(8, 0xFF)); },
       "video.dat: record 60: rental charge NaN is not a finite number"},
      {"live record not indexed",
       [] {
         const int count = get_i16(node("video.idx", first_leaf()).data() + 510);
         // Lowering the first leaf's key count by one drops its last key from the tree, while that
         // key's record stays live.
         patch_file("video.idx", first_leaf() + 510, {static_cast<u8>(count - 1), 0});
       },
       "is not in video.idx"},
      {"child link past the end", [] { patch_i32("video.idx", 4, 512 * 1000); },
       "video.idx: node 0: child link 1 is 512000, not a node"},
      {"node reached twice", [] { patch_i32("video.idx", 4, get_i32(node("video.idx", 0).data())); },
       "reached twice in the tree"},
      {"leaf with a child", [] { patch_i32("video.idx", first_leaf() + 4, 0); },
       "a leaf (first child NIL) with child link 1"},
      {"inner node without keys",
       [] {
         // Zeroes the key count of node 0, which is an inner node, leaving it with no keys.
         patch_file("video.idx", 510, {0, 0});
       },
       "video.idx: node 0: an inner node without keys"},
      {"index free list into the tree", [] { patch_i32("misc.dat", VIDEO_HEADER + 12, first_leaf()); },
       "names a node of the tree"},
      {"a node on neither list",
       [] {
         // Appends one zeroed 512-byte node past the end of video.idx. Neither the tree nor the
         // free list links to it.
         const auto size = file_bytes("video.idx").size();
         patch_file("video.idx", static_cast<long>(size), std::vector<u8>(512, 0));
       },
       "neither in the tree nor on the free list"},
      {"customer key names the removed customer", [] { patch_i32("customer.idx", 76, 232); },
       "customer.idx: node 0: key 'ALICE' names record 232 of customer.dat, which is not live"},
      {"wrong owner", [] { patch_i32("transaction.dat", 44 + 8, 116); },
       "transaction.dat: record 44: owner is 116, it is on the chain of customer 0"},
      {"a transaction on two chains", [] { patch_i32("customer.dat", 116 + 28, 0); },
       "customer.dat: record 116: first transaction 0 names a transaction already on a chain"},
      {"customer's last", [] { patch_i32("customer.dat", 32, 0); },
       "customer.dat: record 0: last transaction is 0, its chain ends at 44"},
      {"chain_prev", [] { patch_i32("transaction.dat", 132 + 16, 0); }, "transaction.dat: record 132: chain_prev is 0"},
      {"owner chain past the end", [] { patch_i32("transaction.dat", 0 + 12, 4400); },
       "transaction.dat: record 0: chain_next 4400 names no record of transaction.dat"},
  };
}
