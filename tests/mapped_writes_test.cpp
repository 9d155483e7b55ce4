// Without the syncs a finished change is copied into the files through
// writable shared mappings rather than written with pwrite.  What can go
// wrong there: a page copied to the wrong place, or not at all, where a
// reader of the files would see it missing; a file's growth attempted
// through the mapping; a file cut short underneath killing the program
// with a SIGBUS instead of ending it with "Write Error".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "storage/disk/fault.h"
#include "storage/log/log_reader.h"
#include "storage/log/log_format.h"
#include "storage/disk/layout.h"
#include "tests/support/fatal_of.h"
#include "tests/support/log_image.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using snapshot = std::vector<std::vector<u8>>;

// The six files as any reader on the machine reads them now: through
// descriptors of its own, with no checkpoint first.
snapshot files_as_read() {
  snapshot out;
  for (const char* name : FILE_NAMES) {
    std::ifstream in(name, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// A file's bytes as they stand, without the checkpoint the fixture's
// read_file makes first.
std::vector<u8> as_read(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string title(int i) { return "TITLE " + std::to_string(i); }

// Every kind of change the screens make, with the files read after each.
std::vector<snapshot> run_changes(file_set_options opt) {
  std::vector<snapshot> seen;
  open_file_set files(opt);
  for (int i = 0; i < 60; ++i) {  // enough to split the index's nodes
    add_video({title(i), "DRAMA", 2, 2, 1.5});
    seen.push_back(files_as_read());
  }
  const recpos ann = add_customer({"ANN", "Ann Smith", "1 High St"});
  seen.push_back(files_as_read());
  add_customer({"BOB", "Bob Jones"});
  seen.push_back(files_as_read());
  add_transaction(ann, title(3), 'L', packed_date(2, 1, 94));
  seen.push_back(files_as_read());
  add_transaction(ann, title(3), 'R', packed_date(5, 1, 94));
  seen.push_back(files_as_read());
  remove_video(title(10));
  seen.push_back(files_as_read());
  remove_customer("BOB");
  seen.push_back(files_as_read());
  const u8 stock = 1;  // a record's field written back in place
  poke(VIDEO_DAT, VIDEO_HEADER + 3 * VIDEO_LEN + V_COPIES_IN_STOCK, &stock, 1);
  seen.push_back(files_as_read());
  add_video({"AFTER THE REMOVAL", "COMEDY", 1, 1, 2.0});  // into the freed record
  seen.push_back(files_as_read());
  return seen;
}

// The system's calls as they are, seen by the file set as a test's I/O:
// the file set then writes with pwrite, as it does with the syncs on.
struct plain_io final : storage_io {};

TEST(MappedWrites, EveryKindOfChangeIsInTheFilesAsPwriteWouldLeaveIt) {
  file_set_options mapped;
  mapped.sync = false;
  std::vector<snapshot> through_mapping, through_pwrite;
  {
    temp_dir dir;
    through_mapping = run_changes(mapped);
  }
  plain_io io;
  file_set_options written = mapped;
  written.io = &io;
  {
    temp_dir dir;
    through_pwrite = run_changes(written);
  }
  ASSERT_EQ(through_mapping.size(), through_pwrite.size());
  for (std::size_t i = 0; i < through_mapping.size(); ++i)
    for (std::size_t f = 0; f < FILE_COUNT; ++f)
      ASSERT_EQ(through_mapping[i][f], through_pwrite[i][f]) << FILE_NAMES[f] << " after change " << i;
}

// The process's count of write calls (pwrite, write), where the system
// keeps one.
long write_calls() {
  std::ifstream in("/proc/self/io");
  std::string word;
  long n = -1;
  while (in >> word)
    if (word == "syscw:") in >> n;
  return n;
}

// A removal grows no file: its one system call is the journal's append.
TEST(MappedWrites, ARemovalWritesTheFilesWithoutASystemCall) {
  if (write_calls() < 0) GTEST_SKIP() << "no /proc/self/io here";
  temp_dir dir;
  file_set_options opt;
  opt.sync = false;
  open_file_set files(opt);
  for (int i = 0; i < 30; ++i) add_video({title(i), "DRAMA", 1, 1, 1.0});
  const long before = write_calls();
  remove_video(title(20));
  EXPECT_EQ(write_calls() - before, 1);
}

// A file grown past what its mapping reserves (64 MiB) is mapped again:
// a change's bytes then copied in place, before and past the old reserve,
// are where another reader finds them.
TEST(MappedWrites, PastTheMappingsReserveTheCopiesLandWhereAReaderFindsThem) {
  temp_dir dir;
  open_file_set files;
  file_set& fs = files.fs();
  std::vector<u8> block(1 << 20);
  for (int i = 0; i < 72; ++i) {
    std::fill(block.begin(), block.end(), static_cast<u8>('A' + i % 26));
    step s(fs);
    fs.write(TRANSACTION_DAT, fs.size(TRANSACTION_DAT), block.data(), static_cast<int>(block.size()));
    s.commit();
  }
  const u8 bytes[7] = {'z', 'y', 'x', 'w', 'v', 'u', 't'};
  for (const recpos at : {recpos{100}, recpos{(64 << 20) - 3}, recpos{(71 << 20) + 1000}}) {
    step s(fs);
    fs.write(TRANSACTION_DAT, at, bytes, 7);
    s.commit();
    const int fd = open("transaction.dat", O_RDONLY);
    u8 got[7] = {};
    ASSERT_EQ(pread(fd, got, 7, at), 7);
    close(fd);
    EXPECT_EQ(std::memcmp(got, bytes, 7), 0) << "at " << at;
  }
  EXPECT_EQ(file_length("transaction.dat"), 72L << 20);
}

// The system's count of a file's dirty pages (cachestat, Linux 6.5: the
// same number on every architecture, older headers lack its name), or -1.
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
long dirty_pages(const char* name) {
  struct {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } got{};
  const std::uint64_t range[2] = {0, 0};  // the whole file
  const int fd = open(name, O_RDONLY);
  const long r = syscall(SYS_cachestat, fd, range, &got, 0);
  close(fd);
  return r == 0 ? static_cast<long>(got.dirty + got.writeback) : -1;
}

// import runs without the syncs and makes the files durable at its end
// with an fsync of each: pages written only through a mapping are written
// back by it too.
TEST(MappedWrites, AnFsyncWritesBackPagesChangedOnlyThroughTheMapping) {
  if (dirty_pages("/proc/self/exe") < 0) GTEST_SKIP() << "no cachestat here";
  temp_dir dir;
  open_file_set files;
  for (int i = 0; i < 30; ++i) add_video({title(i), "DRAMA", 1, 1, 1.0});
  for (const int fd : files.fs().fds()) ASSERT_EQ(fsync(fd), 0);
  remove_video(title(20));  // grows no file: copied in place only
  long dirty = 0;
  for (const char* name : FILE_NAMES) dirty += dirty_pages(name);
  ASSERT_GT(dirty, 0) << "the removal left no page to write back";
  for (const int fd : files.fs().fds()) ASSERT_EQ(fsync(fd), 0);
  for (const char* name : FILE_NAMES) EXPECT_EQ(dirty_pages(name), 0) << name;
}

// A process that ignores the lock cuts a file short under the mapping:
// the copy of the next change into it is a write error, and the change
// stays whole in the journal.
TEST(MappedWrites, AFileCutShortUnderneathIsAWriteErrorNotASignal) {
  temp_dir dir;
  file_set_options opt;
  opt.sync = false;
  open_file_set files(opt);
  for (int i = 0; i < 5; ++i) add_video({title(i), "DRAMA", 1, 1, 1.0});
  ASSERT_EQ(truncate("video.dat", 0), 0);
  const u8 stock = 0;
  EXPECT_EQ(fatal_of([&] { poke(VIDEO_DAT, VIDEO_HEADER + 4 * VIDEO_LEN + V_COPIES_IN_STOCK, &stock, 1); }),
            "Write Error\n");
  files.fs().abandon_step();
}

// The journal as it would stand had the program been killed before its
// last change's copied mark: the mark's bytes still zero.
void unmark_last_change() {
  const decoded_log log = read_shop_log();
  EXPECT_TRUE(log.copied) << "the last change's copies were made, and no mark says so";
  const std::array<u8, log_format::COPIED_SIZE> zeros{};
  const int jfd = open(JOURNAL_NAME, O_RDWR);
  EXPECT_EQ(pwrite(jfd, zeros.data(), zeros.size(), static_cast<off_t>(log.end)), static_cast<ssize_t>(zeros.size()));
  close(jfd);
}

// A kill can cut the copy of a page into a mapping at any byte, leaving it
// part as it stood and part as the change left it.  The start takes such a
// page for the cut copy only where it can be one: a page of the log's last
// change, whose entry carries the bytes it held before, each byte one of
// the two, and with no copied mark after the change.  With the mark the
// same page is what a later change leaves that set part of it back, beside
// an older journal put back: not this log's.  Anything else is not what
// this log left either, and is refused.
TEST(MappedWrites, APageCutInsideItsCopyFitsOnlyAsTheLastChangesCopy) {
  struct cut_case {
    const char* what;
    bool sync;          // durable: pages written with pwrite, no bytes as they stood
    bool later_change;  // another change follows the page's
    bool stray_byte;    // one byte neither as it stood nor as the change left it
    bool marked;        // the last change's copied mark left as the program wrote it
    log_state want;
  };
  for (const cut_case c :
       {cut_case{"the last change's copy, cut", false, false, false, false, log_state::committed},
        {"the last change copied whole, then set partly back", false, false, false, true, log_state::foreign},
        {"a byte of neither version", false, false, true, false, log_state::foreign},
        {"a change before the last, cut", false, true, false, false, log_state::foreign},
        {"durable: no copy to cut", true, false, false, true, log_state::foreign}}) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    plain_io durable;
    file_set_options opt;
    opt.sync = c.sync;
    if (c.sync) opt.io = &durable;  // else the fixture spares the syncs
    open_file_set files(opt);
    for (int i = 0; i < 20; ++i) add_video({title(i), "DRAMA", 1, 1, 1.0});
    files.fs().checkpoint();  // the log starts with the changes below
    const int rw = open("video.dat", O_RDWR);
    std::array<u8, 512> before{}, after{};
    ASSERT_EQ(pread(rw, before.data(), 512, 512), 512);
    after.fill('N');
    poke(VIDEO_DAT, 512, after.data(), 512);
    if (c.later_change) add_customer({"ANN", "Ann Smith"});
    std::array<u8, 512> cut = after;
    std::copy(before.begin() + 200, before.end(), cut.begin() + 200);
    if (c.stray_byte) cut[300] = static_cast<u8>(before[300] == 'x' ? 'y' : 'x');
    ASSERT_EQ(pwrite(rw, cut.data(), 512, 512), 512);
    close(rw);
    if (!c.marked) unmark_last_change();
    EXPECT_EQ(read_shop_log().state, c.want);
  }
}

// A start that makes a cut copy again keeps the log for the next
// checkpoint, and the log's last change then has all its copies in the
// files, as a change the run made itself would.  A copy of the journal
// taken in that run (a backup), put back later beside files in which a
// later change set part of that change's page back, is an older journal
// and must be refused, as it is when the run made the change itself.
TEST(MappedWrites, ALogKeptAfterACutCopyWasMadeAgainIsNoCutCopyLater) {
  temp_dir dir;
  file_set_options opt;
  opt.sync = false;
  std::array<u8, 512> before{}, after{};
  std::vector<std::vector<u8>> killed;  // the six files, then the journal
  {
    open_file_set files(opt);
    for (int i = 0; i < 20; ++i) add_video({title(i), "DRAMA", 1, 1, 1.0});
    files.fs().checkpoint();
    const int rw = open("video.dat", O_RDWR);
    ASSERT_EQ(pread(rw, before.data(), 512, 512), 512);
    after.fill('N');
    poke(VIDEO_DAT, 512, after.data(), 512);
    // Killed inside the copy: the page's end as it stood, no mark.
    std::array<u8, 512> cut = after;
    std::copy(before.begin() + 200, before.end(), cut.begin() + 200);
    ASSERT_EQ(pwrite(rw, cut.data(), 512, 512), 512);
    close(rw);
    unmark_last_change();
    for (const char* name : FILE_NAMES) killed.push_back(as_read(name));
    killed.push_back(as_read(JOURNAL_NAME));
  }
  for (std::size_t f = 0; f < FILE_COUNT; ++f) write_file(FILE_NAMES[f], killed[f]);
  write_file(JOURNAL_NAME, killed.back());
  std::vector<u8> backup;
  {
    open_file_set files(opt);  // makes the cut copy again and keeps the log
    const std::vector<u8> made = as_read("video.dat");
    ASSERT_TRUE(std::equal(after.begin(), after.end(), made.begin() + 512));
    backup = as_read(JOURNAL_NAME);
    poke(VIDEO_DAT, 512 + 200, before.data() + 200, 100);  // the later change
  }
  write_file(JOURNAL_NAME, backup);
  const decoded_log log = read_shop_log();
  ASSERT_GT(log.changes, 0);
  EXPECT_EQ(log.state, log_state::foreign);
}

}  // namespace
