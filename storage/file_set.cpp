// How a change reaches the six files all or nothing.
//
// A change is a step: the writes of one storage operation (a record stored
// with its index entry and links, a record removed, a transaction linked
// in, a record written back, the first control file).  While the step is
// open its writes go only to the page cache and to a list in memory; reads
// see them there.  When the outermost step ends:
//
//   1. The writes are encoded as a journal (storage/journal.cpp: each entry
//      with a checksum, a commit mark last) and written to
//      videoshop.journal from offset 0.
//   2. The journal is made durable (fdatasync).  Not one byte of the six
//      files has been written yet, so a journal cut short here, or one
//      whose writing failed, stands for a change that never happened.
//   3. The writes are made to the files, in the order the operation made
//      them.  If one fails (disk full, a file-size limit, an I/O error), the
//      bytes they replaced are written back, files that grew are cut back to
//      their old size and the journal is cleared: the step is undone and
//      the program ends with "Write Error".  If even that fails, the
//      journal stays and the next start finishes the change.
//   4. The files that were written are made durable (fdatasync).
//   5. The journal's header is overwritten with zeros: it holds no change
//      any more (at the end of the run the file is cut to 0 bytes).  This
//      need not be durable: should a power loss bring the header back, the
//      journal's writes are already on disk and making them again changes
//      nothing; and before the next change writes a file, its own journal
//      has replaced this one durably.
//
// At start-up, once the lock is held and before anything is read, a
// journal left behind is looked at: empty, nothing to do; cut short (no
// commit mark), its change never reached the files and it is cleared; whole,
// its writes are made again (steps 3-5); damaged (a commit mark but a
// checksum that fails), the files may hold part of a change that cannot be
// finished, and the program refuses to start.
//
// A process killed at any moment therefore leaves either the state before
// the step or the state after it.  With VIDEOSHOP_SYNC=0 steps 2 and 4 are
// skipped: a killed process still loses nothing (the system has the
// writes), but a power loss may.
//
// The cache keeps the files' pages after they are read, so that index
// nodes, misc.dat and records are read from the disk once; every size is
// known without asking.  It is only right while no other process writes
// the files, which the directory's lock ensures: without the lock the cache
// is emptied before every operation.  Its size is bounded; pages least
// recently used are dropped first, never those a step has written.
#include "storage/file_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "storage/fatal.h"
#include "storage/regular_file.h"

namespace {
constexpr recpos PAGE = page_cache::PAGE;
constexpr off_t MAX_JOURNAL = 64 << 20;
constexpr int JOURNAL = -1;  // the journal, where a fatal error names a file
// The trees and the control file are kept before records.
constexpr unsigned FAVOURED = (1u << CUSTOMER_IDX) | (1u << VIDEO_IDX) | (1u << MISC_DAT);
}  // namespace

bool sync_wanted_by_environment() {
  const char* v = std::getenv("VIDEOSHOP_SYNC");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

file_set::file_set(shop_fds fds, int dir_fd, file_set_options opt)
    : fds_(fds), dir_fd_(dir_fd), opt_(opt), io_(opt.io != nullptr ? opt.io : &real_io()),
      cache_(opt.cache_bytes, FAVOURED),
      salt_(static_cast<std::uint32_t>(std::time(nullptr)) ^ (static_cast<std::uint32_t>(getpid()) << 16)) {
  refresh_sizes();
}

file_set::~file_set() {
  // No change left in it: the journal ends the run empty.  One that still
  // holds a change (a step stopped part-way) stays for the next start.
  if (journal_fd_ >= 0 && !journal_holds_change_) {
    try {
      (void)io_->ftruncate(journal_fd_, 0);
    } catch (...) {  // a test's seam may stop the process here
    }
  }
  for (int fd : fds_)
    if (fd >= 0) close(fd);
  if (journal_fd_ >= 0) close(journal_fd_);
  if (dir_fd_ >= 0) close(dir_fd_);
}

void file_set::refresh_sizes() {
  for (int f = 0; f < FILE_COUNT; ++f) {
    const off_t s = io_->size(fds_[static_cast<std::size_t>(f)]);
    if (s < 0) read_failed(f, -1);
    FILES_ASSERT(s <= INT32_MAX, "file size fits a record position");
    size_[static_cast<std::size_t>(f)] = disk_size_[static_cast<std::size_t>(f)] = static_cast<recpos>(s);
  }
}

void file_set::forget_pages() { cache_.clear(); }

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
  while (n > 0) {
    const recpos in_page = pos % PAGE;
    const int chunk = std::min(n, PAGE - in_page);
    const page pg = get_page(file, pos / PAGE, false);
    std::memcpy(out, pg.bytes + in_page, static_cast<std::size_t>(chunk));
    out += chunk;
    pos += chunk;
    n -= chunk;
  }
  return true;
}

const u8* file_set::view(int file, recpos pos, int n) {
  revalidate();
  FILES_ASSERT(n >= 0 && n <= PAGE && (pos < 0 || pos % PAGE + n <= PAGE), "a view lies within one page");
  if (pos < 0 || n > size_[static_cast<std::size_t>(file)] - pos) read_failed(file, pos);
  const u8* at = get_page(file, pos / PAGE, false).bytes + pos % PAGE;
  // A node is searched by halving: its cache lines are asked for at once
  // rather than one miss after another.
  for (int line = 0; line < n; line += 64) __builtin_prefetch(at + line);
  return at;
}

void file_set::read(int file, recpos pos, void* buf, int n) {
  if (!try_read(file, pos, buf, n)) read_failed(file, pos);
}

void file_set::write(int file, recpos pos, const void* buf, int n) {
  FILES_ASSERT(depth_ > 0, "every write belongs to a step");
  FILES_ASSERT(pos >= 0 && n >= 0 && pos <= INT32_MAX - n, "a write stays within the largest file");
  if (n == 0) return;
  const auto* in = static_cast<const u8*>(buf);
  auto& size = size_[static_cast<std::size_t>(file)];
  // What the write replaces, so that a failed step can be taken back: the
  // bytes within the file as it stood, none past its end.
  journal_entry undo{file, pos, {}};
  if (pos < size) {
    undo.bytes.resize(static_cast<std::size_t>(std::min(n, size - pos)));
    read(file, pos, undo.bytes.data(), static_cast<int>(undo.bytes.size()));
  }
  undo_.push_back(std::move(undo));
  pending_.push_back({file, pos, std::vector<u8>(in, in + n)});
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
// fail in turn.  What the files hold is what the last commit left
// (a failed commit has put back what it had written, or left the journal
// for the next start to finish).
void file_set::abandon_step() noexcept {
  depth_ = 0;
  pending_.clear();
  undo_.clear();
  forget_pages();
  size_ = disk_size_;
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

void file_set::open_journal() {
  if (journal_fd_ >= 0) return;
  journal_fd_ = open_journal_file(dir_fd_, O_RDWR | O_CREAT);
  if (journal_fd_ < 0) write_failed(JOURNAL, -1);
  // The journal's name must survive a power loss as surely as its bytes.
  if (opt_.sync && io_->fdatasync(dir_fd_) != 0 && errno != EINVAL) write_failed(JOURNAL, -1);
}

// Between steps the journal's header is zeros: it holds no change.  That
// is one small write in place, where cutting the file to 0 bytes would
// free its blocks only for the next step to take them again (and make that
// step's sync write the file's size as well).  The file is cut to 0 bytes
// at the end of the run.
void file_set::cut_journal() {
  if (io_->ftruncate(journal_fd_, 0) != 0) write_failed(JOURNAL, 0);
}

void file_set::clear_journal() {
  static constexpr std::array<u8, 8> zeros{};
  if (!put(journal_fd_, 0, zeros.data(), zeros.size())) write_failed(JOURNAL, 0);
}

void file_set::sync_files(const std::array<bool, FILE_COUNT>& touched) {
  if (!opt_.sync) return;
  for (int f = 0; f < FILE_COUNT; ++f)
    if (touched[static_cast<std::size_t>(f)] && io_->fdatasync(fd(f)) != 0) write_failed(f, -1);
}

void file_set::apply(const std::vector<journal_entry>& entries, bool undoable) {
  std::array<bool, FILE_COUNT> touched{};
  for (const journal_entry& e : entries) {
    touched[static_cast<std::size_t>(e.file)] = true;
    if (!put(fd(e.file), e.pos, e.bytes.data(), e.bytes.size())) {
      // A replay at start-up keeps its journal to try again next time.
      if (undoable && roll_back(undo_)) {
        clear_journal();
        journal_holds_change_ = false;
      }
      write_failed(e.file, e.pos);
    }
  }
  sync_files(touched);
}

bool file_set::roll_back(const std::vector<journal_entry>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    if (!it->bytes.empty() && !put(fd(it->file), it->pos, it->bytes.data(), it->bytes.size())) return false;
  for (int f = 0; f < FILE_COUNT; ++f)
    if (io_->ftruncate(fd(f), disk_size_[static_cast<std::size_t>(f)]) != 0) return false;
  if (opt_.sync)
    for (int f = 0; f < FILE_COUNT; ++f)
      if (io_->fdatasync(fd(f)) != 0) return false;
  return true;
}

// The step's writes as few runs of bytes per file: writes that overlap,
// touch, or lie in the same or neighbouring pages become one, whose bytes
// (the gaps between the writes too) come from the cache, where every page
// a write touched is held.  The files end up byte for byte as the single
// writes would leave them, with fewer system calls and a smaller journal.
std::vector<journal_entry> file_set::coalesced() {
  struct span_of {
    int file;
    recpos from, to;
  };
  std::vector<span_of> spans;
  spans.reserve(pending_.size());
  for (const journal_entry& e : pending_)
    spans.push_back({e.file, e.pos, e.pos + static_cast<recpos>(e.bytes.size())});
  std::sort(spans.begin(), spans.end(),
            [](const span_of& a, const span_of& b) { return a.file != b.file ? a.file < b.file : a.from < b.from; });
  std::vector<journal_entry> runs;
  for (std::size_t i = 0; i < spans.size();) {
    span_of run = spans[i++];
    while (i < spans.size() && spans[i].file == run.file && spans[i].from / PAGE <= (run.to - 1) / PAGE + 1)
      run.to = std::max(run.to, spans[i++].to);
    journal_entry e{run.file, run.from, std::vector<u8>(static_cast<std::size_t>(run.to - run.from))};
    for (recpos p = run.from; p < run.to;) {
      const recpos chunk = std::min(run.to - p, PAGE - p % PAGE);
      const page pg = get_page(run.file, p / PAGE, false);
      std::memcpy(e.bytes.data() + (p - run.from), pg.bytes + p % PAGE, static_cast<std::size_t>(chunk));
      p += chunk;
    }
    runs.push_back(std::move(e));
  }
  return runs;
}

void file_set::commit() {
  if (pending_.empty()) {
    undo_.clear();
    return;
  }
  open_journal();
  const std::vector<journal_entry> runs = coalesced();
  const std::vector<u8> image = encode_journal(runs, ++salt_);
  // Start-up would take a longer journal for damage: refused before a byte is written.
  FILES_ASSERT(image.size() <= static_cast<std::size_t>(MAX_JOURNAL), "a step writes more than a journal holds");
  journal_holds_change_ = true;
  if (!put(journal_fd_, 0, image.data(), image.size())) write_failed(JOURNAL, 0);
  if (opt_.sync && io_->fdatasync(journal_fd_) != 0) write_failed(JOURNAL, -1);
  apply(runs, true);
  clear_journal();
  journal_holds_change_ = false;
  pending_.clear();
  undo_.clear();
  cache_.clean_dirty();
  disk_size_ = size_;
}

journal_state file_set::recover() {
  const int jfd = open_journal_file(dir_fd_, O_RDWR);
  if (jfd < 0) return journal_state::empty;
  journal_fd_ = jfd;
  journal_holds_change_ = true;  // until it is known to hold none
  const off_t len = io_->size(jfd);
  if (len < 0) read_failed(JOURNAL, -1);
  if (len == 0) return journal_state::empty;
  decoded_journal d;
  if (len > MAX_JOURNAL) {
    d.state = journal_state::damaged;
  } else {
    std::vector<u8> image(static_cast<std::size_t>(len));
    if (!read_full(jfd, image.data(), image.size(), 0, *io_)) read_failed(JOURNAL, 0);
    d = decode_journal(image, FILE_COUNT);
  }
  switch (d.state) {
    case journal_state::empty:  // a cleared header: nothing to do but cut it
      cut_journal();
      break;
    case journal_state::torn:
      cut_journal();
      if (opt_.sync && io_->fdatasync(jfd) != 0) write_failed(JOURNAL, -1);
      break;
    case journal_state::committed:
      apply(d.entries, false);
      cut_journal();
      if (opt_.sync && io_->fdatasync(jfd) != 0) write_failed(JOURNAL, -1);
      break;
    case journal_state::damaged:
      // Kept as it is for the repair tool.
      throw storage_fatal{.kind = fatal_kind::journal_damaged};
  }
  journal_holds_change_ = false;
  forget_pages();
  refresh_sizes();
  return d.state;
}
