/*
 * Presents the six files as a committed log leaves them, without writing to them. The constructor
 * copies each entry's bytes into 4096-byte pages per file, with a bitset of the bytes set and each
 * file's end. size and pread answer from disk with those bytes laid over, and pwrite, fdatasync
 * and ftruncate fail with EBADF.
 */
#include "admin/log_overlay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

log_overlay_io::log_overlay_io(const shop_fds& fds, const decoded_log& log) : fds_(fds) {
  if (log.state != log_state::committed) return;
  for (const journal_entry& e : log.entries) {
    const auto f = static_cast<std::size_t>(e.file);
    const std::int64_t from = e.pos, to = e.pos + static_cast<std::int64_t>(e.bytes.size());
    end_[f] = std::max(end_[f], to);
    // An entry is split at page edges, and later entries overwrite earlier ones: 10 bytes at 4090
    // put 6 into page 0 from offset 4090 and 4 into page 1 from offset 0.
    for (std::int64_t at = from; at < to;) {
      patch& p = pages_[f][at / PAGE];
      const std::int64_t in_page = at % PAGE;
      const std::int64_t n = std::min(to - at, PAGE - in_page);
      std::memcpy(p.bytes.data() + in_page, e.bytes.data() + (at - from), static_cast<std::size_t>(n));
      for (std::int64_t i = in_page; i < in_page + n; ++i) p.set.set(static_cast<std::size_t>(i));
      at += n;
    }
  }
}

int log_overlay_io::file_of(int fd) const {
  for (std::size_t i = 0; i < FILE_COUNT; ++i)
    if (fds_[i] == fd) return static_cast<int>(i);
  return -1;
}

off_t log_overlay_io::size(int fd) {
  const off_t on_disk = storage_io::size(fd);
  const int f = file_of(fd);
  if (on_disk < 0 || f < 0) return on_disk;
  return std::max<off_t>(on_disk, static_cast<off_t>(end_[static_cast<std::size_t>(f)]));
}

ssize_t log_overlay_io::pread(int fd, void* buf, std::size_t n, off_t pos) {
  ssize_t r = storage_io::pread(fd, buf, n, pos);
  const int f = file_of(fd);
  if (r < 0 || f < 0 || n == 0) return r;
  const auto file = static_cast<std::size_t>(f);
  // Bytes past the file's end that the log writes are read as the log
  // leaves them (zeros where it leaves a gap, as a write past the end does).
  const auto want = static_cast<std::int64_t>(n);
  // Example: 100 bytes on disk, log end 200, 150 bytes asked for from 50. The disk gives 50, bytes
  // 100-199 are zeroed and r becomes 150 before the pages are laid over.
  if (r < want && pos + r < end_[file]) {
    const std::int64_t upto = std::min<std::int64_t>(end_[file] - pos, want);
    std::memset(static_cast<u8*>(buf) + r, 0, static_cast<std::size_t>(upto - r));
    r = static_cast<ssize_t>(upto);
  }
  const std::int64_t from = pos, to = pos + r;
  const auto& pages = pages_[file];
  for (auto it = pages.lower_bound(from / PAGE); it != pages.end() && it->first * PAGE < to; ++it) {
    const std::int64_t base = it->first * PAGE;
    const std::int64_t lo = std::max(from, base), hi = std::min(to, base + PAGE);
    for (std::int64_t at = lo; at < hi; ++at)
      if (it->second.set.test(static_cast<std::size_t>(at - base)))
        static_cast<u8*>(buf)[at - from] = it->second.bytes[static_cast<std::size_t>(at - base)];
  }
  return r;
}

ssize_t log_overlay_io::pwrite(int, const void*, std::size_t, off_t) {
  errno = EBADF;
  return -1;
}

int log_overlay_io::fdatasync(int) {
  errno = EBADF;
  return -1;
}

int log_overlay_io::ftruncate(int, off_t) {
  errno = EBADF;
  return -1;
}
