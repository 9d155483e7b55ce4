// A change or a checkpoint cut short at any point (the process killed, a
// write failing with a full or broken disk, or the power lost with the
// sectors of unsynced writes dropped in any combination) must leave, after
// the next start-up, the files exactly as they were after one of the
// program's steps: never a mixture, never damage, and never before a step
// whose change was acknowledged (its step ended).  The start-up runs in a
// copy of the directory (every file a new inode, as after cp, tar or a
// move to another disk).  Each scenario runs with a checkpoint after every
// change, every second change, and only at the end of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <unistd.h>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "screens/customer.h"
#include "screens/shop_files.h"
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
const std::vector<std::string> SHOP_AND_JOURNAL = {"transaction.dat", "customer.dat", "customer.idx", "video.dat",
                                                   "video.idx",       "misc.dat",     JOURNAL_NAME};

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

// A step given up on a fatal error after writing where earlier changes
// hold pages (the control file, video.dat's header and last record),
// growing a file and leaving a hole past another's end.
void give_up_a_step() {
  file_set& fs = shop_files();
  try {
    step s(fs);
    std::array<u8, VIDEO_LEN> junk{};
    junk.fill(0xAB);
    fs.write(MISC_DAT, 0, junk.data(), 12);
    fs.write(VIDEO_DAT, 0, junk.data(), 16);
    const recpos videos = fs.size(VIDEO_DAT);
    fs.write(VIDEO_DAT, videos - 8, junk.data(), VIDEO_LEN);
    fs.write(TRANSACTION_DAT, fs.size(TRANSACTION_DAT) + 3000, junk.data(), 40);
    fs.read(VIDEO_IDX, fs.size(VIDEO_IDX), junk.data(), 1);  // a Read Error
  } catch (const storage_fatal& e) {
    if (e.kind != fatal_kind::read_error) throw;
  }
}

// Some fifty changes of every kind held until the end of the run (or a
// checkpoint): files grown, index nodes split and merged, records freed
// and used again, a customer removed with transactions left behind, and
// steps given up between them.
void a_long_run() {
  const auto account = [](int i) { return "ACC" + std::to_string(i); };
  for (int i = 0; i < 22; ++i) add_video({film(i), "Drama", 2, 1, 2.5});
  std::vector<recpos> customers;
  for (int i = 0; i < 4; ++i) customers.push_back(add_customer({account(i), "Name"}));
  for (int i = 0; i < 8; ++i)
    add_transaction(customers[static_cast<std::size_t>(i % 4)], film(i), 'L', packed_date(1, 2, 3));
  give_up_a_step();
  for (int i : {3, 7, 11, 15, 16}) remove_video(film(i));
  remove_customer(account(1));
  for (int i = 22; i < 29; ++i) add_video({film(i), "Comedy", 1, 1, 1.5});
  add_transaction(customers[2], film(25), 'R', packed_date(2, 2, 3));
  give_up_a_step();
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
       [] { run_screen(add_customer, [](scripted_console& c) {
              c.type("JONES").keys({ENTER, ESC});
            }); },
       [](scripted_console& c) {
         c.type("smith").keys({ENTER}).type("Ann").keys({ESC}).type("jones").keys({ENTER}).type("y");
       },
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
      {"a long run with steps given up",
       [] {
         add_video({film(99), "Drama", 1, 1, 1.0});
       },
       [](scripted_console&) {}, a_long_run},
  };
  return all;
}

constexpr int LONG_RUN = 4;  // the scenario of some fifty changes

struct CrashTest : testing::TestWithParam<std::tuple<int, int>> {
  temp_dir dir;
  dir_image start;
  std::vector<dir_image> states;  // the start, then after each step
  int points = 0;
  int last_change_point = 0;  // the points up to the end of the last change

  const scenario& sc() const { return scenarios()[static_cast<std::size_t>(std::get<0>(GetParam()))]; }
  std::string name() const {
    return std::string(sc().name) + " (checkpoint every " + std::to_string(std::get<1>(GetParam())) + ")";
  }

  void SetUp() override {
    {
      open_file_set files;
      scripted_console con;
      sc().prepare();
    }
    start = read_dir_image(SHOP);
    // A run without faults: where the steps end, and how many points it has.
    fault_io io;
    io.on_step_end = [&] {
      // A reader of the files alone sees the change as soon as it is made:
      // the journal holds nothing they do not show.
      const dir_image direct = read_dir_image(SHOP);
      EXPECT_EQ(direct, as_started(direct)) << "the files lag behind change " << states.size();
      states.push_back(direct);
      last_change_point = io.points;
    };
    states.push_back(start);
    run(io);
    points = io.points;
    ASSERT_GT(states.size(), 1u) << "the action made no change";
    restore();
  }

  void restore() {
    write_dir_image(start);
    write_file(JOURNAL_NAME, {});
  }

  // Runs the action and the normal end on files reached through io; false
  // if it was cut.
  bool run(fault_io& io) {
    file_set_options opt;
    opt.io = &io;
    opt.checkpoint_changes = static_cast<std::uint32_t>(std::get<1>(GetParam()));
    open_file_set files(opt);
    try {
      run_screen(sc().action, sc().keys);
      files.fs().close();
    } catch (const power_cut&) {
      return false;
    }
    return true;
  }

  // The next start-up: what it finds must be the state after a step, and
  // when the run was cut (made: the changes acknowledged before), after the
  // last acknowledged one or the one under way.
  void expect_recovered(const std::string& what, int made = -1) {
    const dir_image here = read_dir_image(SHOP_AND_JOURNAL);
    temp_dir copy;  // made current until the end of this check
    write_dir_image(here);
    open_file_set files;
    const dir_image now = read_dir_image(SHOP);
    const auto match = std::find(states.begin() + std::max(made, 0), states.end(), now);
    EXPECT_NE(match, states.end()) << what << ": the files are not as after a step since the last acknowledged one";
    if (made >= 0) {
      EXPECT_LE(match - states.begin(), made + 1) << what << ": a change came back that was never made";
    }
    // A start keeps a log it made again until the next checkpoint: the
    // journal may hold changes, but none the files do not show.
    EXPECT_EQ(now, as_started(now)) << what << ": the journal holds what the files lack";
    EXPECT_EQ(faults(), "") << what;
  }

  // The run stopped right after its last change, with a journal full of
  // the changes since the last checkpoint: killed (the files hold every
  // change), and with the power lost (the files as last synced).
  std::vector<dir_image> stopped_after_the_last_change() {
    fault_io io;
    io.how = fault_io::mode::cut;
    io.at = last_change_point + 1;
    if (io.at <= points) {
      EXPECT_FALSE(run(io));
    }
    std::vector<dir_image> stopped = {read_dir_image(SHOP_AND_JOURNAL)};
    std::mt19937 rng(3);
    dir_image lost = stopped[0];
    const std::vector<dir_image> losses = io.power_loss_images(rng, 0);
    for (const auto& [name, bytes] : losses.front()) lost[name] = bytes;
    stopped.push_back(lost);
    restore();
    return stopped;
  }

  // A start on image, through io, that makes one more change and ends
  // normally; false if it was cut.
  bool start_and_change(const dir_image& image, fault_io& io) {
    restore();
    write_dir_image(image);
    file_set_options opt;
    opt.io = &io;
    opt.checkpoint_changes = static_cast<std::uint32_t>(std::get<1>(GetParam()));
    try {
      open_file_set files(opt);
      scripted_console con;
      add_video({"AFTER THE CRASH", "Drama", 1, 1, 1.0});
      files.fs().close();
    } catch (const power_cut&) {
      return false;
    }
    return true;
  }

  // From killed: a start that makes the log again and one change after
  // it, cut at every point, then started again (and cut there too).
  void after_a_recovery(const dir_image& killed);
};

TEST_P(CrashTest, KilledAtEveryPointRecoversToAStepBoundary) {
  for (int at = 1; at <= points; ++at) {
    fault_io io;
    io.how = fault_io::mode::cut;
    io.at = at;
    EXPECT_FALSE(run(io)) << "point " << at;
    expect_recovered(name() + ", killed at point " + std::to_string(at), io.changes);
    restore();
  }
}

// The sanitizers look for faults of memory and arithmetic, which the
// shorter scenarios reach through the same code paths; the long run's
// power losses (24 images of the directory at each of its many points,
// six minutes each under the sanitizers) are left to the plain build,
// which runs every case.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

TEST_P(CrashTest, PowerLossDroppingUnsyncedSectorsRecoversToAStepBoundary) {
  if (SANITIZED && std::get<0>(GetParam()) == LONG_RUN) GTEST_SKIP() << "the long run's power losses: plain build only";
  std::mt19937 rng(42);
  for (int at = 1; at <= points + 1; ++at) {  // the last: after the normal end
    fault_io io;
    io.how = fault_io::mode::cut;
    io.at = at;
    run(io);
    for (const dir_image& image : io.power_loss_images(rng, 24)) {
      restore();
      write_dir_image(image);
      expect_recovered(name() + ", power lost at point " + std::to_string(at), io.changes);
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
      EXPECT_EQ(fatal_of([&] { run(io); }), "Write Error\n") << name() << ", failing at point " << at;
      expect_recovered(name() + ", failed at point " + std::to_string(at));
      restore();
    }
  }
}

// The seven files copied at any moment of a run (a backup taken while the
// program works, restored elsewhere) start with every change acknowledged
// before the moment, and at most the one under way.
TEST_P(CrashTest, ACopyTakenAtAnyMomentStartsWithEveryAcknowledgedChange) {
  std::vector<std::pair<dir_image, int>> copies;
  fault_io io;
  // Read as another process would, in the middle of the set's calls.
  const auto copy_now = [] {
    dir_image image;
    for (const std::string& n : SHOP_AND_JOURNAL) {
      std::ifstream in(n, std::ios::binary);
      image[n].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return image;
  };
  io.at_point = [&] { copies.emplace_back(copy_now(), io.changes); };
  ASSERT_TRUE(run(io));
  copies.emplace_back(read_dir_image(SHOP_AND_JOURNAL), io.changes);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    write_dir_image(copies[i].first);
    expect_recovered(name() + ", copied at point " + std::to_string(i + 1), copies[i].second);
  }
  restore();
}

// A start after a crash makes the journal's changes in the files without
// a sync and goes on appending to the same log: a crash before the next
// checkpoint (at any point of the start and of the change after it, and
// again while the start after that makes the log once more) or a power
// loss there must still find the state after the last change of the run,
// or after the change made since when it was acknowledged.
TEST_P(CrashTest, ACrashAfterARecoveryBeforeTheNextCheckpointRecoversAgain) {
  if (SANITIZED && std::get<0>(GetParam()) == LONG_RUN) GTEST_SKIP() << "the long run: plain build only";
  for (const dir_image& killed : stopped_after_the_last_change()) after_a_recovery(killed);
}

void CrashTest::after_a_recovery(const dir_image& killed) {
  fault_io clean;
  ASSERT_TRUE(start_and_change(killed, clean));
  ASSERT_EQ(clean.changes, 1);
  const dir_image after = read_dir_image(SHOP);
  const int second_points = clean.points;
  const std::vector<dir_image> may_be = {states.back(), after};
  const auto expect_state = [&](const std::string& what, bool acknowledged) {
    const dir_image here = read_dir_image(SHOP_AND_JOURNAL);
    temp_dir copy;
    write_dir_image(here);
    open_file_set files;
    const dir_image now = read_dir_image(SHOP);
    const auto match = std::find(may_be.begin() + (acknowledged ? 1 : 0), may_be.end(), now);
    EXPECT_NE(match, may_be.end()) << what << ": not the state after the run's last change or the one after";
    EXPECT_EQ(now, as_started(now)) << what << ": the journal holds what the files lack";
    EXPECT_EQ(faults(), "") << what;
  };
  std::mt19937 rng(7);
  for (int at = 1; at <= second_points; ++at) {
    const std::string what = name() + ", killed again at point " + std::to_string(at) + " of the start after";
    fault_io io;
    io.how = fault_io::mode::cut;
    io.at = at;
    EXPECT_FALSE(start_and_change(killed, io)) << what;
    const bool acknowledged = io.changes > 0;
    const dir_image cut = read_dir_image(SHOP_AND_JOURNAL);
    expect_state(what, acknowledged);
    // Killed once more, at every point of the start that makes it again.
    fault_io count;
    restore();
    write_dir_image(cut);
    file_set_options counted;
    counted.io = &count;
    { open_file_set files(counted); }
    for (int again = 1; again <= count.points; ++again) {
      restore();
      write_dir_image(cut);
      fault_io third;
      third.how = fault_io::mode::cut;
      third.at = again;
      file_set_options cut_there;
      cut_there.io = &third;
      try {
        open_file_set files(cut_there);
      } catch (const power_cut&) {
      }
      expect_state(what + ", and at point " + std::to_string(again) + " of the next start", acknowledged);
    }
    // The power lost there instead: any of the writes since the last sync
    // kept or lost (the files the start did not write as it found them).
    for (const dir_image& image : io.power_loss_images(rng, 6)) {
      restore();
      write_dir_image(killed);
      write_dir_image(image);
      expect_state(name() + ", power lost at point " + std::to_string(at) + " of the start after", acknowledged);
    }
  }
  restore();
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashTest, testing::Combine(testing::Range(0, 4), testing::Values(1, 2, 1000)));
INSTANTIATE_TEST_SUITE_P(LongRun, CrashTest, testing::Combine(testing::Values(LONG_RUN), testing::Values(20, 1000)));

}  // namespace
