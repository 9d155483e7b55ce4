/*
 * Tests the video index B-tree: the word-at-a-time key fold and ordered keys against the byte
 * table and compare_keys, the fixed node layout, splits on insert, case-blind duplicate refusal,
 * merges and borrowing on delete, search within a node and the free-node stack kept in misc.dat.
 * The fixture gives each test its own directory and open files, and its add and remove helpers go
 * through the same calls the program makes: index_insert, then store the record, and btree_search,
 * then btree_delete. Most tests end by running check_data_file on the video file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "storage/check.h"
#include "storage/disk/layout.h"
#include "tests/support/index_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// The word-at-a-time fold is the table's, byte for byte: every byte value
// in every place of the word, beside neighbours of every value (a carry
// or borrow from one byte into the next would show there).
TEST(KeyFold, AWordFoldsEachByteAsTheTableDoes) {
  // 8 places × 256 values × 256 neighbour values, so 524,288 words, each checked byte by byte.
  for (int at = 0; at < 8; ++at) {
    for (int b = 0; b < 256; ++b) {
      for (int around = 0; around < 256; ++around) {
        std::array<u8, 8> w;
        w.fill(static_cast<u8>(around));
        w[static_cast<std::size_t>(at)] = static_cast<u8>(b);
        const std::uint64_t f = fold_word(w.data());
        for (std::size_t i = 0; i < 8; ++i) {
          // Byte i of the result sits in bits 8i to 8i+7, so place 0 is the low byte of the folded
          // word.
          const auto got = static_cast<u8>(f >> (8 * i));
          if (got != FOLD[w[i]]) FAIL() << "byte " << int(w[i]) << " at " << i << " folded to " << int(got);
        }
      }
    }
  }
}

// The three words of a key order as compare_keys orders the keys: keys
// alike but in one place, for every place (bytes 12-15 lie in two words,
// 16-19 in the last alone), by letters, case alone and the high bit.
TEST(KeyFold, ThreeWordsOrderAsTheKeysDo) {
  // The pairs cover plain letters, letters in both cases, case alone, the step from 0x7F to 0x80,
  // a space against a letter, and a byte lying between the capitals and the small letters.
  const std::pair<u8, u8> differ[] = {{'a', 'b'}, {'B', 'a'}, {'A', 'a'}, {0x7F, 0x80}, {' ', 'z'}, {'[', 'a'}};
  for (std::size_t at = 0; at < KEY_LEN; ++at) {
    for (const auto& [x, y] : differ) {
      std::array<u8, KEY_LEN> a;
      a.fill('m');
      std::array<u8, KEY_LEN> b = a;
      a[at] = x;
      b[at] = y;
      // ordered_key_of is compared with <=>, so only the sign and equality are checked against
      // compare_keys, never the magnitude.
      const int want = compare_keys(a.data(), b.data());
      const auto got = ordered_key_of(a.data()) <=> ordered_key_of(b.data());
      EXPECT_EQ(got < 0, want < 0) << "place " << at << ": " << int(x) << " against " << int(y);
      EXPECT_EQ(got == 0, want == 0) << "place " << at << ": " << int(x) << " against " << int(y);
    }
  }
}

// Two digits keep text order the same as number order for 0-99: k(5) is "K05", which sorts before
// k(10), "K10".
std::string k(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "K%02d", n);
  return b;
}

struct BtreeTest : testing::Test {
  temp_dir dir;
  open_file_set files;

  // Adds a key the way the program does: the index first, then the record.
  int add(const std::string& key) {
    // next_video_position is taken before the insert because the index entry must already name the
    // place where the record will land.
    const auto kk = make_key(key);
    const recpos p = next_video_position();
    const int r = index_insert(video_file(), p, kk.data());
    // 0 means the key was placed; on 1, a duplicate, no record is stored.
    if (r == 0) {
      EXPECT_EQ(store_video_record(kk), p);
    }
    return r;
  }
  void remove(const std::string& key) {
    const auto kk = make_key(key);
    std::array<u8, 60> rec{};
    recpos p = NIL;
    // The search fills p with the record's position, or NIL on a miss, and loads the record that
    // btree_delete needs.
    btree_search(video_file(), p, rec, kk.data());
    ASSERT_FALSE(is_nil(p)) << key;
    btree_delete(video_file(), p, rec, kk.data());
  }
  // node is the node's byte offset in video.idx, and the keys come back in slot order.
  static std::vector<std::string> keys_of(recpos node) {
    auto b = read_index_node(node);
    const node_view v{b.data()};
    std::vector<std::string> out;
    for (int i = 0; i < v.count(); ++i) out.push_back(key_text(v.key(i)));
    return out;
  }
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(k(i));
    return out;
  }
  std::string check() { return check_data_file(video_file()); }
  // The index's free-node head is a position held in misc.dat, 12 bytes into the video header.
  recpos index_free_head() { return peek_recpos(MISC_DAT, VIDEO_HEADER + 12); }
};

TEST_F(BtreeTest, OrderAndLayoutForTwentyByteKeys) {
  // Order 19 means a node holds at most 18 keys; the split test below shows the 19th key splitting
  // the root.
  EXPECT_EQ(index_order(20), 19);
  u8 b[NODESIZE]{};
  const node_view v{b};
  EXPECT_EQ(v.key(0) - b, 148);
  v.set_data_pos(0, 0x01020304);
  // Positions are stored low byte first: 0x01020304 puts 0x04 at byte 76.
  EXPECT_EQ(b[76], 0x04);
  v.set_count(18);
  EXPECT_EQ(b[510], 18);
}

TEST_F(BtreeTest, FirstKeyWritesARootOfAllOnesButItsEntry) {
  ASSERT_EQ(add("ABC"), 0);
  // One 512-byte node: the root always stays at offset 0.
  EXPECT_EQ(file_length("video.idx"), 512);
  const auto b = read_index_node(0);
  for (int i = 0; i < NODESIZE; ++i) {
    if (i >= 76 && i < 80) continue;    // data_pos[0]
    if (i >= 148 && i < 168) continue;  // keys[0]
    if (i >= 510) continue;             // count
    ASSERT_EQ(b[i], 0xFF) << i;
  }
  // The first video record goes at position 0, so data_pos[0] is 0.
  EXPECT_EQ(get_i32(b.data() + 76), 0);
  EXPECT_EQ(key_text(b.data() + 148), "ABC");
  EXPECT_EQ(get_i16(b.data() + 510), 1);
}

TEST_F(BtreeTest, NineteenAscendingKeysSplitTheRootIntoTwoLeaves) {
  // Eighteen keys fill the root without growing the file; the nineteenth makes three nodes, 1536
  // bytes in all.
  for (int i = 0; i < 18; ++i) ASSERT_EQ(add(k(i)), 0);
  EXPECT_EQ(file_length("video.idx"), 512);
  ASSERT_EQ(add(k(18)), 0);
  EXPECT_EQ(file_length("video.idx"), 1536);
  // The root keeps only the carried key, K09, and points at 512 for the nine keys below it and at
  // 1024 for the nine above.
  EXPECT_EQ(keys_of(0), std::vector<std::string>{"K09"});
  const auto root = read_index_node(0);
  EXPECT_EQ((node_view{const_cast<u8*>(root.data())}.child(0)), 512);
  EXPECT_EQ((node_view{const_cast<u8*>(root.data())}.child(1)), 1024);
  EXPECT_EQ(keys_of(512), range(0, 8));
  EXPECT_EQ(keys_of(1024), range(10, 18));
  EXPECT_EQ(check(), "");
}

// Counts traced from the rows: for a new key at index 0 or 18 each half gets 9 keys, while at
// index 9 the halves are 8 and 10, with K18 carried in both of the first two rows.
TEST_F(BtreeTest, AFullLeafSplitsByTheMedianRule) {
  struct row {
    int new_key;
    std::vector<std::string> lower, upper;
    std::string median;
  };
  // A full root holding K02, K04, ... K36 takes one more key.
  auto evens = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i += 2) out.push_back(k(i));
    return out;
  };
  auto with = [](std::vector<std::string> v, const std::string& s, bool front) {
    if (front)
      v.insert(v.begin(), s);
    else
      v.push_back(s);
    return v;
  };
  const row cases[] = {
      {1, with(evens(2, 16), k(1), true), evens(20, 36), "K18"},     // insertion index 0
      {19, evens(2, 16), with(evens(20, 36), k(19), true), "K18"},   // index 9: 8 and 10
      {37, evens(2, 18), with(evens(22, 36), k(37), false), "K20"},  // index 18
  };
  for (const row& r : cases) {
    // Each row builds the same full root from K02 to K36, so it needs fresh files rather than the
    // fixture's.
    temp_dir local_dir;
    open_file_set local_files;
    for (int i = 2; i <= 36; i += 2) ASSERT_EQ(add(k(i)), 0);
    ASSERT_EQ(add(k(r.new_key)), 0);
    EXPECT_EQ(keys_of(0), std::vector<std::string>{r.median}) << r.new_key;
    EXPECT_EQ(keys_of(512), r.lower) << r.new_key;
    EXPECT_EQ(keys_of(1024), r.upper) << r.new_key;
    EXPECT_EQ(check(), "") << r.new_key;
  }
}

TEST_F(BtreeTest, SplitBelowTheRootKeepsTheNodeForItsUpperPart) {
  // Nineteen keys give leaves of 9 and 9; adding K19 to K28 fills the right leaf to 18, and the
  // tenth of those additions splits it.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(add(k(i)), 0);
  // The right leaf (1024) holds K10..K18; nine more fill and split it.
  for (int i = 19; i <= 28; ++i) ASSERT_EQ(add(k(i)), 0);
  const auto root = read_index_node(0);
  const node_view v{const_cast<u8*>(root.data())};
  ASSERT_EQ(v.count(), 2);
  EXPECT_EQ(v.child(1), 1536) << "the new node is the carried key's left child";
  EXPECT_EQ(v.child(2), 1024) << "the old node keeps the keys above it";
  EXPECT_EQ(keys_of(1024).back(), "K28");
  EXPECT_EQ(check(), "");
}

TEST_F(BtreeTest, DuplicateInAnyLetterCaseIsRefusedWithNothingWritten) {
  for (int i = 0; i < 19; ++i) ASSERT_EQ(add(k(i)), 0);
  const auto idx = read_file("video.idx");
  const auto misc = read_file("misc.dat");
  // 4242 is only a position to offer: k05 meets K05 in a leaf and k09 meets K09 in the root, and
  // both are refused with 1.
  EXPECT_EQ(index_insert(video_file(), 4242, make_key("k05").data()), 1);
  EXPECT_EQ(index_insert(video_file(), 4242, make_key("k09").data()), 1);
  EXPECT_EQ(read_file("video.idx"), idx);
  EXPECT_EQ(read_file("misc.dat"), misc);
}

TEST_F(BtreeTest, DeletingTheRootKeyMergesAndCollapsesTheRoot) {
  for (int i = 0; i < 19; ++i) ASSERT_EQ(add(k(i)), 0);
  // Removing K09 leaves 9 + 9 = 18 keys, which fit one node, so they merge into the root and both
  // leaves are freed.
  remove("K09");
  std::vector<std::string> want = range(0, 8);
  for (auto& s : range(10, 18)) want.push_back(s);
  EXPECT_EQ(keys_of(0), want);
  EXPECT_TRUE((node_view{read_index_node(0).data()}.is_leaf()));
  // The free list is 512 then 1024 then NIL; freed nodes stay in the file, so its length stays
  // 1536.
  EXPECT_EQ(index_free_head(), 512);
  EXPECT_EQ(peek_recpos(VIDEO_IDX, 512), 1024);
  EXPECT_EQ(peek_recpos(VIDEO_IDX, 1024), NIL);
  EXPECT_EQ(file_length("video.idx"), 1536);
  EXPECT_EQ(check(), "");

  // A root split now takes the most recently freed node for its lower part.
  ASSERT_EQ(add("K99"), 0);
  // The nineteenth key splits the root again, reusing 512 and then 1024 from the free list, so the
  // file does not grow.
  EXPECT_EQ(file_length("video.idx"), 1536);
  EXPECT_EQ(keys_of(512).front(), "K00");
  EXPECT_EQ(keys_of(1024).back(), "K99");
  EXPECT_EQ(index_free_head(), NIL);
  EXPECT_EQ(check(), "");
}

TEST_F(BtreeTest, ALeftmostLeafBorrowsFromItsRightSibling) {
  for (int i = 0; i < 19; ++i) ASSERT_EQ(add(k(i)), 0);
  for (int i = 20; i <= 22; ++i) ASSERT_EQ(add(k(i)), 0);
  // Before: left 9 (K00 to K08), root K09, right 12. After the removal, 8 + 1 + 12 = 21 keys are
  // shared out as 10, 1 and 10, so K09 and K10 move left and K11 goes up.
  remove("k00");  // small letters remove the capitals
  EXPECT_EQ(keys_of(512), range(1, 10));
  EXPECT_EQ(keys_of(0), std::vector<std::string>{"K11"});
  std::vector<std::string> right = range(12, 18);
  for (auto& s : range(20, 22)) right.push_back(s);
  EXPECT_EQ(keys_of(1024), right);
  EXPECT_EQ(check(), "");
}

TEST_F(BtreeTest, AnyOtherLeafWorksWithItsLeftSiblingEvenWhenTheRightHasMore) {
  for (int i = 0; i <= 30; ++i) ASSERT_EQ(add(k(i)), 0);
  ASSERT_EQ(add("K08A"), 0);
  ASSERT_EQ(add("K08B"), 0);
  // Leaves: 512 = K00..K08B (11), 1536 = K10..K18 (9), 1024 = K20..K30 (11).
  ASSERT_EQ(keys_of(0), (std::vector<std::string>{"K09", "K19"}));
  ASSERT_EQ(keys_of(1536), range(10, 18));
  // Middle leaf drops to 8; with its left sibling (11) and separator K09 that is 20 keys, split as
  // 9 on the left, K08A as the new separator and 10 in the middle.
  remove("K10");
  EXPECT_EQ(keys_of(0), (std::vector<std::string>{"K08A", "K19"}));
  EXPECT_EQ(keys_of(512), range(0, 8));
  std::vector<std::string> middle = {"K08B", "K09"};
  for (auto& s2 : range(11, 18)) middle.push_back(s2);
  EXPECT_EQ(keys_of(1536), middle);
  EXPECT_EQ(keys_of(1024), range(20, 30));
  EXPECT_EQ(check(), "");
}

TEST_F(BtreeTest, DeletingFromALeafWithKeysToSpareWritesOnlyThatLeaf) {
  for (int i = 0; i < 19; ++i) ASSERT_EQ(add(k(i)), 0);
  ASSERT_EQ(add("K20"), 0);  // the right leaf now has 10
  const auto left = read_index_node(512);
  const auto root = read_index_node(0);
  // The right leaf goes from 10 to 9 without a merge or borrow, so the left leaf and the root stay
  // byte for byte the same.
  remove("K15");
  EXPECT_EQ(read_index_node(512), left);
  EXPECT_EQ(read_index_node(0), root);
  EXPECT_EQ(keys_of(1024).size(), 9u);
}

TEST_F(BtreeTest, LastKeyOfAOneNodeIndexLeavesAnEmptyRoot) {
  ASSERT_EQ(add("ONLY"), 0);
  remove("only");
  EXPECT_EQ(file_length("video.idx"), 512);
  // The root remains as an empty node of count 0 rather than being freed, and a later add reuses
  // it.
  EXPECT_EQ((node_view{read_index_node(0).data()}.count()), 0);
  std::array<u8, 60> rec{};
  rec.fill(0x55);
  recpos p = 0;
  btree_search(video_file(), p, rec, make_key("ONLY").data());
  EXPECT_EQ(p, NIL);
  EXPECT_EQ(add("AGAIN"), 0);
  EXPECT_EQ(check(), "");
}

TEST_F(BtreeTest, SearchFindsKeysInAnyCaseAndLeavesTheBufferOnAMiss) {
  std::array<u8, 60> rec{};
  rec.fill(0x55);
  recpos p = 0;
  btree_search(video_file(), p, rec, make_key("abc").data());
  EXPECT_EQ(p, NIL) << "an empty index file";
  // On a miss the record buffer is left as it was; 0x55 is still at byte 10.
  EXPECT_EQ(rec[10], 0x55);
  ASSERT_EQ(add("ABC"), 0);
  btree_search(video_file(), p, rec, make_key("abc").data());
  EXPECT_EQ(p, 0);
  // The key lies at byte 8 of the 60-byte video record.
  EXPECT_EQ(key_text(rec.data() + 8), "ABC");
}

TEST_F(BtreeTest, NodeSearchGivesTheSubtreeForAMissingKey) {
  std::array<u8, NODESIZE> node_buf{};
  const node_view v{node_buf.data()};
  const char* keys[] = {"B", "D", "F"};
  for (int i = 0; i < 3; ++i) {
    const auto kk = make_key(keys[i]);
    std::copy(kk.begin(), kk.end(), v.key(i));
  }
  v.set_count(3);
  struct row {
    const char* key;
    bool found;
    int index;
  };
  // A miss gives the index of the first larger key, which is the subtree to descend into. "_"
  // gives 0 because keys fold to small letters, so 'b' sorts above '_'; "B " compares equal to
  // "B"; "Ba" falls between B and D.
  const row cases[] = {{"G", false, 3}, {"A", false, 0}, {"E", false, 2}, {"d", true, 1},
                       {"B ", true, 0}, {"_", false, 0}, {"Ba", false, 1}};
  for (const row& r : cases) {
    const search_result s = node_search(v, make_key(r.key).data());
    EXPECT_EQ(s.found, r.found) << r.key;
    EXPECT_EQ(s.index, r.index) << r.key;
  }
  v.set_count(0);
  // An empty node gives index 0 for any key.
  EXPECT_EQ(node_search(v, make_key("A").data()).index, 0);
}

// The search compares keys eight folded bytes at a time: against the
// byte-by-byte order, for nodes of keys that differ from a common one in
// any one place (0-19), by bytes around the letters' edges and the top.
TEST_F(BtreeTest, NodeSearchOrdersKeysByteByByteInEveryPlace) {
  const u8 bytes[] = {0x00, ' ', '@', 'A', 'M', 'Z', '[', '`', 'a', 'z', '{', 0x7F, 0x80, 0xC1, 0xDA, 0xFF};
  std::array<u8, NODESIZE> node_buf{};
  const node_view v{node_buf.data()};
  const auto base = make_key("Film Title 0123 zZ9");
  for (int at = 0; at < KEY_LEN; ++at) {
    // The node: the distinct keys made by the bytes at this place, in order.
    std::vector<std::array<u8, KEY_LEN>> keys;
    for (u8 b : bytes) {
      auto k = base;
      k[static_cast<std::size_t>(at)] = b;
      // Bytes that fold alike, such as 'A' and 'a', would make equal keys, so only the first of
      // each is kept and the node has no duplicates.
      if (std::none_of(keys.begin(), keys.end(), [&](const auto& x) { return compare_keys(x.data(), k.data()) == 0; }))
        keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return compare_keys(a.data(), b.data()) < 0; });
    // The node must hold all the keys, so there must be fewer than ORDER of them.
    ASSERT_LT(static_cast<int>(keys.size()), ORDER);
    for (std::size_t i = 0; i < keys.size(); ++i) std::copy(keys[i].begin(), keys[i].end(), v.key(static_cast<int>(i)));
    v.set_count(static_cast<int>(keys.size()));
    for (int b = 0; b < 256; ++b) {
      auto probe = base;
      probe[static_cast<std::size_t>(at)] = static_cast<u8>(b);
      // want is found by a linear scan for the first key not below the probe; found means that key
      // equals the probe.
      int want = 0;
      while (want < static_cast<int>(keys.size()) &&
             compare_keys(keys[static_cast<std::size_t>(want)].data(), probe.data()) < 0)
        ++want;
      const bool found = want < static_cast<int>(keys.size()) &&
                         compare_keys(keys[static_cast<std::size_t>(want)].data(), probe.data()) == 0;
      const search_result s = node_search(v, probe.data());
      ASSERT_EQ(s.found, found) << "byte " << b << " at " << at;
      ASSERT_EQ(s.index, want) << "byte " << b << " at " << at;
    }
  }
}

TEST_F(BtreeTest, NodeFreeListIsAStackKeptInMisc) {
  // A 1536-byte index of 0xAB bytes with nothing on the free list, so allocation comes from the
  // end of the file.
  write_file("video.idx", std::vector<unsigned char>(1536, 0xAB));
  files.reopen();
  const keyed_file f = video_file();
  auto in_step = [&](auto op) {
    // Each call runs inside its own step of the shop files and is committed before the next.
    step s(shop_files());
    const recpos r = op();
    s.commit();
    return r;
  };
  // Allocating from the end does not lengthen the file, so a second call gives 1536 again.
  EXPECT_EQ(in_step([&] { return alloc_node(f); }), 1536);
  EXPECT_EQ(in_step([&] { return alloc_node(f); }), 1536) << "nothing is written until the caller writes the node";
  EXPECT_EQ(file_length("video.idx"), 1536);
  in_step([&] { return free_node(f, 512), 0; });
  in_step([&] { return free_node(f, 1024), 0; });
  // The stack is last in, first out: after freeing 512 and then 1024 the head is 1024, whose first
  // four bytes hold 512.
  EXPECT_EQ(index_free_head(), 1024);
  const auto node = read_index_node(1024);
  EXPECT_EQ(get_i32(node.data()), 512);
  for (int i = 4; i < NODESIZE; ++i) ASSERT_EQ(node[i], 0xAB) << "free_node changes bytes 0-3 only";
  // Allocation pops in reverse order of freeing, 1024 then 512, leaving the head NIL.
  EXPECT_EQ(in_step([&] { return alloc_node(f); }), 1024);
  EXPECT_EQ(in_step([&] { return alloc_node(f); }), 512);
  EXPECT_EQ(index_free_head(), NIL);
}

}  // namespace
