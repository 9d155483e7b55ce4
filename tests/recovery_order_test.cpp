// A start that finds finished changes in the journal makes them in the
// files.  The run it follows may have been killed after appending its
// last change and before flushing it: that change is whole in the
// system's cache and reads as finished, yet a power loss can still take
// it from the journal.  The start must make the journal durable before
// any of the change's pages reach the files; otherwise a power loss then
// can keep those pages beside a journal that lost the change, and the
// next start finds files that no log explains (a change half made, or a
// shop refused).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage/check.h"
#include "tests/support/fatal_of.h"
#include "tests/support/fault_io.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

const std::vector<std::string> SHOP = {"transaction.dat", "customer.dat", "customer.idx",
                                       "video.dat",       "video.idx",    "misc.dat"};
const std::vector<std::string> SHOP_AND_JOURNAL = {"transaction.dat", "customer.dat", "customer.idx", "video.dat",
                                                   "video.idx",       "misc.dat",     JOURNAL_NAME};

std::string faults() {
  std::string out;
  for (const fault& f : check_shop(open_shop_fds()).faults) out += describe(f) + "\n";
  return out;
}

void one_change() { add_video({"AFTER THE CRASH", "Drama", 1, 1, 1.0}); }

TEST(RecoveryOrder, AChangeTheKilledRunNeverFlushedIsDurableBeforeItIsMade) {
  temp_dir dir;
  {
    open_file_set files;
    for (const char* t : {"ALIEN", "BRAZIL", "COBRA"}) add_video({t, "Drama", 1, 1, 1.0});
    files.fs().close();
  }
  const dir_image before = read_dir_image(SHOP_AND_JOURNAL);
  const dir_image shop_before = read_dir_image(SHOP);
  // The points of one change, and the files after it.
  fault_io count;
  file_set_options counted;
  counted.io = &count;
  int first = 0, last = 0;
  dir_image shop_after;
  {
    open_file_set files(counted);
    first = count.points + 1;
    one_change();
    ASSERT_EQ(count.changes, 1);
    last = count.points;
    shop_after = read_dir_image(SHOP);
  }
  std::mt19937 rng(11);
  int made_again = 0;
  for (int at = first; at <= last; ++at) {
    write_dir_image(before);
    fault_io killed;
    killed.how = fault_io::mode::cut;
    killed.at = at;
    file_set_options opt;
    opt.io = &killed;
    try {
      open_file_set files(opt);
      one_change();
    } catch (const power_cut&) {
    }
    const dir_image left = read_dir_image(SHOP_AND_JOURNAL);
    // The start, with nothing the killed run wrote counted as on the disk.
    fault_io start;
    start.carried = before;
    file_set_options started;
    started.io = &start;
    std::vector<dir_image> images;
    {
      // The power lost once the start is done, before anything else.
      open_file_set files(started);
      images = start.power_loss_images(rng, 24);
    }
    if (read_dir_image(SHOP) == shop_after && left.at(JOURNAL_NAME) != before.at(JOURNAL_NAME)) ++made_again;
    for (const dir_image& image : images) {
      const std::string what = "killed at point " + std::to_string(at) + ", then the power lost after the start";
      temp_dir copy;
      // The files the start did not touch as it found them.
      write_dir_image(left);
      write_dir_image(image);
      const std::string refused = fatal_of([] { open_file_set files; });
      ASSERT_EQ(refused, "") << what;
      open_file_set files;
      const dir_image now = read_dir_image(SHOP);
      EXPECT_TRUE(now == shop_before || now == shop_after) << what << ": neither before the change nor after it";
      EXPECT_EQ(faults(), "") << what;
    }
  }
  EXPECT_GT(made_again, 0) << "no cut left a change for the start to make";
}

}  // namespace
