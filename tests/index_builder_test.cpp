// Indexes built at once must be trees the checker accepts and the
// program's own insertion and deletion carry on from.
#include <gtest/gtest.h>

#include <cstdio>

#include "admin/repair/index_builder.h"
#include "storage/check.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string key_name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "K%06d", i);
  return b;
}

// n videos placed on video.dat's chain without index, then the index
// written by the builder.
void build_shop_of(int n) {
  std::vector<index_entry> entries;
  for (int i = 0; i < n; ++i) entries.push_back({text20(key_name(i)), append_unindexed_video(key_name(i))});
  replace_video_index(build_index(entries));
}

TEST(IndexBuilder, TreesOfEverySizeCheckCleanWithTheLeastHeight) {
  const std::vector<std::pair<int, int>> sizes = {{0, 0},   {1, 1},   {18, 1},   {19, 2},   {100, 2},
                                                  {360, 2}, {361, 3}, {1000, 3}, {6858, 3}, {6859, 4}};
  for (const auto& [n, height] : sizes) {
    temp_dir dir;
    open_file_set files;
    build_shop_of(n);
    const check_result r = check_shop(open_shop_fds());
    EXPECT_TRUE(r.clean()) << n << ": " << (r.faults.empty() ? "" : describe(r.faults.front()));
    EXPECT_EQ(r.counts.video_index_height, height) << n;
    EXPECT_EQ(r.counts.videos, n);
  }
}

TEST(IndexBuilder, TheProgramsInsertionAndDeletionCarryOn) {
  temp_dir dir;
  open_file_set files;
  build_shop_of(2000);
  for (int i = 2000; i < 2300; ++i) add_video({key_name(i)});
  for (int i = 0; i < 2300; i += 3) remove_video(key_name(i));
  const check_result r = check_shop(open_shop_fds());
  EXPECT_TRUE(r.clean()) << (r.faults.empty() ? "" : describe(r.faults.front()));
  EXPECT_EQ(r.counts.videos, 2300 - 767);
  EXPECT_TRUE(find_every_live_record().missing.empty());
}

}  // namespace
