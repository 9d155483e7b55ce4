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
//   1. The change is encoded (storage/log_format.h: the whole 512-byte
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
//      writes them back loses nothing: the journal holds them.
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
// At start-up, once the lock is held and before anything is read, a
// journal is read by the one reader (read_log in storage/journal.cpp, used
// by videoshop-admin too) and:
//   - holds no finished change (empty, or only a change cut short): it is
//     cut to 0 bytes and synced;
//   - holds finished changes that fit the files (each page they write
//     holds what it held before the log's first change of it or what one
//     of the changes left there; each file's size within what the log
//     explains): they are made again, each page once in its last version
//     (the files then hold every change, whichever of their writes had
//     reached the disk), the files are synced, the journal cut and synced.
//     A copy of the directory (new inode numbers, another disk) fits as
//     the original does;
//   - damaged before a later commit mark, not fitting the files (an older
//     backup restored beside a newer journal, files changed since), too
//     large, or left by an earlier build with a change in it: the program
//     refuses to start, changes nothing and names videoshop-admin repair,
//     which makes a log that fits the files' sizes and keeps every other
//     beside its backup, saying how many finished changes it holds;
//   - exists but cannot be opened for reading and writing: refused, with
//     the reason.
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
//      read in step 2 (storage/log_overlay.h).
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
// Repair's renames.  repair writes six new files beside the old ones and
// renames them into place, misc.dat last, holding an exclusive lock on
// .misc.dat.repair from its first rename to its end.  A reader's reads go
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
//
// The cache keeps the files' pages after they are read, so that index
// nodes, misc.dat and records are read from the disk once; every size is
// known without asking.  It is only right while no other process writes
// the files, which the directory's lock ensures: without the lock the cache
// is emptied before every operation, and every change is followed by a
// checkpoint.  Its size is bounded; pages least recently used are dropped
// first, never those the step under way has written.  With the lock, a
// record the cache does not hold is copied from a read-only mapping of its
// file (storage/record_map.h) rather than read into the cache: no system
// call, and the cache's budget stays for the trees and the control file.
// The cache is asked first, so a byte the step under way has written is
// never taken from the mapping.
#include "storage/file_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/fatal.h"
#include "storage/log_overlay.h"
#include "storage/regular_file.h"

namespace {
constexpr recpos PAGE = page_cache::PAGE;
constexpr int JOURNAL = -1;  // the journal, where a fatal error names a file
// The trees and the control file are kept before records.
constexpr unsigned FAVOURED = (1u << CUSTOMER_IDX) | (1u << VIDEO_IDX) | (1u << MISC_DAT);
// Record files, read through mappings where the cache misses.
constexpr unsigned RECORD_FILES = (1u << TRANSACTION_DAT) | (1u << CUSTOMER_DAT) | (1u << VIDEO_DAT);
static_assert(FILE_COUNT == log_format::FILES, "the log numbers the files as the set does");
static_assert(page_cache::PAGE == static_cast<int>(log_format::LOG_PAGE), "a log page is a cache page");
}  // namespace

bool sync_wanted_by_environment() {
  const char* v = std::getenv("VIDEOSHOP_SYNC");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

file_set::file_set(shop_fds fds, int dir_fd, file_set_options opt)
    : fds_(fds),
      dir_fd_(dir_fd),
      opt_(opt),
      io_(opt.io != nullptr ? opt.io : &real_io()),
      cache_(opt.cache_bytes, FAVOURED),
      mapped_files_(opt.cache ? RECORD_FILES : 0) {
  refresh_sizes();
}

file_set::~file_set() {
  // A change or checkpoint cut short (a failure, a test's cut) leaves the
  // journal as it is for the next start.
  if (!in_flight_) {
    try {
      close();
    } catch (...) {  // a test's seam may stop the process here
    }
  }
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void file_set::refresh_sizes() {
  for (int f = 0; f < FILE_COUNT; ++f) {
    const off_t s = io_->size(fds_[static_cast<std::size_t>(f)]);
    if (s < 0) read_failed(f, -1);
    FILES_ASSERT(s <= INT32_MAX, "file size fits a record position");
    size_[static_cast<std::size_t>(f)] = disk_size_[static_cast<std::size_t>(f)] =
        committed_size_[static_cast<std::size_t>(f)] = static_cast<recpos>(s);
  }
}

void file_set::forget_pages() { cache_.clear(); }

void file_set::reload() {
  forget_pages();
  refresh_sizes();
  snapshot_base();
}

// Without the directory's lock another process may have changed the files
// since we last looked: outside a step nothing cached is trusted.
void file_set::revalidate() {
  if (opt_.cache || depth_ != 0) return;
  forget_pages();
  refresh_sizes();
}

file_set::page file_set::get_page(int file, recpos page_no, bool whole_write) {
  if (const page found = cache_.find(file, page_no); found.bytes != nullptr) return found;
  const page pg = cache_.add(file, page_no);
  const recpos start = page_no * PAGE;
  const recpos on_disk = disk_size_[static_cast<std::size_t>(file)];
  if (!whole_write && start < on_disk) {
    const auto want = static_cast<std::size_t>(std::min(PAGE, on_disk - start));
    if (!read_full(fd(file), pg.bytes, want, start, *io_)) {
      cache_.forget(file, page_no);
      read_failed(file, start);
    }
  }
  return pg;
}

bool file_set::try_read(int file, recpos pos, void* buf, int n) {
  revalidate();
  if (pos < 0 || n < 0 || n > size_[static_cast<std::size_t>(file)] - pos) return false;
  auto* out = static_cast<u8*>(buf);
  const bool mapped = (mapped_files_ >> file & 1u) != 0;
  while (n > 0) {
    const recpos in_page = pos % PAGE;
    const int chunk = std::min(n, PAGE - in_page);
    // The cache first: it holds every byte a change has made that the
    // file may not show yet.  (Unmapped, get_page below asks it.)
    page pg = mapped ? cache_.find(file, pos / PAGE) : page{nullptr, 0};
    if (pg.bytes == nullptr && mapped) {
      const record_map::result r = maps_[static_cast<std::size_t>(file)].read(
          fd(file), disk_size_[static_cast<std::size_t>(file)], pos, out, chunk);
      if (r == record_map::result::failed) return false;
      if (r == record_map::result::done) {
        out += chunk;
        pos += chunk;
        n -= chunk;
        continue;
      }
    }
    if (pg.bytes == nullptr) pg = get_page(file, pos / PAGE, false);
    std::memcpy(out, pg.bytes + in_page, static_cast<std::size_t>(chunk));
    out += chunk;
    pos += chunk;
    n -= chunk;
  }
  return true;
}

file_set::tagged_view file_set::view_tagged(int file, recpos pos, int n) {
  revalidate();
  FILES_ASSERT(n >= 0 && n <= PAGE && (pos < 0 || pos % PAGE + n <= PAGE), "a view lies within one page");
  if (pos < 0 || n > size_[static_cast<std::size_t>(file)] - pos) read_failed(file, pos);
  const page pg = get_page(file, pos / PAGE, false);
  const u8* at = pg.bytes + pos % PAGE;
  // A node is searched by halving: its cache lines are asked for at once
  // rather than one miss after another.
  for (int line = 0; line < n; line += 64) __builtin_prefetch(at + line);
  return {at, &cache_.tag(pg)};
}

void file_set::read(int file, recpos pos, void* buf, int n) {
  if (!try_read(file, pos, buf, n)) read_failed(file, pos);
}

void file_set::write(int file, recpos pos, const void* buf, int n) {
  FILES_ASSERT(depth_ > 0, "every write belongs to a step");
  FILES_ASSERT(pos >= 0 && n >= 0, "a write has a place and a length");
  // Positions are 32-bit in the files' links: a write past the largest
  // file cannot be made, as a file-size limit would refuse it.
  if (pos > INT32_MAX - n) write_failed(file, pos);
  if (n == 0) return;
  const auto* in = static_cast<const u8*>(buf);
  auto& size = size_[static_cast<std::size_t>(file)];
  // What the write replaces, so that a failed step can be taken back: the
  // bytes within the file as it stood, none past its end.
  if (pos < size) {
    const auto len = static_cast<std::size_t>(std::min(n, size - pos));
    const std::size_t at = undo_bytes_.size();
    undo_bytes_.resize(at + len);
    read(file, pos, undo_bytes_.data() + at, static_cast<int>(len));
    undo_.push_back({file, pos, len, at});
  }
  pending_.push_back({file, pos, static_cast<std::int64_t>(pos) + n});
  recpos p = pos;
  int left = n;
  while (left > 0) {
    const recpos in_page = p % PAGE;
    const int chunk = std::min(left, PAGE - in_page);
    const page pg = get_page(file, p / PAGE, chunk == PAGE);
    std::memcpy(pg.bytes + in_page, in, static_cast<std::size_t>(chunk));
    cache_.mark_dirty(pg);
    in += chunk;
    p += chunk;
    left -= chunk;
  }
  size = std::max(size, pos + n);
}

recpos file_set::read_recpos(int file, recpos pos) {
  u8 b[4];
  read(file, pos, b, 4);
  return get_i32(b);
}

void file_set::write_recpos(int file, recpos pos, recpos value) {
  u8 b[4];
  put_i32(b, value);
  write(file, pos, b, 4);
}

recpos file_set::size(int file) {
  revalidate();
  return size_[static_cast<std::size_t>(file)];
}

void file_set::begin_step() {
  revalidate();
  ++depth_;
}

void file_set::end_step() {
  FILES_ASSERT(depth_ > 0, "a step ends once");
  // A commit that fails leaves the step open, for abandon_step.
  if (depth_ == 1) commit();
  --depth_;
}

// On the way out of a fatal error: asks nothing of the system that could
// fail in turn.  The files hold the last change, so the pages the step
// wrote are forgotten and read from them again when needed.
void file_set::abandon_step() noexcept {
  depth_ = 0;
  cache_.drop_step();
  pending_.clear();
  undo_.clear();
  undo_bytes_.clear();
  size_ = committed_size_;
}

bool file_set::put(int fd, recpos pos, const u8* buf, std::size_t n) { return write_full(fd, buf, n, pos, *io_); }

// The journal is only ever a regular file in the shop's directory: a link
// could lead out of it to a file the journal's writes and truncations
// would destroy, a FIFO would hang the read at start-up, a directory fail
// the first change.  Refused by name; -1 when there is no journal (or,
// with O_CREAT, when it cannot be made).
namespace {
int open_journal_file(int dir_fd, int flags) {
  const regular_open r = open_regular(dir_fd, JOURNAL_NAME, flags, 0666);
  if (r.refusal == open_refusal::link || r.refusal == open_refusal::not_regular)
    throw storage_fatal{.kind = fatal_kind::not_regular, .file = JOURNAL, .found = r.found};
  return r.fd;
}
}  // namespace

void file_set::sync_files(const std::array<bool, FILE_COUNT>& touched) {
  if (!opt_.sync) return;
  for (int f = 0; f < FILE_COUNT; ++f)
    if (touched[static_cast<std::size_t>(f)] && io_->fdatasync(fd(f)) != 0) write_failed(f, -1);
}

void file_set::sync_journal() {
  if (opt_.sync && io_->fdatasync(journal_fd_) != 0) write_failed(JOURNAL, -1);
}

std::uint32_t file_set::new_salt() const {
  std::uint32_t s = 0;
  if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s))
    s = static_cast<std::uint32_t>(std::time(nullptr)) ^ (static_cast<std::uint32_t>(getpid()) << 16) ^
        static_cast<std::uint32_t>(commits_ * 0x9E3779B9u);
  return s == log_salt_ ? s + 1 : s;
}

// The files as they stand between steps: what a new log belongs to.
void file_set::snapshot_base() {
  base_ = log_base{};
  for (std::size_t f = 0; f < FILE_COUNT; ++f) base_.sizes[f] = committed_size_[f];
  std::array<u8, PAGE> misc{};
  const int n = std::min(committed_size_[MISC_DAT], PAGE);
  if (n > 0) read(MISC_DAT, 0, misc.data(), n);
  base_.misc_crc = page_crc(misc.data(), static_cast<std::size_t>(n));
}

// The step's writes as runs of whole pages per file: the pages they touch,
// neighbours joined, the last page of a file cut at its end.  The bytes of
// a run (the rest of each page too) come from the cache, where every page
// a write touched is.  A run longer than a log entry may be is cut into
// entries.  Positions are summed in 64 bits: a run ends past no file's
// largest size, but a page rounded up from near it would overflow 32.
void file_set::coalesce() {
  std::sort(pending_.begin(), pending_.end(),
            [](const span_of& a, const span_of& b) { return a.file != b.file ? a.file < b.file : a.from < b.from; });
  runs_.clear();
  for (std::size_t i = 0; i < pending_.size();) {
    const int file = pending_[i].file;
    const std::int64_t from = pending_[i].from / PAGE * PAGE;
    std::int64_t to = pending_[i++].to;
    while (i < pending_.size() && pending_[i].file == file && pending_[i].from / PAGE <= (to + PAGE - 1) / PAGE)
      to = std::max(to, pending_[i++].to);
    to = std::min<std::int64_t>((to + PAGE - 1) / PAGE * PAGE, size_[static_cast<std::size_t>(file)]);
    for (std::int64_t at = from; at < to; at += log_format::MAX_ENTRY)
      runs_.push_back({file, at, std::min<std::int64_t>(to, at + log_format::MAX_ENTRY)});
  }
}

// Each run's pages as they stood before the step, into before_buf_: the
// bytes now in the cache with what each write replaced put back, the
// earliest write's last.  Bytes past a file's old end are left as they
// are: the checksums stop at it.
void file_set::before_images() {
  std::size_t total = 0;
  for (span_of& run : runs_) {
    run.before_at = total;
    total += static_cast<std::size_t>(run.to - run.from);
  }
  before_buf_.resize(total);
  for (const span_of& run : runs_)
    for (std::int64_t p = run.from; p < run.to;) {
      const std::int64_t chunk = std::min<std::int64_t>(run.to - p, PAGE - p % PAGE);
      const page pg = get_page(run.file, static_cast<recpos>(p / PAGE), false);
      std::memcpy(before_buf_.data() + run.before_at + (p - run.from), pg.bytes + p % PAGE,
                  static_cast<std::size_t>(chunk));
      p += chunk;
    }
  for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
    const std::int64_t from = u->pos, to = u->pos + static_cast<std::int64_t>(u->len);
    auto run =
        std::lower_bound(runs_.begin(), runs_.end(), std::pair{u->file, from}, [](const span_of& r, const auto& key) {
          return r.file != key.first ? r.file < key.first : r.to <= key.second;
        });
    for (; run != runs_.end() && run->file == u->file && run->from < to; ++run) {
      const std::int64_t a = std::max(from, run->from), b = std::min(to, run->to);
      if (a < b)
        std::memcpy(before_buf_.data() + run->before_at + (a - run->from), undo_bytes_.data() + u->at + (a - from),
                    static_cast<std::size_t>(b - a));
    }
  }
}

void file_set::commit() {
  if (pending_.empty()) {
    undo_.clear();
    undo_bytes_.clear();
    return;
  }
  in_flight_ = true;
  if (journal_fd_ < 0) {
    journal_fd_ = open_journal_file(dir_fd_, O_RDWR | O_CREAT);
    if (journal_fd_ < 0) write_failed(JOURNAL, -1);
    // The journal's name must survive a power loss as surely as its bytes.
    if (opt_.sync && io_->fdatasync(dir_fd_) != 0 && errno != EINVAL) write_failed(JOURNAL, -1);
  }
  coalesce();
  before_images();
  log_buf_.clear();
  if (log_end_ == 0) {
    log_salt_ = new_salt();
    log_seq_ = 0;
    encode_log_header(log_buf_, log_salt_, base_);
  }
  change_encoder change(log_buf_, log_salt_, log_seq_ + 1);
  for (span_of& run : runs_) {
    const auto n = static_cast<std::size_t>(run.to - run.from);
    const change_encoder::room room = change.add_entry(run.file, static_cast<std::int32_t>(run.from), n);
    run.at = static_cast<std::size_t>(room.bytes - log_buf_.data());
    const recpos old_end = committed_size_[static_cast<std::size_t>(run.file)];
    for (std::size_t k = 0; k * PAGE < n; ++k) {
      const std::int64_t at = run.from + static_cast<std::int64_t>(k * PAGE);
      const auto had = static_cast<std::size_t>(std::clamp<std::int64_t>(old_end - at, 0, PAGE));
      put_i32(room.before + 4 * k,
              static_cast<std::int32_t>(page_crc(before_buf_.data() + run.before_at + k * PAGE, had)));
    }
    for (std::int64_t p = run.from; p < run.to;) {
      const std::int64_t chunk = std::min<std::int64_t>(run.to - p, PAGE - p % PAGE);
      const page pg = get_page(run.file, static_cast<recpos>(p / PAGE), false);
      std::memcpy(room.bytes + (p - run.from), pg.bytes + p % PAGE, static_cast<std::size_t>(chunk));
      p += chunk;
    }
  }
  change.finish();
  // Start-up would take a longer log for damage: refused before a byte is
  // written.
  FILES_ASSERT(log_end_ + log_buf_.size() <= log_format::MAX_LOG, "a step writes more than a journal holds");
  if (!put(journal_fd_, static_cast<recpos>(log_end_), log_buf_.data(), log_buf_.size()))
    write_failed(JOURNAL, static_cast<std::int64_t>(log_end_));
  sync_journal();
  // The change is finished: the files are given its pages.  A failure from
  // here on leaves it in the journal (in_flight_ stays set).
  for (const span_of& run : runs_) {
    if (!put(fd(run.file), static_cast<recpos>(run.from), log_buf_.data() + run.at,
             static_cast<std::size_t>(run.to - run.from)))
      write_failed(run.file, run.from);
    written_[static_cast<std::size_t>(run.file)] = true;
  }
  cache_.keep_step();
  log_end_ += log_buf_.size();
  ++log_seq_;
  pending_.clear();
  undo_.clear();
  undo_bytes_.clear();
  committed_size_ = size_;
  for (std::size_t f = 0; f < FILE_COUNT; ++f) disk_size_[f] = std::max(disk_size_[f], committed_size_[f]);
  ++commits_;
  in_flight_ = false;
  io_->change_made();
  if (!opt_.cache || log_seq_ >= opt_.checkpoint_changes || log_end_ >= opt_.checkpoint_bytes) checkpoint();
}

void file_set::checkpoint() {
  if (log_seq_ == 0) return;
  in_flight_ = true;
  sync_files(written_);
  written_ = {};
  snapshot_base();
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

void file_set::close() {
  if (closed_) return;
  closed_ = true;
  if (journal_fd_ < 0 || log_end_ == 0) return;
  in_flight_ = true;
  sync_files(written_);
  written_ = {};
  if (io_->ftruncate(journal_fd_, 0) != 0) write_failed(JOURNAL, 0);
  sync_journal();
  log_end_ = 0;
  log_seq_ = 0;
  in_flight_ = false;
}

void file_set::refuse_journal(log_state state, int err) {
  // Kept as it is for the repair tool.
  throw storage_fatal{.kind = journal_refusal(state), .file = JOURNAL, .pos = err};
}

log_state file_set::recover() {
  const regular_open j = open_regular(dir_fd_, JOURNAL_NAME, O_RDWR, 0666);
  if (j.refusal == open_refusal::link || j.refusal == open_refusal::not_regular)
    throw storage_fatal{.kind = fatal_kind::not_regular, .file = JOURNAL, .found = j.found};
  journal_fd_ = j.fd;
  if (journal_fd_ < 0) {
    if (j.refusal != open_refusal::missing) refuse_journal(log_state::none, j.err);
    snapshot_base();
    return log_state::none;
  }
  in_flight_ = true;  // until the journal is known to hold nothing
  const decoded_log d = read_log(journal_fd_, fds_, *io_);
  switch (d.state) {
    case log_state::none:
      if (io_->size(journal_fd_) > 0) {
        if (io_->ftruncate(journal_fd_, 0) != 0) write_failed(JOURNAL, 0);
        sync_journal();
      }
      break;
    case log_state::committed:
      if (!log_overlay(d).make(fds_, *io_, opt_.sync)) write_failed(JOURNAL, -1);
      if (io_->ftruncate(journal_fd_, 0) != 0) write_failed(JOURNAL, 0);
      sync_journal();
      break;
    default: refuse_journal(d.state, errno);
  }
  in_flight_ = false;
  forget_pages();
  refresh_sizes();
  snapshot_base();
  return d.state;
}
