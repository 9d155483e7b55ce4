// The whole-shop checker: a clean shop checks clean with the right counts,
// and each kind of damage it knows is reported in words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "storage/check.h"
#include "tests/support/shop_damage.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

struct CheckTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  void SetUp() override { build_sample_shop(); }
  static check_result check(std::size_t max_faults = 100) { return check_shop(open_shop_fds(), {max_faults, {}}); }
};

std::string listing(const check_result& r) {
  std::string s;
  for (const auto& f : r.faults) s += "  " + describe(f) + "\n";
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

TEST_F(CheckTest, EachKindOfDamageIsReported) {
  const std::vector<damage_case> cases = sample_shop_damage();
  const auto before = shop_bytes(dir.path());
  for (const auto& c : cases) {
    c.apply();
    const check_result r = check();
    EXPECT_FALSE(r.clean()) << c.what;
    bool found = false;
    for (const auto& f : r.faults) found = found || describe(f).find(c.expect) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ": expected '" << c.expect << "' among\n" << listing(r);
    EXPECT_EQ(check().faults, r.faults) << c.what << ": the same faults in the same order";
    restore_shop(dir.path(), before);  // for the next case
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
  EXPECT_EQ(describe(r.faults[0]), "video.dat: record 360: key 'Nowhere' is not in video.idx");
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
  fds[VIDEO_DAT] = write_only;
  const check_result r = check_shop(fds);
  close(write_only);
  EXPECT_TRUE(r.io_error);
  EXPECT_FALSE(r.clean());
  ASSERT_FALSE(r.faults.empty());
  EXPECT_NE(describe(r.faults.back()).find("video.dat: read failed"), std::string::npos) << listing(r);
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
