// Damaged files must stop the program with a clear fatal error, never
// read or write outside a buffer or loop forever, and never write
// anything once the damage is found.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include "tests/support/fatal_of.h"
#include "tests/support/index_fixture.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

struct DamagedFileTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  void SetUp() override {
    for (int i = 0; i < 19; ++i) {
      char b[8];
      std::snprintf(b, sizeof b, "K%02d", i);
      const auto kk = make_key(b);
      ASSERT_EQ(index_insert(video_file(), next_video_position(), kk.data()), 0);
      store_video_record(kk);
    }
  }
  // Changes a file behind the program's back; the file set starts afresh.
  void patch(int file, recpos at, const std::vector<u8>& bytes) {
    files_to_disk();
    ASSERT_EQ(pwrite(shop_files().fd(file), bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    files.reopen();
  }
  static void delete_record(recpos p, const char* key = nullptr) {
    std::array<u8, 60> rec{};
    read_at(shop_files(), VIDEO_DAT, p, rec.data(), 60);
    btree_delete(video_file(), p, rec, key ? make_key(key).data() : rec.data() + 8);
  }
  static void append_one() {
    std::array<u8, 60> r{};
    put_i32(r.data(), NIL);
    put_i32(r.data() + 4, NIL);
    recpos p = NIL;
    append_record(video_file().data, p, r);
  }
  static void lookup(const char* key) {
    std::array<u8, 60> rec{};
    recpos p = NIL;
    btree_search(video_file(), p, rec, make_key(key).data());
  }
  // The operation stops with a line holding the message, and has written
  // nothing at all.
  static testing::AssertionResult refused(void (*op)(), const std::string& message) {
    const auto before = ScreenTest::snapshot_files();
    const std::string seen = fatal_of(op);
    if (seen.find(message) == std::string::npos) return testing::AssertionFailure() << "it ended with '" << seen << "'";
    if (ScreenTest::snapshot_files() != before) return testing::AssertionFailure() << "it wrote to the files";
    return testing::AssertionSuccess();
  }
  void expect_refused(void (*op)(), const char* message) { EXPECT_TRUE(refused(op, message)); }
};

TEST_F(DamagedFileTest, NodeCountOutOfRange) {
  patch(VIDEO_IDX, 512 + 510, {0xE8, 0x03});  // 1000
  EXPECT_TRUE(std::regex_match(fatal_of([] { lookup("K01"); }),
                               std::regex("Assertion failure: 'node count out of range' on line [0-9]+ in file "
                                          "'btree.cpp'\n")));
  patch(VIDEO_IDX, 512 + 510, {0xFF, 0xFF});  // -1
  expect_refused([] { lookup("K01"); }, "node count out of range");
  expect_refused([] { index_insert(video_file(), 9999, make_key("K015").data()); }, "node count out of range");
}

// A node's own shape is checked before a change searches it or moves its
// keys (the left leaf at 512 holds K00-K08).  A lookup through it first,
// which checks less, must not leave it taken as checked.
TEST_F(DamagedFileTest, NodeShapeIsCheckedBeforeAChangeWorksOnIt) {
  struct row {
    recpos at;
    std::vector<u8> bytes;
    const char* message;
  };
  const std::vector<row> rows = {
      {512 + 8 * 19 - 4 + 20, {'A'}, "keys out of order in a node"},                 // K01 becomes A01
      {512 + 4, {0x00, 0x04, 0x00, 0x00}, "node mixes child links and empty ones"},  // children[1] = 1024
      {512 + COUNT_OFFSET, {7, 0}, "node below the smallest count"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    const std::vector<u8> good = [&] {
      std::vector<u8> b(r.bytes.size());
      read_at(shop_files(), VIDEO_IDX, r.at, b.data(), static_cast<int>(b.size()));
      return b;
    }();
    patch(VIDEO_IDX, r.at, r.bytes);
    for (int round = 0; round < 2; ++round) {
      fatal_of([] { lookup("K01"); });
      expect_refused([] { index_insert(video_file(), 9999, make_key("K015").data()); }, r.message);
      expect_refused([] { delete_record(60); }, r.message);
    }
    patch(VIDEO_IDX, r.at, good);
  }
}

// Without the directory's lock another process may write the files
// between two operations: a node the first change checked (or wrote) is
// read and checked again by the next, never taken from the cache as
// checked.
TEST(DamagedFileWithoutTheLock, ANodeDamagedBetweenTwoChangesIsCheckedAgain) {
  temp_dir dir;
  file_set_options opt;
  opt.cache = false;
  open_file_set files(opt);
  for (int i = 0; i < 19; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "K%02d", i);
    ASSERT_EQ(index_insert(video_file(), 9999, make_key(b).data()), 0);
  }
  ASSERT_EQ(index_insert(video_file(), 9999, make_key("K015").data()), 0);  // reads and writes the leaf at 512
  const u8 a = 'A';
  files_to_disk();
  ASSERT_EQ(pwrite(shop_files().fd(VIDEO_IDX), &a, 1, 512 + 8 * 19 - 4 + 20), 1);  // K01 becomes A01
  EXPECT_NE(
      fatal_of([] { index_insert(video_file(), 9999, make_key("K016").data()); }).find("keys out of order in a node"),
      std::string::npos);
}

TEST_F(DamagedFileTest, ChildLinkPastTheEndIsAShortRead) {
  patch(VIDEO_IDX, 0, {0x00, 0x10, 0x00, 0x00});  // children[0] = 4096
  EXPECT_EQ(fatal_of([] { lookup("K01"); }), "Read Error\n");
  patch(VIDEO_IDX, 0, {0x07, 0x02, 0x00, 0x00});  // 519: not a node position
  expect_refused([] { lookup("K01"); }, "node position is not a multiple of 512");
}

TEST_F(DamagedFileTest, ChildLinkThatLoopsBackToTheRoot) {
  patch(VIDEO_IDX, 0, {0, 0, 0, 0});  // children[0] = the root itself
  expect_refused([] { lookup("K01"); }, "index path deeper than 32 levels");
  // A change checks each node against its parent's keys on the way down,
  // so it stops at the first step back into the root.
  expect_refused([] { index_insert(video_file(), 9999, make_key("K015").data()); },
                 "a node's key lies outside its parent's bounds");
  expect_refused([] { delete_record(60); }, "a node's key lies outside its parent's bounds");
}

// Ten more keys, as one step: they fill the right leaf, whose split takes a
// node from the index free list.
void insert_ten_keys() {
  step s(shop_files());
  for (int i = 30; i < 40; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "K%02d", i);
    index_insert(video_file(), 9999, make_key(b).data());
  }
  s.commit();
}

TEST_F(DamagedFileTest, IndexFreeListNamingTheRootOrOutsideTheFile) {
  for (int i = 19; i < 30; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "K%02d", i);
    ASSERT_EQ(index_insert(video_file(), next_video_position(), make_key(b).data()), 0);
    store_video_record(make_key(b));
  }
  patch(MISC_DAT, VIDEO_HEADER + 12, {0x00, 0x00, 0x00, 0x00});  // the root
  expect_refused(insert_ten_keys, "index free list names a bad node");
  // The leaf the ten keys go into, named as free: its split would take it.
  std::array<u8, NODESIZE> root{};
  read_at(shop_files(), VIDEO_IDX, 0, root.data(), NODESIZE);
  const node_view r{root.data()};
  u8 leaf[4];
  put_i32(leaf, r.child(r.count()));
  patch(MISC_DAT, VIDEO_HEADER + 12, {leaf[0], leaf[1], leaf[2], leaf[3]});
  expect_refused(insert_ten_keys, "index free list names a node of the tree");
  patch(MISC_DAT, VIDEO_HEADER + 12, {0x00, 0x00, 0x01, 0x00});  // 65536: past the end
  expect_refused(insert_ten_keys, "index free list names a bad node");
}

TEST_F(DamagedFileTest, FreeListThatNamesALiveRecordIsNotReused) {
  struct row {
    recpos head;       // misc.dat's free_head for video.dat
    const char* what;  // which live record it names
  };
  // The first, a middle and the last record of the chain.
  for (const row& r : {row{0, "first"}, row{5 * 60, "middle"}, row{18 * 60, "last"}}) {
    u8 b[4];
    put_i32(b, r.head);
    patch(MISC_DAT, VIDEO_HEADER, {b[0], b[1], b[2], b[3]});
    expect_refused(append_one, "free list names a live record");
  }
}

TEST_F(DamagedFileTest, FreeListThatLoopsOnItselfIsNotFollowed) {
  delete_record(5 * 60);                               // K05's record heads the free list
  patch(VIDEO_DAT, 5 * 60, {0x2C, 0x01, 0x00, 0x00});  // and names itself next
  expect_refused(append_one, "free list names a live record");
}

TEST_F(DamagedFileTest, WrongLastRecordInTheHeader) {
  // last names a record in the middle of the chain: appending after it
  // would cut the chain.
  patch(MISC_DAT, VIDEO_HEADER + 8, {0x2C, 0x01, 0x00, 0x00});  // 300
  expect_refused(append_one, "the chain's last record has a next");
  // last lies past the end of the file.
  patch(MISC_DAT, VIDEO_HEADER + 8, {0x00, 0x00, 0x10, 0x00});
  expect_refused(append_one, "record link names a record outside the file");
  // The chain no longer reaches the last record: record 17's next names
  // no record, so what is appended after 18 would be lost with it.
  patch(MISC_DAT, VIDEO_HEADER + 8, {0x38, 0x04, 0x00, 0x00});  // 1080: record 18 again
  patch(VIDEO_DAT, 17 * 60, {0xFF, 0xFF, 0xFF, 0xFF});
  expect_refused(append_one, "the chain does not lead to its last record");
}

TEST_F(DamagedFileTest, DeletingAKeyTheIndexLacksWritesNothing) {
  // The record is released before the key is looked for; the step is
  // dropped whole when the key is missing.
  expect_refused([] { delete_record(60, "NOT THERE"); }, "key to remove is not in the index");
}

TEST_F(DamagedFileTest, RecordLinksAreCheckedBeforeAnythingIsWrittenThroughThem) {
  // The last video's prev link names a position that is not a record.
  patch(VIDEO_DAT, 18 * 60 + 4, {0x07, 0x00, 0x00, 0x00});
  expect_refused([] { delete_record(18 * 60); }, "record link names a record outside the file");
}

TEST_F(DamagedFileTest, RecordPositionInAnIndexNodeIsChecked) {
  // K01's data_pos (entry 1 of the left leaf at 512) set to 67: not a
  // record's start.  Editing through it would overwrite two neighbours.
  patch(VIDEO_IDX, 512 + 4 * 19 + 4, {67, 0, 0, 0});
  expect_refused([] { lookup("K01"); }, "record link names a record outside the file");
  // Past the end of video.dat (19 records), at a record's start or not: a
  // short read.
  for (const recpos past : {19 * 60, 19 * 60 + 3, 6000}) {
    std::vector<u8> at(4);
    put_i32(at.data(), past);
    patch(VIDEO_IDX, 512 + 4 * 19 + 4, at);
    EXPECT_EQ(fatal_of([] { lookup("K01"); }), "Read Error\n") << past;
  }
  // A whole record, but another key's.
  patch(VIDEO_IDX, 512 + 4 * 19 + 4, {120, 0, 0, 0});
  expect_refused([] { lookup("K01"); }, "record found through the index carries another key");
}

}  // namespace
