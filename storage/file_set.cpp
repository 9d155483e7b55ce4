// The pager: the six files' pages as the step under way leaves them, read
// and written in place; the step's change reaches the files through the
// log writer (storage/log/log_writer.cpp, whose top describes the protocol).
//
// The cache keeps the files' pages after they are read, so that index
// nodes, misc.dat and records are read from the disk once; every size is
// known without asking.  It is only right while no other process writes
// the files, which the directory's lock ensures: without the lock the cache
// is emptied before every operation, and every change is followed by a
// checkpoint.  Its size is bounded; pages least recently used are dropped
// first, never those the step under way has written.  With the lock, a
// record the cache does not hold is copied from a read-only mapping of its
// file (storage/disk/record_map.h) rather than read into the cache: no system
// call, and the cache's budget stays for the trees and the control file.
// The cache is asked first, so a byte the step under way has written is
// never taken from the mapping.  A lookup searches the index files in
// place through such mappings too (mapped()), except while the step under
// way has written the index it searches: then it walks the cache.
//
// Without the syncs, a finished change is copied into the files through
// the same mappings, made writable (write_in_place): the writes of a store
// or a removal cost no system call but the journal's append and a file's
// growth.  With the syncs the pages are written as they were: the flush
// of each change swamps the difference, and a checkpoint's sync would
// make every mapped page fault again at its next write.  Only where the
// storage_io lets it (the system's own calls): a test's seam that fails or
// holds back writes must see every one, which a copy into a mapping would
// pass by.
#include "storage/file_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "storage/disk/fault.h"
#include "storage/log/change_encoder.h"

namespace {
constexpr recpos PAGE = page_cache::PAGE;
// The trees and the control file are kept before records.
constexpr unsigned FAVOURED = (1u << CUSTOMER_IDX) | (1u << VIDEO_IDX) | (1u << MISC_DAT);
// Record files, read through mappings where the cache misses.
constexpr unsigned RECORD_FILES = (1u << TRANSACTION_DAT) | (1u << CUSTOMER_DAT) | (1u << VIDEO_DAT);
// Index files, searched in place through mappings by a lookup.
constexpr unsigned INDEX_FILES = (1u << CUSTOMER_IDX) | (1u << VIDEO_IDX);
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
      mapped_files_(opt.cache ? RECORD_FILES : 0),
      mapped_indexes_(opt.cache ? INDEX_FILES : 0),
      mapped_writes_(opt.cache && !opt.sync && io_->writes_may_be_mapped() ? (1u << FILE_COUNT) - 1 : 0),
      log_(fds, dir_fd, opt, *io_, *this) {
  for (int f = 0; f < FILE_COUNT; ++f)
    if ((mapped_writes_ >> f & 1u) != 0) maps_[static_cast<std::size_t>(f)].allow_writes();
  refresh_sizes();
}

file_set::~file_set() {
  log_.close_unless_cut_short();
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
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
  log_.rebase();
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
    // Where the file is mapped (with the lock), the page is copied from the
    // system's page cache without a system call: a change to a large
    // shop's index or records mostly meets pages the cache does not hold.
    const record_map::result r =
        ((mapped_files_ | mapped_indexes_ | mapped_writes_) >> file & 1u) != 0
            ? maps_[static_cast<std::size_t>(file)].read(fd(file), on_disk, start, pg.bytes, static_cast<int>(want))
            : record_map::result::outside;
    if (r == record_map::result::failed ||
        (r == record_map::result::outside && !read_full(fd(file), pg.bytes, want, start, *io_))) {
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

file_set::in_place file_set::mapped(int file) {
  const auto f = static_cast<std::size_t>(file);
  if (((mapped_indexes_ | mapped_files_) >> file & 1u) == 0 || (step_files_ >> file & 1u) != 0) return {nullptr, 0};
  const recpos length = std::min(size_[f], disk_size_[f]);
  return {maps_[f].bytes(fd(file), length), length};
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
  // What the write replaces, so that the change can carry the checksums of
  // the pages as they stood: the bytes within the file, none past its end.
  if (pos < size) {
    const auto len = static_cast<std::size_t>(std::min(n, size - pos));
    const std::size_t at = replaced_bytes_.size();
    replaced_bytes_.resize(at + len);
    read(file, pos, replaced_bytes_.data() + at, static_cast<int>(len));
    replaced_.push_back({file, pos, len, at});
  }
  writes_.push_back({file, pos, static_cast<std::int64_t>(pos) + n});
  step_files_ |= 1u << file;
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
  forget_step();
  size_ = committed_size_;
}

void file_set::forget_step() noexcept {
  writes_.clear();
  step_files_ = 0;
  replaced_.clear();
  replaced_bytes_.clear();
}

const u8* file_set::step_page(int file, recpos page_no) { return get_page(file, page_no, false).bytes; }

// Only below the file's length on the disk: the mapping never grows a file
// (a byte past its end would be a SIGBUS), so a record appended is
// written by the log writer.
std::size_t file_set::write_in_place(int file, std::int64_t pos, const u8* bytes, std::size_t n) {
  const auto f = static_cast<std::size_t>(file);
  if ((mapped_writes_ >> file & 1u) == 0) return 0;
  const auto within =
      static_cast<std::size_t>(std::clamp<std::int64_t>(disk_size_[f] - pos, 0, static_cast<std::int64_t>(n)));
  if (within == 0) return 0;
  switch (maps_[f].write(fd(file), disk_size_[f], static_cast<recpos>(pos), bytes, static_cast<int>(within))) {
    case record_map::result::done: return within;
    case record_map::result::outside: return 0;
    case record_map::result::failed: break;
  }
  write_failed(file, static_cast<std::int64_t>(pos));
}

// The files as they stand between steps.
log_base file_set::files_base() {
  log_base base;
  for (std::size_t f = 0; f < FILE_COUNT; ++f) base.sizes[f] = committed_size_[f];
  std::array<u8, PAGE> misc{};
  const int n = std::min(committed_size_[MISC_DAT], PAGE);
  if (n > 0) read(MISC_DAT, 0, misc.data(), n);
  base.misc_crc = page_crc(misc.data(), static_cast<std::size_t>(n));
  return base;
}

void file_set::commit() {
  if (writes_.empty()) {
    forget_step();
    return;
  }
  log_.append({writes_, replaced_, replaced_bytes_, committed_size_, size_});
  cache_.keep_step();
  forget_step();
  committed_size_ = size_;
  for (std::size_t f = 0; f < FILE_COUNT; ++f) disk_size_[f] = std::max(disk_size_[f], committed_size_[f]);
  log_.appended();
  if (!opt_.cache || log_.checkpoint_due()) checkpoint();
}

log_state file_set::recover() {
  const log_state state = log_.recover();
  if (log_.has_journal()) {
    forget_pages();
    refresh_sizes();
  }
  log_.rebase();
  if (log_.too_long()) checkpoint();
  return state;
}
