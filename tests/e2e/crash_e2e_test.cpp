// The real program killed in the middle of storing a record: the next
// start finishes the change from the journal, and every file is whole.
// Left idle at the keyboard with a change made, it checkpoints: the files
// alone then hold the change.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "screens/shop_files.h"
#include "storage/btree.h"
#include "storage/check.h"
#include "storage/journal.h"
#include "tests/e2e/pty_session.h"
#include "tests/support/index_fixture.h"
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

}  // namespace
