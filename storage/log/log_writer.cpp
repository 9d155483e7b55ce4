// How a change reaches the six files all or nothing: a write-ahead log.
//
// The words this file uses, and what a reader who knows SQLite's WAL
// calls them:
//   step         the writes of one storage operation, between a step's
//                start and its end; nested steps join the outermost one.
//                (A write transaction.)
//   change       a finished step as the journal holds it: its pages and
//                one commit mark.  (A transaction's frames, the last one
//                a commit frame; an entry here is a frame, a run of whole
//                512-byte pages with their before-checksums.)
//   journal, log videoshop.journal and the changes in it since its header.
//                (The -wal file; the salt plays the same part.)
//   checkpoint   the files written since the last one made durable, then
//                a new header: the log starts anew.  (A checkpoint with
//                the WAL reset; here the pages are already in the files,
//                so nothing is copied back.)
//   made again   a log's finished changes written into the files at
//                start-up, each page once.  (Replay, recovery.)
//   laid over    a log's pages put over bytes a reader read from the
//                files, in memory, never written.  (A reader's lookup of
//                a page in the WAL before the database file.)
//   fits         a log belongs to the files as they stand (their sizes
//                and the pages it writes); a log that does not is refused.
//
// A change is a step: the writes of one storage operation (a record stored
// with its index entry and links, a record removed, a transaction linked
// in, a record written back, the first control file).  While the step is
// open its writes go only to the page cache and to a list in memory; reads
// see them there.  When the outermost step ends:
//
//   1. The change is encoded (storage/log/log_format.h: the whole 512-byte
//      pages it wrote, each with the checksum of what it held before, a
//      commit mark with the salt and sequence number, one checksum over it
//      all) and appended to videoshop.journal in one write.  The first
//      change of a log is written together with the log's header (salt,
//      and the six files' sizes as they stood).
//   2. The journal is made durable: ONE fdatasync, the change's only one.
//      Not a byte of the six files has been written yet, so a change cut
//      short here never happened.
//   3. The pages are written to the six files (neighbours in one write),
//      into the system's page cache and not synced: every reader on the
//      machine sees the change from now on, before the program takes the
//      next key.  A process killed or a power lost before the system
//      writes them back loses nothing: the journal holds them.  Without
//      the syncs (and with the lock held) the pages within a file's length
//      are copied into a writable shared mapping of it instead, which
//      needs no system call: the same pages of the same page cache, seen
//      by every reader at once; only a file's growth is written.  The
//      copy is guarded: a file cut short underneath, or one the file
//      system finds no room in, is a failed write.  A kill can cut the
//      copy inside a page (a pwrite it cannot), so these changes' entries
//      carry the bytes their pages held before, and the start takes a page
//      of the last change that holds some of each for the cut copy it is,
//      unless the change is followed by its copied mark: written through
//      a mapping of the journal once the copies are made, it tells such a
//      page from one that a later change set part of back (an older
//      journal put back beside newer files), which is refused.
//   If the append or the flush fails (disk full, a file-size limit, an I/O
//   error) the step is given up: the pages it wrote are forgotten (the
//   files still hold the last change) and the program ends with "Write
//   Error"; whatever of the change reached the journal has no commit mark
//   that reads as one, or is a whole change the next start makes.  If a
//   write to the files fails after the flush, the change is finished all
//   the same: the program ends with "Write Error" and the journal keeps it
//   for the next start.
//
// A checkpoint makes the files written since the last one durable (one
// fdatasync per file written), then starts the log anew: a new header with
// a new salt over the old one at offset 0, made durable before the next
// change is appended after it.  (Not durable, a power loss could keep the
// old header beside some sectors of the next change over the old log's
// first change, which would read as damage before the old log's later
// commit marks.)  The old changes' bytes stay behind it with the old salt
// and read as no change of the new log.  Until the files are synced the
// old log holds every change they may lack, so a checkpoint cut short at
// any point, or failing (the program then ends with "Write Error"), leaves
// what the next start makes again.  A checkpoint comes:
//   - after checkpoint_changes (1000) changes or checkpoint_bytes (4 MiB)
//     of log: the log bounds the work of a start after a crash (reading
//     and making again at most 4 MiB) and the journal's size; a checkpoint
//     costs a sync of each file written, so at 1000 changes it adds well
//     under 1 % to the one sync per change, while a shop's day at the
//     counter is a few hundred changes;
//   - when the keyboard has been idle for a while (the shell's idle
//     action), so that the files are durable on their own;
//   - at the normal end of a run (close()), after which the journal is cut
//     to 0 bytes and the cut made durable: a cut lost to a power loss
//     could leave the old log's first sector beside the next run's first
//     change, which would read as damage.
//
// At start-up, once the lock is held and before anything is read, the
// journal is read by the one reader (read_log in
// storage/log/log_reader.cpp, used by videoshop-admin too), and what it
// holds decides:
//   - no finished change (empty, or only a change cut short): it is cut to
//     0 bytes and synced;
//   - finished changes that fit the files (each page they write holds what
//     it held before the log's first change of it, or what one of the
//     changes left there, or a copy of the last change cut short before
//     its copied mark; each file's size within what the log explains):
//     they are made again and the log is kept, under the invariants below;
//   - damaged before a later commit mark, not fitting the files (an older
//     backup restored beside a newer journal, files changed since), too
//     large, or left by an earlier build with a change in it: the program
//     refuses to start, changes nothing and names videoshop-admin repair,
//     which makes a log that fits the files' sizes and keeps every other
//     beside its backup, saying how many finished changes it holds;
//   - a journal that exists but cannot be opened for reading and writing:
//     refused, with the reason.
//
// Making a fitting log again keeps these invariants, each for the reason
// given:
//   1. Before the first page is written, the journal is synced, once: the
//      run before may have been killed between its last change's append
//      and its flush, and no page may reach the files before its change
//      is durable.  Nothing else is synced.
//   2. Each page is written once, in its last version: the files then hold
//      every change, whichever of their writes had reached the disk.
//   3. Bytes after the last finished change (a change cut short) are cut
//      off before anything is appended, so no part of the torn change can
//      be read beside new ones.  The cut needs no sync of its own: lost to
//      a power loss, the old tail reads as torn as it did, and the next
//      change's flush makes the cut durable with it.
//   4. The log is kept, and the run appends to it: the same header and
//      salt, sequence numbers after the last finished change, the files it
//      wrote counted as this run's.  Until the next checkpoint (by count,
//      size, idle time or the normal end) the log holds every page the
//      files may lack on the disk, and each page the files hold is as the
//      log found it or as one of its changes left it.  So a crash before
//      that checkpoint (killed, or the power lost with any unsynced page
//      kept or lost), during the next start too, leaves a log that fits and
//      is made again, as often as need be.
//   5. Without the syncs, the last change's copied mark follows it, as
//      after a change of the run: its copies are all in the files now, and
//      a copy of the kept log (a backup) is held to the strict rule
//      (log_format.h shows why, by an example).
//   6. A log longer than a checkpoint's size (written under other limits)
//      is checkpointed at once, so that what is appended stays within what
//      a journal may hold.
//   7. Nothing in the log names the directory or an inode: a copy of the
//      directory (new inode numbers, another disk) fits as the original
//      does.  A reader beside the program lays the kept log over files that
//      already hold it, which changes nothing; repair makes it as this
//      start would.
//
// A process killed at any moment therefore leaves the state after the last
// change whose step ended, or after the one under way; a power loss in
// durable mode the state after the last acknowledged change or the one
// under way.  With VIDEOSHOP_SYNC=0 no fdatasync is made: a killed process
// still loses nothing (the system has the writes), a power loss may.
//
// Reading beside a running program.  The program holds an exclusive lock
// on misc.dat for its whole run; the files show every finished change,
// and at most one change is being written to them at a time, after it is
// whole in the journal.  A reader in another process (videoshop-admin's
// check and data tools, through storage/read_beside.h's
// read_between_changes and look_at_journal) that wants a state that is
// exactly the one after some finished change:
//   1. looks at the journal: stat (whether it exists, its inode, size,
//      modification and change times) and read_log (its state, salt,
//      number of finished changes, where they end); and at the directory:
//      whether each of the six names still names the file it opened, and
//      whether a repair is at work (it holds a lock on .misc.dat.repair);
//   2. reads from the six files what it needs;
//   3. looks again, as in step 1.  The two looks agree when no repair was
//      at work at either, and every item of the journal's is equal: then
//      nothing was made between them, and a log that is committed (or
//      none) is the state.  Otherwise, or while a journal the program
//      would refuse stays so, all again from step 1, for a bounded time;
//      a name that no longer names its file ends the reading (see below);
//   4. lays the pages of the finished changes of step 1 over the bytes
//      read in step 2 (storage/log/log_overlay.h).
// Why each item: a change appends to the log (its size, end, number of
// changes and modification time move); a checkpoint writes a new header
// (a new salt, the modification time); the end of a run cuts the journal
// to 0 bytes (size, both times).  Two agreeing looks can miss only a
// whole run, from its first change to its end, between two looks that
// both found 0 bytes, within one tick of the file system's clock.  A
// change whose writes could have reached the bytes of step 2 was whole in
// the journal before the program wrote them, so it is either among those
// of step 1 (and step 4 finishes it) or moves the second look.
//
// Replacing the files (restore, repair), all or nothing, as a change is:
// the new files are written beside the old ones and synced, then an
// intent naming each rename and removal is made durable (the commit
// mark's part), then the renames are made, the directory synced and the
// intent removed.  Every open of the directory (the program's start, every
// videoshop-admin command: open_shop_files) finishes an intent it finds
// before it reads anything, as a start makes a journal's changes again;
// each of its steps may be made twice.  A replacement stopped before its
// intent leaves the old shop, the new files beside it as litter.  The
// rule in full is storage/shop_replace.h's.
//
// Repair's renames.  repair writes six new files beside the old ones and
// renames them into place, misc.dat last, holding an exclusive lock on
// .misc.dat.repair from its first rename to its end (and its intent is
// there until the last).  A reader's reads go
// through the descriptors it opened, whose files a rename does not
// change, so the only danger is descriptors opened across the renames,
// half old and half new.  A reader opens the six files, then checks that
// each name still names the file it opened (and opens them again if not);
// every look checks it again and asks whether the lock is held.  A rename
// before the open is harmless; one after the open and before the second
// look is seen by that look (the name names another file, or the lock is
// held while a rename is under way), and the reading is refused rather
// than taken for a state.  The changes repair makes in place (a journal's
// changes made again) are made as the program makes them: whole in the
// journal first, which it then cuts, moving the second look.
#include "storage/log/log_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "storage/log/change_encoder.h"
#include "storage/log/log_reader.h"
#include "storage/log/log_format.h"
#include "storage/log/log_overlay.h"
#include "storage/disk/regular_file.h"

namespace {
constexpr std::int64_t PAGE = log_format::LOG_PAGE;
constexpr int JOURNAL = -1;  // the journal, where a fatal error names a file
static_assert(FILE_COUNT == log_format::FILES, "the log numbers the files as the set does");

// The journal is only ever a regular file in the shop's directory: a link
// could lead out of it to a file the journal's writes and truncations
// would destroy, a FIFO would hang the read at start-up, a directory fail
// the first change.  Refused by name; -1 when there is none (missing, or
// with O_CREAT not made: why is in the rest of r).
int open_journal(int dir_fd, int flags, regular_open& r) {
  r = open_regular(dir_fd, JOURNAL_NAME, flags, 0666);
  if (r.refusal == open_refusal::link || r.refusal == open_refusal::not_regular)
    throw storage_fatal{.kind = fatal_kind::not_regular, .file = JOURNAL, .found = r.found};
  return r.fd;
}

// A log the program refuses to start with, kept as it is for the repair
// tool.
[[noreturn]] void refuse_journal(log_state state, int err) {
  throw storage_fatal{.kind = journal_refusal(state), .file = JOURNAL, .pos = err};
}
}  // namespace

log_writer::log_writer(const shop_fds& fds, int dir_fd, log_writer_options opt, storage_io& io, step_pages& pager)
    : fds_(fds), dir_fd_(dir_fd), opt_(opt), io_(io), pager_(pager) {
  journal_map_.allow_writes();
}

log_writer::~log_writer() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
}

bool log_writer::put(int fd, std::int64_t pos, const u8* buf, std::size_t n) {
  return write_full(fd, buf, n, static_cast<off_t>(pos), io_);
}

void log_writer::sync_written() {
  if (opt_.sync)
    for (int f = 0; f < FILE_COUNT; ++f)
      if (written_[static_cast<std::size_t>(f)] && io_.fdatasync(fds_[static_cast<std::size_t>(f)]) != 0)
        write_failed(f, -1);
  written_ = {};
}

void log_writer::sync_journal() {
  if (opt_.sync && io_.fdatasync(journal_fd_) != 0) write_failed(JOURNAL, -1);
}

std::uint32_t log_writer::new_salt() const {
  std::uint32_t s = 0;
  if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s))
    s = static_cast<std::uint32_t>(std::time(nullptr)) ^ (static_cast<std::uint32_t>(getpid()) << 16) ^
        static_cast<std::uint32_t>(commits_ * 0x9E3779B9u);
  return s == log_salt_ ? s + 1 : s;
}

// The step's writes as runs of whole pages per file: the pages they touch,
// neighbours joined, the last page of a file cut at its end.  The bytes of
// a run (the rest of each page too) come from the pager, which holds every
// page a write touched.  A run longer than a log entry may be is cut into
// entries.  Positions are summed in 64 bits: a run ends past no file's
// largest size, but a page rounded up from near it would overflow 32.
void log_writer::coalesce(const step_writes& step) {
  auto& w = step.writes;
  std::sort(w.begin(), w.end(), [](const step_write& a, const step_write& b) {
    return a.file != b.file ? a.file < b.file : a.from < b.from;
  });
  runs_.clear();
  for (std::size_t i = 0; i < w.size();) {
    const int file = w[i].file;
    const std::int64_t from = w[i].from / PAGE * PAGE;
    std::int64_t to = w[i++].to;
    while (i < w.size() && w[i].file == file && w[i].from / PAGE <= (to + PAGE - 1) / PAGE)
      to = std::max(to, w[i++].to);
    to = std::min<std::int64_t>((to + PAGE - 1) / PAGE * PAGE, step.sizes_after[static_cast<std::size_t>(file)]);
    for (std::int64_t at = from; at < to; at += log_format::MAX_ENTRY)
      runs_.push_back({file, at, std::min<std::int64_t>(to, at + log_format::MAX_ENTRY)});
  }
}

// A run's bytes as the step leaves them, from the pager's pages.
void log_writer::copy_run(const run& r, u8* out) {
  for (std::int64_t p = r.from; p < r.to;) {
    const std::int64_t chunk = std::min<std::int64_t>(r.to - p, PAGE - p % PAGE);
    std::memcpy(out + (p - r.from), pager_.step_page(r.file, static_cast<recpos>(p / PAGE)) + p % PAGE,
                static_cast<std::size_t>(chunk));
    p += chunk;
  }
}

// Each run's pages as they stood before the step, into before_buf_: the
// bytes as they now stand with what each write replaced put back, the
// earliest write's last.  Bytes past a file's old end are left as they
// are: the checksums stop at it.
void log_writer::before_images(const step_writes& step) {
  std::size_t total = 0;
  for (run& r : runs_) {
    r.before_at = total;
    total += static_cast<std::size_t>(r.to - r.from);
  }
  before_buf_.resize(total);
  for (const run& r : runs_) copy_run(r, before_buf_.data() + r.before_at);
  for (auto u = step.replaced.rbegin(); u != step.replaced.rend(); ++u) {
    const std::int64_t from = u->pos, to = u->pos + static_cast<std::int64_t>(u->len);
    auto r = std::lower_bound(runs_.begin(), runs_.end(), std::pair{u->file, from}, [](const run& x, const auto& key) {
      return x.file != key.first ? x.file < key.first : x.to <= key.second;
    });
    for (; r != runs_.end() && r->file == u->file && r->from < to; ++r) {
      const std::int64_t a = std::max(from, r->from), b = std::min(to, r->to);
      if (a < b)
        std::memcpy(before_buf_.data() + r->before_at + (a - r->from), step.replaced_bytes.data() + u->at + (a - from),
                    static_cast<std::size_t>(b - a));
    }
  }
}

// The change into log_buf_, after a new log's header when none is started:
// each run an entry, its pages' checksums as they stood before the step.
// Where the pager copies the pages into the files through mappings
// (without the syncs), which a kill can cut at any byte, the entries carry
// the bytes as they stood too, by which the start knows a page so cut, and
// room for the copied mark follows the change (log_format.h).
void log_writer::encode(const step_writes& step) {
  log_buf_.clear();
  if (log_end_ == 0) {
    log_salt_ = new_salt();
    log_seq_ = 0;
    encode_log_header(log_buf_, log_salt_, base_);
  }
  const bool in_place = pager_.writes_in_place();
  change_encoder change(log_buf_, log_salt_, log_seq_ + 1);
  for (run& r : runs_) {
    const auto n = static_cast<std::size_t>(r.to - r.from);
    const change_encoder::room room = change.add_entry(r.file, static_cast<std::int32_t>(r.from), n, in_place);
    r.at = static_cast<std::size_t>(room.bytes - log_buf_.data());
    const recpos old_end = step.sizes_before[static_cast<std::size_t>(r.file)];
    if (room.prior != nullptr) {
      const auto had =
          static_cast<std::size_t>(std::clamp<std::int64_t>(old_end - r.from, 0, static_cast<std::int64_t>(n)));
      std::memcpy(room.prior, before_buf_.data() + r.before_at, had);
      std::memset(room.prior + had, 0, n - had);
    }
    for (std::size_t k = 0; k * PAGE < n; ++k) {
      const std::int64_t at = r.from + static_cast<std::int64_t>(k * PAGE);
      const auto had = static_cast<std::size_t>(std::clamp<std::int64_t>(old_end - at, 0, PAGE));
      put_i32(room.before + 4 * k,
              static_cast<std::int32_t>(page_crc(before_buf_.data() + r.before_at + k * PAGE, had)));
    }
    copy_run(r, room.bytes);
  }
  change.finish();
  // Room for the copied mark, appended zero and filled in once the copies
  // are made.
  mark_room_ = in_place ? log_format::COPIED_SIZE : 0;
  log_buf_.resize(log_buf_.size() + mark_room_);
}

// The copied mark after the change just appended, ending at the journal's
// end: through the journal's mapping, so that a change copied into the
// files costs no system call; with pwrite where the system gave no
// mapping.  A journal cut short underneath is a write error, as at any
// other write of the change after its append.
void log_writer::mark_copied(std::size_t at) {
  const auto mark = change_encoder::copied_mark(log_salt_, log_seq_ + 1);
  const auto pos = static_cast<recpos>(at);
  switch (journal_map_.write(journal_fd_, pos + static_cast<recpos>(mark.size()), pos, mark.data(),
                             static_cast<int>(mark.size()))) {
    case record_map::result::done: return;
    case record_map::result::outside:
      if (put(journal_fd_, static_cast<std::int64_t>(at), mark.data(), mark.size())) return;
      break;
    case record_map::result::failed: break;
  }
  write_failed(JOURNAL, static_cast<std::int64_t>(at));
}

void log_writer::append(const step_writes& step) {
  in_flight_ = true;
  if (journal_fd_ < 0) {
    regular_open r;
    journal_fd_ = open_journal(dir_fd_, O_RDWR | O_CREAT, r);
    if (journal_fd_ < 0) write_failed(JOURNAL, -1);
    // The journal's name must survive a power loss as surely as its bytes.
    if (opt_.sync && io_.fdatasync(dir_fd_) != 0 && errno != EINVAL) write_failed(JOURNAL, -1);
  }
  coalesce(step);
  before_images(step);
  encode(step);
  // Start-up would take a longer log for damage: refused before a byte is
  // written.
  FILES_ASSERT(log_end_ + log_buf_.size() <= log_format::MAX_LOG, "a step writes more than a journal holds");
  if (!put(journal_fd_, static_cast<std::int64_t>(log_end_), log_buf_.data(), log_buf_.size()))
    write_failed(JOURNAL, static_cast<std::int64_t>(log_end_));
  sync_journal();
  // The change is finished: the files are given its pages.  A failure from
  // here on leaves it in the journal (in_flight_ stays set).
  for (const run& r : runs_) {
    const u8* bytes = log_buf_.data() + r.at;
    const auto n = static_cast<std::size_t>(r.to - r.from);
    const std::size_t copied = pager_.write_in_place(r.file, r.from, bytes, n);
    const auto rest_at = r.from + static_cast<std::int64_t>(copied);
    if (copied < n && !put(fds_[static_cast<std::size_t>(r.file)], rest_at, bytes + copied, n - copied))
      write_failed(r.file, rest_at);
    written_[static_cast<std::size_t>(r.file)] = true;
  }
  log_end_ += log_buf_.size() - mark_room_;
  if (mark_room_ != 0) mark_copied(log_end_);
  ++log_seq_;
  ++commits_;
}

void log_writer::appended() {
  in_flight_ = false;
  io_.change_made();
}

void log_writer::checkpoint() {
  if (log_seq_ == 0) return;
  in_flight_ = true;
  sync_written();
  base_ = pager_.files_base();
  log_salt_ = new_salt();
  log_seq_ = 0;
  log_buf_.clear();
  encode_log_header(log_buf_, log_salt_, base_);
  if (!put(journal_fd_, 0, log_buf_.data(), log_buf_.size())) write_failed(JOURNAL, 0);
  sync_journal();
  log_end_ = log_buf_.size();
  ++checkpoints_;
  in_flight_ = false;
}

void log_writer::close() {
  if (closed_) return;
  closed_ = true;
  if (journal_fd_ < 0 || log_end_ == 0) return;
  in_flight_ = true;
  sync_written();
  if (io_.ftruncate(journal_fd_, 0) != 0) write_failed(JOURNAL, 0);
  sync_journal();
  log_end_ = 0;
  log_seq_ = 0;
  in_flight_ = false;
}

void log_writer::close_unless_cut_short() noexcept {
  if (in_flight_) return;
  try {
    close();
  } catch (...) {  // a test's seam may stop the process here
  }
}

log_state log_writer::recover() {
  regular_open r;
  journal_fd_ = open_journal(dir_fd_, O_RDWR, r);
  if (journal_fd_ < 0) {
    if (r.refusal != open_refusal::missing) refuse_journal(log_state::none, r.err);
    return log_state::none;
  }
  in_flight_ = true;  // until the journal is known to hold nothing
  const decoded_log d = read_log(journal_fd_, fds_, io_);
  switch (d.state) {
    case log_state::none:
      if (io_.size(journal_fd_) > 0) {
        if (io_.ftruncate(journal_fd_, 0) != 0) write_failed(JOURNAL, 0);
        sync_journal();
      }
      break;
    case log_state::committed: {
      // Made again without a sync, and the log kept for the next
      // checkpoint (see the start-up above).  The journal itself is
      // flushed first: the run before may have been killed between its
      // last change's append and that append's flush, and no page may
      // reach the files before the change it belongs to is durable.
      sync_journal();
      const log_overlay made(d);
      if (!made.make(fds_, io_, false)) write_failed(JOURNAL, -1);
      if (d.torn_tail && io_.ftruncate(journal_fd_, static_cast<off_t>(d.end)) != 0)
        write_failed(JOURNAL, static_cast<std::int64_t>(d.end));
      log_end_ = d.end;
      log_salt_ = d.salt;
      log_seq_ = static_cast<std::uint32_t>(d.changes);
      // Every copy of the last change is in the files now: its copied
      // mark, as after a change of this run, unless it ends the journal
      // already.  Without it a copy of the kept log (a backup taken before
      // the next change) would be taken for a cut copy beside later files
      // that set part of that change's page back, and made again.  Only
      // where the run marks its own changes: with the syncs the files are
      // not synced here, and a power loss could keep the mark beside a cut
      // copy written back before.  Nor past the longest journal a start
      // reads.
      if (pager_.writes_in_place() && (d.torn_tail || !d.copied) &&
          d.end + log_format::COPIED_SIZE <= log_format::MAX_LOG) {
        const auto mark = change_encoder::copied_mark(log_salt_, log_seq_);
        if (!put(journal_fd_, static_cast<std::int64_t>(d.end), mark.data(), mark.size()))
          write_failed(JOURNAL, static_cast<std::int64_t>(d.end));
      }
      base_ = d.base;
      for (std::size_t f = 0; f < FILE_COUNT; ++f) written_[f] = made.end(static_cast<int>(f)) > 0;
      break;
    }
    default: refuse_journal(d.state, errno);
  }
  in_flight_ = false;
  return d.state;
}
