// The whole-shop checker: a clean shop checks clean with the right counts,
// and each kind of damage it knows is reported in words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "storage/check.h"
#include "storage/handles.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string film(int i) { return std::string("Film ") + (i < 10 ? "0" : "") + std::to_string(i); }

// 40 videos (a two-level index) of which Film 05-07 are removed (records
// 300, 360, 420 freed, in that order); ALICE (record 0) with transactions
// 0 and 44, BOB (116) with 88, 132, 176, CAROL (232) with 220, removed, so
// that 220 is left behind.
struct CheckTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  void SetUp() override {
    for (int i = 0; i < 40; ++i) add_video({film(i), "Drama", 2, 1, 2.5});
    for (int i = 5; i <= 7; ++i) remove_video(film(i));
    const recpos alice = add_customer({"ALICE", "Alice A"});
    const recpos bob = add_customer({"BOB", "Bob B"});
    const recpos carol = add_customer({"CAROL", "Carol C"});
    add_transaction(alice, "Film 01", 'L', packed_date(1, 2, 88));
    add_transaction(alice, "Film 02", 'L', packed_date(1, 2, 88));
    for (int i = 0; i < 3; ++i) add_transaction(bob, film(10 + i), 'R', packed_date(3, 4, 89));
    add_transaction(carol, "Film 03", 'L', packed_date(5, 6, 90));
    remove_customer("CAROL");
  }
  static check_result check(std::size_t max_faults = 100) { return check_shop(open_shop_fds(), {max_faults, {}}); }
  static std::vector<u8> node(const char* file, recpos at) {
    const auto b = file_bytes(file);
    return {b.begin() + at, b.begin() + at + 512};
  }
  static recpos first_leaf() { return get_i32(node("video.idx", 0).data()); }
};

std::string listing(const check_result& r) {
  std::string s;
  for (const auto& f : r.faults) s += "  " + f + "\n";
  return s;
}

TEST_F(CheckTest, ACleanShopChecksCleanWithItsCounts) {
  const check_result r = check();
  EXPECT_TRUE(r.clean()) << listing(r);
  EXPECT_EQ(r.fault_count, 0u);
  const check_counts& c = r.counts;
  EXPECT_EQ(c.videos, 37);
  EXPECT_EQ(c.customers, 2);
  EXPECT_EQ(c.transactions, 6);
  EXPECT_EQ(c.left_behind, 1) << "CAROL's transaction stays behind, counted, not damage";
  EXPECT_EQ(c.free_videos, 3);
  EXPECT_EQ(c.free_customers, 1);
  EXPECT_EQ(c.free_transactions, 0);
  EXPECT_EQ(c.video_index_height, 2);
  EXPECT_EQ(c.customer_index_height, 1);
  EXPECT_EQ(c.duplicate_videos, 0);
}

TEST(CheckEmptyShop, SixEmptyFilesAndAllNilControlFile) {
  temp_dir dir;
  open_file_set files;
  const check_result r = check_shop(open_shop_fds());
  EXPECT_TRUE(r.clean()) << listing(r);
  EXPECT_EQ(r.counts.videos + r.counts.customers + r.counts.transactions, 0);
  EXPECT_EQ(r.counts.video_index_height, 0);
}

struct damage_case {
  const char* what;
  std::function<void()> apply;
  const char* expect;  // part of one reported fault
};

TEST_F(CheckTest, EachKindOfDamageIsReported) {
  const std::vector<damage_case> cases = {
      {"misc.dat one byte short", [] { ASSERT_EQ(truncate("misc.dat", 43), 0); }, "misc.dat: size 43, not 44 bytes"},
      {"a partial record", [] { patch_file("video.dat", 2400, std::vector<u8>(10, 0)); },
       "video.dat: size 2410 is not a whole number of 60-byte records"},
      {"a partial node", [] { patch_file("customer.idx", 512, std::vector<u8>(100, 0)); },
       "customer.idx: size 612 is not a whole number of 512-byte nodes"},
      {"chain link past the end", [] { patch_i32("video.dat", 0, 99999); },
       "video.dat: record 0: next 99999 names no record of the file"},
      {"chain loop", [] { patch_i32("video.dat", 600, 0); }, "video.dat: record 600: the chain loops back to record 0"},
      {"prev link", [] { patch_i32("video.dat", 120 + 4, 0); }, "video.dat: record 120: prev is 0, the record before it is 60"},
      {"header's last", [] { patch_i32("misc.dat", VIDEO_HEADER + 8, 0); }, "video.dat: header: last is 0, the chain ends at 2340"},
      {"free list head names a live record", [] { patch_i32("misc.dat", VIDEO_HEADER, 0); },
       "video.dat: header: free list head 0 names a live record"},
      {"free list loop", [] { patch_i32("video.dat", 300, 420); }, "video.dat: record 300: free list link 420 loops back"},
      {"a record on neither list", [] { patch_i32("misc.dat", VIDEO_HEADER, NIL); },
       "video.dat: record 300: neither on the chain nor on the free list"},
      {"transaction chain prev", [] { patch_i32("transaction.dat", 4, 44); }, "transaction.dat: record 0: prev is 44"},
      {"key count", [] { patch_file("video.idx", first_leaf() + 510, {100, 0}); }, "key count 100 outside 0..18"},
      {"keys out of order",
       [] {
         const auto n = node("video.idx", first_leaf());
         std::vector<u8> swapped(n.begin() + 148, n.begin() + 188);
         std::rotate(swapped.begin(), swapped.begin() + 20, swapped.end());
         patch_file("video.idx", first_leaf() + 148, swapped);
       },
       "key 'Film 00' is not above 'Film 01'"},
      {"key names a freed record", [] { patch_i32("video.idx", first_leaf() + 76, 300); },
       "key 'Film 00' names record 300 of video.dat, which is not live"},
      {"key names no record", [] { patch_i32("video.idx", first_leaf() + 76, 67); }, "key 'Film 00' names 67, not a record of video.dat"},
      {"record's key differs", [] { patch_file("video.dat", 8, {'G'}); }, "key 'Film 00' names record 0, whose key is 'Gilm 00'"},
      {"live record not indexed",
       [] {
         const int count = get_i16(node("video.idx", first_leaf()).data() + 510);
         patch_file("video.idx", first_leaf() + 510, {static_cast<u8>(count - 1), 0});
       },
       "is not in video.idx"},
      {"child link past the end", [] { patch_i32("video.idx", 4, 512 * 1000); }, "video.idx: node 0: child link 1 is 512000, not a node"},
      {"node reached twice", [] { patch_i32("video.idx", 4, get_i32(node("video.idx", 0).data())); }, "reached twice in the tree"},
      {"leaf with a child", [] { patch_i32("video.idx", first_leaf() + 4, 0); }, "a leaf (first child NIL) with child link 1"},
      {"inner node without keys", [] { patch_file("video.idx", 510, {0, 0}); }, "video.idx: node 0: an inner node without keys"},
      {"index free list into the tree", [] { patch_i32("misc.dat", VIDEO_HEADER + 12, first_leaf()); }, "names a node of the tree"},
      {"a node on neither list",
       [] {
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
  const auto before = shop_bytes(dir.path());
  for (const auto& c : cases) {
    c.apply();
    const check_result r = check();
    EXPECT_FALSE(r.clean()) << c.what;
    bool found = false;
    for (const auto& f : r.faults) found = found || f.find(c.expect) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": expected '" << c.expect << "' among\n" << listing(r);
    EXPECT_EQ(check().faults, r.faults) << c.what << ": the same faults in the same order";
    // Put the six files back for the next case.
    const char* names[] = {"transaction.dat", "customer.dat", "customer.idx", "video.dat", "video.idx", "misc.dat"};
    for (std::size_t i = 0; i < 6; ++i) write_file(names[i], before[i]);
    ASSERT_TRUE(check().clean()) << "restored after " << c.what;
  }
}

TEST_F(CheckTest, ADuplicateKeptOutOfTheIndexIsCountedAndAStrayRecordIsNot) {
  append_unindexed_video("FILM 00");
  check_result r = check();
  EXPECT_TRUE(r.clean()) << listing(r);
  EXPECT_EQ(r.counts.duplicate_videos, 1);
  append_unindexed_video("Nowhere");  // takes freed record 360 (420 went to the first)
  r = check();
  ASSERT_EQ(r.fault_count, 1u) << listing(r);
  EXPECT_EQ(r.faults[0], "video.dat: record 360: key 'Nowhere' is not in video.idx");
}

TEST_F(CheckTest, FaultTextsStopAtTheLimitButAllAreCounted) {
  patch_i32("misc.dat", VIDEO_HEADER, NIL);  // three freed records on no list
  const check_result r = check(2);
  EXPECT_EQ(r.faults.size(), 2u);
  EXPECT_EQ(r.fault_count, 3u);
}

TEST_F(CheckTest, AReadErrorIsReportedNotFatal) {
  shop_fds fds = open_shop_fds();
  const int write_only = open("video.dat", O_WRONLY);
  ASSERT_GE(write_only, 0);
  fds.video = write_only;
  const check_result r = check_shop(fds);
  close(write_only);
  EXPECT_TRUE(r.io_error);
  EXPECT_FALSE(r.clean());
  ASSERT_FALSE(r.faults.empty());
  EXPECT_NE(r.faults.back().find("video.dat: read failed"), std::string::npos) << listing(r);
}

TEST_F(CheckTest, ProgressReachesTheEndOfEachDataFile) {
  std::vector<std::string> done;
  check_options o;
  o.progress = [&](const char* stage, std::uint64_t at, std::uint64_t total) {
    if (at == total) done.push_back(stage);
  };
  EXPECT_TRUE(check_shop(open_shop_fds(), o).clean());
  EXPECT_EQ(done, (std::vector<std::string>{"transaction.dat", "customer.dat", "video.dat"}));
}

}  // namespace
