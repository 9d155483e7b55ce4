/*
 * Turns a decoded log into pieces, each a stretch of the log's image and the place in a file where
 * it lands. lay_over copies the pieces onto buffers a caller read, make writes them into the
 * files, and overlay_reader patches every pread and size with them. A paged log's pieces are
 * sorted by file and place, one per page, so lookup is a binary search. A version 2 log's pieces
 * stay in log order and all are applied, later over earlier, so the last write wins.
 */
#include "storage/log/log_overlay.h"

#include "storage/log/page_refs.h"

#include <algorithm>
#include <cstring>
#include <tuple>

using namespace log_format;

log_overlay::log_overlay(const decoded_log& log) : image_(log.entries.image()) {
  for (const log_entry& e : log.entries) {
    auto& end = end_[static_cast<std::size_t>(e.file)];
    end = std::max<std::int64_t>(end, e.pos + static_cast<std::int64_t>(e.bytes.size()));
  }
  if (log.entries.empty()) return;
  const u8* image = image_->data();
  if (log.version < 3) {
    in_log_order_ = true;
    for (const log_entry& e : log.entries)
      pieces_.push_back({e.pos, static_cast<std::uint32_t>(e.bytes.data() - image),
                         static_cast<std::uint32_t>(e.bytes.size()), e.file});
    return;
  }
  const std::vector<page_ref> refs = page_refs(log);
  // Keeps a ref only when the next is of another page, so of each run of refs to one page only the
  // final one becomes a piece.
  for (std::size_t i = 0; i < refs.size(); ++i)
    if (i + 1 == refs.size() || !same_page(refs[i], refs[i + 1]))
      pieces_.push_back({static_cast<std::int64_t>(refs[i].page_no) * static_cast<std::int64_t>(LOG_PAGE), refs[i].at,
                         refs[i].len, refs[i].file});
}

void log_overlay::lay_over(int file, std::int64_t pos, std::span<u8> buf) const {
  const std::int64_t to = pos + static_cast<std::int64_t>(buf.size());
  auto p = pieces_.begin();
  if (!in_log_order_)
    p = std::lower_bound(pieces_.begin(), pieces_.end(), std::pair{file, pos}, [](const piece& a, const auto& key) {
      return a.file != key.first ? a.file < key.first : a.pos + a.len <= key.second;
    });
  for (; p != pieces_.end(); ++p) {
    if (p->file != file) {
      if (in_log_order_) continue;
      break;
    }
    if (p->pos >= to) {
      if (in_log_order_) continue;
      break;
    }
    // E.g. pos 1000 with 100 bytes (to 1100) against a piece at 512 of 512 bytes: lo 1000, hi
    // 1024, so 24 bytes come from the piece's offset 488 into buf[0].
    const std::int64_t lo = std::max(pos, p->pos), hi = std::min(to, p->pos + p->len);
    if (lo < hi)
      std::memcpy(buf.data() + (lo - pos), image_->data() + p->at + (lo - p->pos), static_cast<std::size_t>(hi - lo));
  }
}

void log_overlay::lay_over(int file, std::vector<u8>& whole) const {
  if (static_cast<std::int64_t>(whole.size()) < end(file)) whole.resize(static_cast<std::size_t>(end(file)));
  lay_over(file, 0, whole);
}

bool log_overlay::make(std::span<const int> fds, storage_io& io, bool sync) const {
  std::array<bool, FILES> touched{};
  std::vector<u8> run;
  for (std::size_t i = 0; i < pieces_.size();) {
    const piece& first = pieces_[i];
    // Neighbouring pages in one write (the build before's entries one by
    // one, in order).
    std::size_t j = i + 1;
    std::int64_t end = first.pos + first.len;
    // A piece joins the run while it is of the same file and starts where the run ends, until the
    // run reaches MAX_ENTRY; in log order nothing joins, so later entries overwrite earlier ones.
    while (!in_log_order_ && j < pieces_.size() && pieces_[j].file == first.file && pieces_[j].pos == end &&
           end - first.pos < MAX_ENTRY)
      end += pieces_[j++].len;
    const u8* bytes = image_->data() + first.at;
    if (j > i + 1) {
      run.clear();
      for (std::size_t k = i; k < j; ++k)
        run.insert(run.end(), image_->data() + pieces_[k].at, image_->data() + pieces_[k].at + pieces_[k].len);
      bytes = run.data();
    }
    touched[static_cast<std::size_t>(first.file)] = true;
    if (!write_full(fds[static_cast<std::size_t>(first.file)], bytes, static_cast<std::size_t>(end - first.pos),
                    first.pos, io))
      return false;
    i = j;
  }
  // Only files written are synced; a failing write or sync returns at once, leaving earlier writes
  // in place.
  if (sync)
    for (std::size_t f = 0; f < FILES; ++f)
      if (touched[f] && io.fdatasync(fds[f]) != 0) return false;
  return true;
}

int overlay_reader::file_of(int fd) const {
  for (std::size_t i = 0; i < FILE_COUNT; ++i)
    if (fds_[i] == fd) return static_cast<int>(i);
  return -1;
}

off_t overlay_reader::size(int fd) {
  const off_t on_disk = file_reader::size(fd);
  const int f = file_of(fd);
  // A disk error, or a descriptor not of the six, passes through untouched.
  if (on_disk < 0 || f < 0) return on_disk;
  return std::max<off_t>(on_disk, static_cast<off_t>(overlay_.end(f)));
}

ssize_t overlay_reader::pread(int fd, void* buf, std::size_t n, off_t pos) {
  ssize_t r = file_reader::pread(fd, buf, n, pos);
  const int f = file_of(fd);
  if (r < 0 || f < 0 || n == 0) return r;
  // Bytes past the file's end that the log writes are read as the log
  // leaves them (zeros where it leaves a gap, as a write past the end does).
  const auto want = static_cast<std::int64_t>(n);
  // E.g. a 1000-byte file the log lengthens to 1536, read 1024 bytes at 512: r is 488, upto 1024,
  // so 536 zeros fill the rest before the log's bytes are laid over.
  if (r < want && pos + r < overlay_.end(f)) {
    const std::int64_t upto = std::min<std::int64_t>(overlay_.end(f) - pos, want);
    std::memset(static_cast<u8*>(buf) + r, 0, static_cast<std::size_t>(upto - r));
    r = static_cast<ssize_t>(upto);
  }
  overlay_.lay_over(f, pos, std::span(static_cast<u8*>(buf), static_cast<std::size_t>(r)));
  return r;
}
