// The real program killed in the middle of storing a record: the next
// start finishes the change from the journal, and every file is whole.
// Left idle at the keyboard with a change made, it checkpoints: the files
// alone then hold the change.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "screens/shop_files.h"
#include "storage/btree.h"
#include "storage/check.h"
#include "storage/log/log_reader.h"
#include "tests/e2e/pty_session.h"
#include "tests/support/index_fixture.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string program = VIDEOSHOP_BINARY;
const std::string ESC = "\x1b", ENTER = "\r";

void type(pty_session& s, const std::vector<std::string>& ks) {
  for (const auto& k : ks) {
    s.send(k);
    s.settle(60);
  }
}

// The program run in dir without the syncs, killed (SIGKILL) at its
// copy-th copy into a mapping of the files, inside it where torn, once
// keys are typed at its menu: killed says whether it was (a change that
// made fewer copies ends normally).
void run_killed_at_copy(const std::string& dir, int copy, bool torn, const std::vector<std::string>& keys,
                        bool& killed) {
  setenv("LD_PRELOAD", VIDEOSHOP_KILL_AT_COPY_LIB, 1);
  setenv("VIDEOSHOP_SYNC", "0", 1);
  setenv("VIDEOSHOP_TEST_KILL_AT_COPY", std::to_string(copy).c_str(), 1);
  setenv("VIDEOSHOP_TEST_KILL_TORN", torn ? "1" : "0", 1);
  pty_session s(program, dir);
  for (const char* name : {"LD_PRELOAD", "VIDEOSHOP_SYNC", "VIDEOSHOP_TEST_KILL_AT_COPY", "VIDEOSHOP_TEST_KILL_TORN"})
    unsetenv(name);
  ASSERT_TRUE(s.wait_text(6, 12, "Videos"));
  type(s, keys);
  killed = s.wait_exit() != 0;
}

// The program started in dir, a copy of a killed shop (new inode numbers,
// as a backup made by hand has): it must start, and end normally.
void start_the_copy(const std::string& dir) {
  pty_session s(program, dir);
  ASSERT_TRUE(s.wait_text(6, 12, "Videos")) << "the copy of the shop did not start";
  type(s, {ESC, ESC});
  ASSERT_EQ(s.wait_exit(), 0);
}

// Where each title lies, looked up through the index as the program does.
recpos find_video(const std::string& title) {
  std::array<u8, 60> rec{};
  recpos p = NIL;
  btree_search(video_file(), p, rec, make_key(title).data());
  return p;
}

TEST(CrashEndToEnd, AStoreKilledHalfWayIsFinishedByTheNextStart) {
  temp_dir dir;
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(s.wait_text(6, 12, "Videos"));
    type(s, {"v", "a", "Alien", ENTER, ESC, ESC, ESC});
    ASSERT_EQ(s.wait_exit(), 0);
  }
  {
    // The second write into the files while storing "Brazil": the index
    // already names the record, the chain does not lead to it yet.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    setenv("LD_PRELOAD", VIDEOSHOP_KILL_AT_WRITE_LIB, 1);
    setenv("VIDEOSHOP_TEST_KILL_AT_WRITE", "2", 1);
    // The preloaded library comes before the sanitizer's runtime.
    setenv("ASAN_OPTIONS", (saved + ":verify_asan_link_order=0").c_str(), 1);
    pty_session s(program, dir.path());
    unsetenv("LD_PRELOAD");
    unsetenv("VIDEOSHOP_TEST_KILL_AT_WRITE");
    if (asan != nullptr)
      setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(s.wait_text(6, 12, "Videos"));
    type(s, {"v", "a", "Brazil", ENTER});
    EXPECT_NE(s.wait_exit(), 0) << "the program was not killed";
  }
  EXPECT_GT(file_length("videoshop.journal"), 0) << "the change was committed before the files were written";
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(s.wait_text(6, 12, "Videos"));
    type(s, {"v", "d", "brazil", ENTER});
    EXPECT_TRUE(s.wait_text(5, 30, "Brazil"));
    type(s, {" ", ESC, ESC});
    ASSERT_EQ(s.wait_exit(), 0);
  }
  EXPECT_EQ(file_length("videoshop.journal"), 0);
  open_file_set files;
  EXPECT_EQ(check_data_file(video_file()), "");
  EXPECT_EQ(find_video("Alien"), 0);
  EXPECT_EQ(find_video("Brazil"), 60);
}

// Without the syncs a finished change reaches the files through copies
// into mappings of them, after it is whole in the journal, which make no
// system call for kill_at_write to stop at.  Killed before any of them,
// between two, or inside one (a 512-byte page then half new, half old),
// the program leaves a shop that starts, copied first as a backup is (new
// inode numbers), and holds the change.
TEST(CrashEndToEnd, FastModeKilledAtAMappedCopyStartsFromACopyAndKeepsTheChange) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own copies stand where the preloaded memcpy would see them";
#endif
  struct kill_case {
    int copy;
    bool torn;
  };
  int kills = 0;
  for (const kill_case c : {kill_case{1, false}, {2, false}, {3, false}, {1, true}, {2, true}, {3, true}}) {
    SCOPED_TRACE("killed at copy " + std::to_string(c.copy) + (c.torn ? ", inside it" : ", before it"));
    temp_dir dir;
    {
      pty_session s(program, dir.path());
      ASSERT_TRUE(s.wait_text(6, 12, "Videos"));
      type(s, {"v", "a", "Alien", ENTER, ESC, ESC, ESC});
      ASSERT_EQ(s.wait_exit(), 0);
    }
    bool killed = false;
    ASSERT_NO_FATAL_FAILURE(
        run_killed_at_copy(dir.path(), c.copy, c.torn, {"v", "a", "Brazil", ENTER, ESC, ESC, ESC}, killed));
    if (!killed) continue;  // the change made fewer copies
    ++kills;
    temp_dir copy;
    std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(start_the_copy(copy.path()));
    open_file_set files;
    EXPECT_EQ(check_data_file(video_file()), "");
    EXPECT_EQ(find_video("Alien"), 0);
    EXPECT_EQ(find_video("Brazil"), 60) << "a change whole in the journal was lost";
  }
  EXPECT_GE(kills, 2) << "too few copies were made to kill the program at";
}

// Idle at the keyboard while a change waits for a checkpoint (the shell's
// idle action, after its ten seconds), the program makes the files durable
// and starts the log anew.  Killed then, it leaves a journal holding no
// change, and the six files without it hold the record.
TEST(CrashEndToEnd, IdleAtTheKeyboardTheFilesAloneComeToHoldEveryChange) {
  temp_dir dir;
  pty_session s(program, dir.path());
  ASSERT_TRUE(s.wait_text(6, 12, "Videos"));
  type(s, {"v", "a", "Alien", ENTER});  // stored as the title is entered; the form stays open
  ASSERT_TRUE(s.wait_idle());
  // The idle wait, once run, is not armed again until a key comes: the
  // program then waits for keys with no deadline.
  EXPECT_TRUE(s.wait_for([&] { return s.input_wait_ms() == -1; }, 60000)) << "the idle action did not run";
  s.signal(SIGKILL);
  EXPECT_NE(s.wait_exit(), 0);
  const decoded_log log = decode_log(read_file(JOURNAL_NAME), FILE_COUNT);
  EXPECT_EQ(log.state, log_state::none) << log.changes << " changes left in the journal";
  EXPECT_EQ(log.changes, 0);
  ASSERT_EQ(std::remove(JOURNAL_NAME), 0);
  open_file_set files;
  EXPECT_EQ(check_data_file(video_file()), "");
  EXPECT_EQ(find_video("Alien"), 0);
}

// Every copy of a removal and of a store into a shop whose index has
// several levels, killed before it and inside it: a copy of the shop
// starts, is whole and holds the change.
TEST(CrashEndToEnd, FastModeKilledAtEveryCopyOfARemovalOrAStoreStartsWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own copies stand where the preloaded memcpy would see them";
#endif
  temp_dir shop;
  {
    open_file_set files;
    for (int i = 0; i < 150; ++i) add_video({"TITLE " + std::to_string(1000 + i), "DRAMA", 2, 2, 1.5});
    add_customer({"ANN", "Ann Smith"});
  }
  struct change_case {
    const char* what;
    std::vector<std::string> keys;
    const char* title;
    bool stored;
  };
  const std::vector<change_case> cases = {
      {"a store", {"v", "a", "TITLE 1077A", ENTER, ESC, ESC, ESC}, "TITLE 1077A", true},
      {"a removal", {"v", "r", "TITLE 1050", ENTER, "y", ESC, ESC, ESC}, "TITLE 1050", false},
  };
  for (const change_case& c : cases)
    for (const bool torn : {false, true})
      for (int copy = 1;; ++copy) {
        SCOPED_TRACE(std::string(c.what) + ", killed at copy " + std::to_string(copy) +
                     (torn ? ", inside it" : ", before it"));
        temp_dir dir;
        std::filesystem::copy(shop.path(), dir.path(), std::filesystem::copy_options::recursive);
        bool killed = false;
        ASSERT_NO_FATAL_FAILURE(run_killed_at_copy(dir.path(), copy, torn, c.keys, killed));
        if (!killed) {
          EXPECT_GT(copy, 2) << "too few copies were made to kill the program at";
          open_file_set files;
          EXPECT_EQ(find_video(c.title) != NIL, c.stored) << "the change was not made";
          break;
        }
        temp_dir copied;
        std::filesystem::copy(dir.path(), copied.path(), std::filesystem::copy_options::recursive);
        ASSERT_NO_FATAL_FAILURE(start_the_copy(copied.path()));
        open_file_set files;
        EXPECT_EQ(check_data_file(video_file()), "");
        EXPECT_EQ(find_video("TITLE 1003") != NIL, true);
        EXPECT_EQ(find_video(c.title) != NIL, c.stored) << "a change whole in the journal was lost";
      }
}

}  // namespace
