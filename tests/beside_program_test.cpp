// Reading beside the running program: one process makes a stream of
// changes under the program's lock while this one checks and exports
// again and again; every view must be a state some finished change left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin/backup_command.h"
#include "admin/check_command.h"
#include "admin/export_command.h"
#include "admin/restore_command.h"
#include "admin/view/shop_dir.h"
#include "admin/view/shop_snapshot.h"
#include "storage/file_set.h"
#include "storage/log/log_format.h"
#include "storage/log/log_overlay.h"
#include "tests/support/command_run.h"
#include "tests/support/log_image.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::string account(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "C%06d", i);
  return b;
}

// The export of n customers C000000 .. C(n-1), each with its transaction
// but the last, which may not have it yet.
bool is_whole_prefix(const std::string& json, int& n) {
  std::istringstream lines(json);
  std::string line;
  n = 0;
  int transactions = 0;
  while (std::getline(lines, line)) {
    if (line.find("\"record\":\"customer\"") != std::string::npos) {
      if (line.find("\"account_name\":\"" + account(n) + "\"") == std::string::npos) return false;
      ++n;
    } else if (line.find("\"record\":\"transaction\"") != std::string::npos) {
      if (line.find("\"film_title\":\"Film " + account(transactions) + "\"") == std::string::npos) return false;
      ++transactions;
    }
  }
  return transactions == n || transactions == n - 1;
}

// The program's side: the lock for the whole run, then one change after
// another (a customer, then its transaction, each a step of its own), with
// a checkpoint every few changes so that the log also starts anew under
// the readers, until `stop` is closed.  Writes a byte to `ready` once it
// holds the lock, and the number of customers it added when it is done.
[[noreturn]] void run_counter(int ready, int stop, int most) {
  file_set_options opt;
  opt.checkpoint_changes = 25;
  open_file_set files(opt);
  const int lock = open("misc.dat", O_RDONLY | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(3);
  if (write(ready, "x", 1) != 1) _exit(4);
  int i = 0;
  for (pollfd p{stop, POLLIN, 0}; i < most && poll(&p, 1, 0) == 0; ++i) {
    const recpos c = add_customer({account(i), "Customer"});
    add_transaction(c, "Film " + account(i), 'L', packed_date(1, 2, 3));
    // Bursts of changes as fast as they can be made, then a pause as a
    // counter has between customers: a reader whose reads straddle a burst
    // takes them again in the pause.
    if (i % 10 == 9) usleep(20 * 1000);
  }
  files.fs().close();
  if (write(ready, &i, sizeof i) != sizeof i) _exit(4);
  _exit(0);
}

TEST(BesideTheProgram, EveryViewIsAStateAFinishedChangeLeft) {
  temp_dir dir;
  { open_file_set files; }  // the six files, empty
  // Views are taken until one shows ENOUGH customers, the counter going on
  // meanwhile (MOST only bounds a run gone wrong): every view is taken
  // while it runs, however slow the machine.
  constexpr int ENOUGH = 300, MOST = 20000;  // customers
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t counter = fork();
  ASSERT_GE(counter, 0);
  if (counter == 0) {
    close(stop[1]);
    run_counter(ready[1], stop[0], MOST);
  }
  close(ready[1]);
  close(stop[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the counter did not start";
  int views = 0, refused = 0, largest = 0;
  std::set<int> sizes;  // customers seen, view by view
  for (int status = 0; largest < ENOUGH && waitpid(counter, &status, WNOHANG) == 0;) {
    // A view that held half of a change would fail the check (a customer
    // not in the index, a chain that ends early) or the export's prefix.
    const run_result check = run(check_command, {dir.path()});
    const run_result all = run(export_command, {dir.path()});
    if (check.status == 2 || all.status == 2) {
      EXPECT_NE((check.status == 2 ? check.err : all.err).find("faster than they can be read"), std::string::npos)
          << check.err << all.err;
      ++refused;
      continue;
    }
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    int n = 0;
    EXPECT_TRUE(is_whole_prefix(all.out, n)) << all.out;
    if (HasFailure()) break;
    ++views;
    largest = std::max(largest, n);
    sizes.insert(n);
  }
  close(stop[1]);
  int made = -1;
  EXPECT_EQ(read(ready[0], &made, sizeof made), static_cast<ssize_t>(sizeof made));
  close(ready[0]);
  int status = 0;
  waitpid(counter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(views, 0) << refused << " refused";
  EXPECT_GE(sizes.size(), 3u) << "the views did not see the stream move";
  const run_result last = run(export_command, {dir.path()});
  int n = 0;
  EXPECT_TRUE(is_whole_prefix(last.out, n));
  EXPECT_EQ(n, made);
  RecordProperty("views", views);
  RecordProperty("refused", refused);
  RecordProperty("largest", largest);
}

// Backups taken while the counter adds customers: each restores into a
// shop that checks clean and holds a whole prefix of the stream, with at
// least every customer an export taken before the backup began saw.
TEST(BesideTheProgram, BackupsTakenWhileTheCounterIsBusyRestoreWithEveryChangeBeforeThem) {
  temp_dir dir;
  { open_file_set files; }
  constexpr int BACKUPS = 5, MOST = 20000;
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t counter = fork();
  ASSERT_GE(counter, 0);
  if (counter == 0) {
    close(stop[1]);
    run_counter(ready[1], stop[0], MOST);
  }
  close(ready[1]);
  close(stop[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the counter did not start";
  std::set<int> sizes;
  for (int b = 0; b < BACKUPS; ++b) {
    int before = 0;
    const run_result seen = run(export_command, {dir.path()});
    if (seen.status == 2) continue;  // refused in time: the counter too fast for this machine
    ASSERT_TRUE(is_whole_prefix(seen.out, before));
    const std::string archive = dir.path() + "/b" + std::to_string(b) + ".tar";
    const run_result backup = run(backup_command, {dir.path(), "-o", archive});
    if (backup.status == 2) {
      EXPECT_NE(backup.err.find("faster than they can be read"), std::string::npos) << backup.err;
      continue;
    }
    EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
    const std::string target = dir.path() + "/r" + std::to_string(b);
    const run_result restore = run(restore_command, {archive, target});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    int n = 0;
    EXPECT_TRUE(is_whole_prefix(run(export_command, {target}).out, n));
    EXPECT_GE(n, before) << "a change acknowledged before the backup began is missing";
    sizes.insert(n);
    usleep(30 * 1000);
  }
  close(stop[1]);
  int made = -1;
  EXPECT_EQ(read(ready[0], &made, sizeof made), static_cast<ssize_t>(sizeof made));
  close(ready[0]);
  int status = 0;
  waitpid(counter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(sizes.size(), 2u) << "the backups did not see the stream move";
}

// A change or checkpoint that comes while the files are copied moves the
// journal: the copy is taken again, and a journal that never holds still
// is a refusal in bounded time.
TEST(BesideTheProgram, ACopyIsTakenAgainWhileTheJournalMovesAndRefusedInTime) {
  temp_dir dir;
  { open_file_set files; }
  const int held = open("misc.dat", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::string error;
  const auto shop = shop_dir::open(dir.path(), shop_access::read, error);
  ASSERT_TRUE(shop) << error;
  EXPECT_FALSE(shop->locked());
  const int j = open("videoshop.journal", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  // The start of a log's header, a byte at a time: a log cut short, which
  // holds no change, each time longer.
  int moves = 3;
  beside_options beside;
  beside.after_copy = [&] {
    if (moves-- > 0) {
      ASSERT_EQ(write(j, &log_format::HEADER_MAGIC[static_cast<std::size_t>(2 - moves)], 1), 1);
    }
  };
  const auto view = shop_snapshot::take(*shop, error, beside);
  ASSERT_TRUE(view) << error;
  EXPECT_EQ(view->copies_taken(), 4);
  // Then a byte more after every copy, without end.
  beside.after_copy = [&] { ASSERT_EQ(write(j, "\0", 1), 1); };
  beside.patience = std::chrono::milliseconds(100);
  EXPECT_FALSE(shop_snapshot::take(*shop, error, beside));
  EXPECT_NE(error.find("faster than they can be read"), std::string::npos) << error;
  close(j);
  close(held);
}

// The overlay of a log's writes on the files: later writes over earlier
// ones, over the file's bytes, and past its end.
TEST(LogOverlay, LaysTheWritesOverInOrderAndPastTheEnd) {
  temp_dir dir;
  { open_file_set files; }
  write_file("video.dat", std::vector<u8>(10, 'a'));
  shop_fds fds{};
  for (std::size_t i = 0; i < FILE_COUNT; ++i) fds[i] = open(FILE_NAMES[i], O_RDONLY | O_CLOEXEC);
  log_files before;
  before[VIDEO_DAT].assign(10, 'a');
  const std::vector<std::vector<journal_entry>> changes = {{{VIDEO_DAT, 2, {'b', 'b', 'b'}}},
                                                           {{VIDEO_DAT, 3, {'c'}}, {VIDEO_DAT, 4098, {'d', 'd'}}}};
  const decoded_log log = decode_log(encode_log(1, before, changes), FILE_COUNT);
  ASSERT_EQ(log.state, log_state::committed);
  const log_overlay overlay(log);
  overlay_reader io(fds, overlay);
  EXPECT_EQ(io.size(fds[VIDEO_DAT]), 4100);
  std::vector<u8> all(5000, 'x');
  ASSERT_EQ(io.pread(fds[VIDEO_DAT], all.data(), all.size(), 0), 4100);
  std::vector<u8> expected(4100, 0);
  std::fill_n(expected.begin(), 10, 'a');
  expected[2] = 'b', expected[3] = 'c', expected[4] = 'b', expected[4098] = 'd', expected[4099] = 'd';
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), all.begin()));
  u8 two[2];
  ASSERT_EQ(io.pread(fds[VIDEO_DAT], two, 2, 3), 2);
  EXPECT_EQ(two[0], 'c');
  EXPECT_EQ(two[1], 'b');
  EXPECT_EQ(io.size(fds[CUSTOMER_DAT]), 0) << "other files as they are";
  const log_overlay none;
  EXPECT_EQ(overlay_reader(fds, none).size(fds[VIDEO_DAT]), 10) << "an overlay of no changes lays nothing";
  for (int fd : fds) close(fd);
}

// Passes every call through; the n-th write to one of the six files runs
// `hook` first.
struct hooked_io final : storage_io {
  shop_fds files{-1, -1, -1, -1, -1, -1};
  int hook_at = -1, writes = 0;
  std::function<void()> hook;
  ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t pos) override {
    if (std::find(files.begin(), files.end(), fd) != files.end() && ++writes == hook_at && hook) hook();
    return storage_io::pwrite(fd, buf, n, pos);
  }
};

// A journal damaged behind the running program's back lays no change over
// what is read, and the program may be between two writes of a
// checkpoint: no view is given, and the reason names the journal.
TEST(BesideTheProgram, ADamagedJournalBesideTheProgramGivesNoView) {
  temp_dir dir;
  hooked_io io;
  file_set_options opt;
  opt.io = &io;
  opt.sync = false;
  run_result check, exported;
  {
    open_file_set files(opt);
    const int lock = open("misc.dat", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    io.files = open_shop_fds();
    add_customer({"ONE", "One"});
    add_customer({"TWO", "Two"});
    const int j = open("videoshop.journal", O_RDWR | O_CLOEXEC);
    u8 b = 0;
    ASSERT_EQ(pread(j, &b, 1, log_format::LOG_HEADER_SIZE + 20), 1);
    b ^= 0x40;
    ASSERT_EQ(pwrite(j, &b, 1, log_format::LOG_HEADER_SIZE + 20), 1);
    close(j);
    io.writes = 0;
    io.hook_at = 2;  // the checkpoint: customer.dat written, customer.idx next
    io.hook = [&] {
      check = run(check_command, {dir.path()});
      exported = run(export_command, {dir.path(), "customers"});
    };
    add_customer({"THREE", "Three"});
    files.fs().checkpoint();
    close(lock);
  }
  for (const run_result& r : {check, exported}) {
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("customer.dat"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("videoshop.journal is damaged"), std::string::npos) << r.err;
  }
}

// A repair renaming its new files into place also holds misc.dat's lock:
// a reader waits it out (seen by its lock on the new misc.dat), while the
// files of a repair stopped long ago stand in no one's way.
TEST(BesideTheProgram, ARepairAtWorkIsWaitedOutAndOneStoppedLongAgoIgnored) {
  temp_dir dir;
  { open_file_set files; }
  const int held = open("misc.dat", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  write_file(".misc.dat.repair", std::vector<u8>(44, 0xFF));
  const int renaming = open(".misc.dat.repair", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(renaming, LOCK_EX), 0);
  std::string error;
  const auto shop = shop_dir::open(dir.path(), shop_access::read, error);
  ASSERT_TRUE(shop) << error;
  beside_options beside;
  beside.patience = std::chrono::milliseconds(100);
  EXPECT_FALSE(shop_snapshot::take(*shop, error, beside)) << "a view while the repair renames";
  close(renaming);
  EXPECT_TRUE(shop_snapshot::take(*shop, error, beside)) << error;
  // The repair's renames done: the files open are no longer the shop's.
  ASSERT_EQ(rename(".misc.dat.repair", "misc.dat"), 0);
  EXPECT_FALSE(shop_snapshot::take(*shop, error, beside));
  EXPECT_NE(error.find("were replaced while they were read"), std::string::npos) << error;
  close(held);
}

}  // namespace
