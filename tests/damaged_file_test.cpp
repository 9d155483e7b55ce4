// Damaged files must end the program with a clear message and status 1,
// never read or write outside a buffer or loop forever.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/index_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

struct DamagedFileDeathTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  void SetUp() override {
    use_video_index();
    for (int i = 0; i < 19; ++i) {
      char b[8];
      std::snprintf(b, sizeof b, "K%02d", i);
      const auto kk = make_key(b);
      use_video_index();
      ASSERT_EQ(index_insert(next_video_position(), kk.data()), 0);
      store_video_record(kk);
    }
  }
  void patch(int fd, recpos at, const std::vector<u8>& bytes) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  }
  static void delete_record(recpos p, const char* key = nullptr) {
    std::array<u8, 60> rec{};
    read_at(video_fd, p, rec.data(), 60);
    btree_delete(video_fd, p, rec, VIDEO_HEADER, key ? make_key(key).data() : rec.data() + 8, 20, video_idx_fd);
  }
  static void append_one() {
    std::array<u8, 60> r{};
    put_i32(r.data(), NIL);
    put_i32(r.data() + 4, NIL);
    recpos p = NIL;
    append_record(video_fd, p, r, VIDEO_HEADER);
  }
  static void lookup(const char* key) {
    std::array<u8, 60> rec{};
    recpos p = NIL;
    btree_search(video_fd, video_idx_fd, p, rec, 20, make_key(key).data());
  }
};

TEST_F(DamagedFileDeathTest, NodeCountOutOfRange) {
  patch(video_idx_fd, 512 + 510, {0xE8, 0x03});  // 1000
  EXPECT_EXIT(lookup("K01"), testing::ExitedWithCode(1), "Assertion failure: '0 <= count < order' on line [0-9]+ in file '.*btree.cpp'");
  patch(video_idx_fd, 512 + 510, {0xFF, 0xFF});  // -1
  EXPECT_EXIT(lookup("K01"), testing::ExitedWithCode(1), "0 <= count < order");
  EXPECT_EXIT(
      {
        use_video_index();
        index_insert(9999, make_key("K015").data());
      },
      testing::ExitedWithCode(1), "0 <= count < order");
}

TEST_F(DamagedFileDeathTest, ChildLinkPastTheEndOfTheFile) {
  patch(video_idx_fd, 0, {0x00, 0x10, 0x00, 0x00});  // children[0] = 4096
  EXPECT_EXIT(lookup("K01"), testing::ExitedWithCode(1), "node lies within the index file");
  patch(video_idx_fd, 0, {0x07, 0x02, 0x00, 0x00});  // 519: not a node position
  EXPECT_EXIT(lookup("K01"), testing::ExitedWithCode(1), "node position is a multiple of 512");
}

TEST_F(DamagedFileDeathTest, ChildLinkThatLoopsBackToTheRoot) {
  patch(video_idx_fd, 0, {0, 0, 0, 0});  // children[0] = the root itself
  EXPECT_EXIT(lookup("K01"), testing::ExitedWithCode(1), "n < MAXKEY");
  EXPECT_EXIT(
      {
        use_video_index();
        index_insert(9999, make_key("K015").data());
      },
      testing::ExitedWithCode(1), "n < MAXKEY");
  EXPECT_EXIT(delete_record(60), testing::ExitedWithCode(1), "n < MAXKEY");
}

TEST_F(DamagedFileDeathTest, IndexFreeListThatLoops) {
  // Two free nodes pointing at each other.
  std::vector<u8> two(1024, 0);
  patch(video_idx_fd, 1536, two);
  patch(video_idx_fd, 1536, {0x00, 0x08, 0x00, 0x00});  // 1536 -> 2048
  patch(video_idx_fd, 2048, {0x00, 0x06, 0x00, 0x00});  // 2048 -> 1536
  patch(misc_fd, VIDEO_HEADER + 12, {0x00, 0x06, 0x00, 0x00});
  EXPECT_EXIT(
      {
        use_video_index();
        alloc_node();
      },
      testing::ExitedWithCode(1), "free list of index nodes is well-formed");
}

TEST_F(DamagedFileDeathTest, RecordFreeListThatLoops) {
  patch(video_fd, 0, {0, 0, 0, 0});  // record 0 -> record 0
  patch(misc_fd, VIDEO_HEADER, {0, 0, 0, 0});
  EXPECT_EXIT(append_one(), testing::ExitedWithCode(1), "free list of records is well-formed");
}

TEST_F(DamagedFileDeathTest, DeletingAKeyTheIndexLacks) {
  EXPECT_EXIT(delete_record(60, "NOT THERE"), testing::ExitedWithCode(1), "Assertion failure: 't >= 0'");
}

}  // namespace

namespace {

TEST_F(DamagedFileDeathTest, RecordLinksAreCheckedBeforeAnythingIsWrittenThroughThem) {
  // The last video's prev link names a position that is not a record.
  patch(video_fd, 18 * 60 + 4, {0x07, 0x00, 0x00, 0x00});
  EXPECT_EXIT(delete_record(18 * 60), testing::ExitedWithCode(1), "record link names a record of the file");
  // The header's last record lies past the end of the file.
  patch(misc_fd, VIDEO_HEADER + 8, {0x00, 0x00, 0x10, 0x00});
  EXPECT_EXIT(append_one(), testing::ExitedWithCode(1), "record link names a record of the file");
}

}  // namespace
