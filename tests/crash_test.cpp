// A change cut short at any point (the process killed, a write failing
// with a full or broken disk, or the power lost with unsynced writes
// dropped in any combination) must leave, after the next start-up, the
// files exactly as they were before one of the program's steps or after
// it: never a mixture, never damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <unistd.h>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "screens/customer.h"
#include "screens/transaction.h"
#include "screens/video.h"
#include "storage/check.h"
#include "tests/support/fatal_of.h"
#include "tests/support/fault_io.h"
#include "tests/support/index_fixture.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace keys;

const std::vector<std::string> SHOP = {"transaction.dat", "customer.dat", "customer.idx",
                                       "video.dat",       "video.idx",    "misc.dat"};

struct scenario {
  const char* name;
  std::function<void()> prepare;  // builds the starting files through the file set
  std::function<void(scripted_console&)> keys;
  void (*action)();
};

std::string key_name(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "K%02d", i);
  return b;
}

void add_videos(int n) {
  for (int i = 0; i < n; ++i) {
    const auto kk = make_key(key_name(i));
    ASSERT_EQ(index_insert(video_file(), next_video_position(), kk.data()), 0);
    store_video_record(kk);
  }
}

void run_screen(void (*action)(), const std::function<void(scripted_console&)>& keys) {
  scripted_console con;
  init_screen();
  keys(con);
  action();
}

// Every fault the checker finds in the whole directory, owner chains too.
std::string faults() {
  std::string out;
  for (const fault& f : check_shop(open_shop_fds()).faults) out += describe(f) + "\n";
  return out;
}

const std::vector<scenario>& scenarios() {
  static const std::vector<scenario> all = {
      {"a store that splits the root", [] { add_videos(18); },
       [](scripted_console& c) { c.type("NEW ONE").keys({ENTER}).type("Drama").keys({ESC}); }, add_video},
      {"a removal that merges and collapses the root", [] { add_videos(19); },
       [](scripted_console& c) { c.type("K05").keys({ENTER}).type("y"); }, remove_video},
      {"a customer added and removed",
       [] { run_screen(add_customer, [](scripted_console& c) { c.type("JONES").keys({ENTER, ESC}); }); },
       [](scripted_console& c) { c.type("smith").keys({ENTER}).type("Ann").keys({ESC}).type("jones").keys({ENTER}).type("y"); },
       [] {
         add_customer();
         remove_customer();
       }},
      {"transactions appended, inserted and deleted",
       [] {
         run_screen(add_customer, [](scripted_console& c) { c.type("SMITH").keys({ENTER, ESC}); });
         run_screen(enter_transactions, [](scripted_console& c) {
           c.type("smith").keys({ENTER}).type("A").keys({ENTER, ENTER, ENTER}).type("B").keys({ESC});
         });
       },
       [](scripted_console& c) {
         c.type("smith").keys({ENTER, INS}).type("C").keys({DEL, END, ENTER, ENTER, ENTER}).type("D").keys({ESC});
       },
       enter_transactions},
  };
  return all;
}

struct CrashTest : testing::TestWithParam<int> {
  temp_dir dir;
  dir_image start;
  std::vector<dir_image> states;  // the start, then after each step
  int points = 0;
  int points_in_action = 0;  // of the last run, before its file set was closed

  const scenario& sc() const { return scenarios()[static_cast<std::size_t>(GetParam())]; }

  void SetUp() override {
    {
      open_file_set files;
      scripted_console con;
      sc().prepare();
    }
    start = read_dir_image(SHOP);
    // A run without faults: where the steps end, and how many points it has.
    fault_io io;
    io.on_step_end = [&] { states.push_back(read_dir_image(SHOP)); };
    states.push_back(start);
    run(io);
    points = points_in_action;
    ASSERT_GT(states.size(), 1u) << "the action made no change";
    restore();
  }

  void restore() {
    write_dir_image(start);
    write_file(JOURNAL_NAME, {});
  }

  // Runs the action on files reached through io; false if it was cut.
  bool run(fault_io& io) {
    file_set_options opt;
    opt.io = &io;
    open_file_set files(opt);
    try {
      run_screen(sc().action, sc().keys);
    } catch (const power_cut&) {
      return false;
    }
    points_in_action = io.points;
    return true;
  }

  // The next start-up: what it finds must be one of the step boundaries.
  void expect_recovered(const std::string& what) {
    open_file_set files;
    const dir_image now = read_dir_image(SHOP);
    const auto match = std::find(states.begin(), states.end(), now);
    EXPECT_NE(match, states.end()) << what << ": the files are neither before nor after a step";
    EXPECT_EQ(file_length(JOURNAL_NAME), 0) << what;
    EXPECT_EQ(faults(), "") << what;
  }
};

TEST_P(CrashTest, KilledAtEveryPointRecoversToAStepBoundary) {
  for (int at = 1; at <= points; ++at) {
    fault_io io;
    io.how = fault_io::mode::cut;
    io.at = at;
    EXPECT_FALSE(run(io)) << "point " << at;
    expect_recovered(std::string(sc().name) + ", killed at point " + std::to_string(at));
    restore();
  }
}

TEST_P(CrashTest, PowerLossDroppingUnsyncedWritesRecoversToAStepBoundary) {
  std::mt19937 rng(42);
  for (int at = 1; at <= points; ++at) {
    fault_io io;
    io.how = fault_io::mode::cut;
    io.at = at;
    run(io);
    for (const dir_image& image : io.power_loss_images(rng, 24)) {
      restore();
      write_dir_image(image);
      expect_recovered(std::string(sc().name) + ", power lost at point " + std::to_string(at));
    }
    restore();
  }
}

TEST_P(CrashTest, AFailingWriteOrSyncEndsTheProgramAndUndoesTheStep) {
  for (int err : {ENOSPC, EIO}) {
    for (int at = 1; at <= points; ++at) {
      fault_io io;
      io.how = fault_io::mode::fail;
      io.at = at;
      io.err = err;
      EXPECT_EQ(fatal_of([&] { run(io); }), "Write Error\n") << sc().name << ", failing at point " << at;
      expect_recovered(std::string(sc().name) + ", failed at point " + std::to_string(at));
      restore();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashTest, testing::Range(0, 4));

}  // namespace
