/*
 * Maps a record number to its bytes through page-sized slots cut from the caller's block. The
 * constructor sizes pages and slots, and frame_of fills the slots in a ring, dropping whatever
 * page a slot held before. The inline at() keeps the last page's frame, so records on the same
 * page skip frame_of.
 */
#include "storage/record_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
constexpr std::size_t PAGE_TARGET = 4096;
constexpr std::size_t MAX_RUN = 32;
}  // namespace

record_cache::record_cache(int fd, int rec_len, recpos count, std::span<u8> frames, file_reader& io, read_failed failed)
    : fd_(fd), rec_len_(rec_len), count_(count), io_(io), failed_(std::move(failed)) {
  page_shift_ = 0;
  while ((std::size_t{2} << page_shift_) * static_cast<std::size_t>(rec_len) <= PAGE_TARGET) ++page_shift_;
  per_page_ = std::size_t{1} << page_shift_;
  page_bytes_ = per_page_ * static_cast<std::size_t>(rec_len);
  pages_ = (static_cast<std::size_t>(count) + per_page_ - 1) / per_page_;
  slots_ = std::min(pages_, frames.size() / page_bytes_);
  frames_ = frames.first(slots_ * page_bytes_);
  slot_of_page_.assign(pages_, -1);
  page_of_slot_.assign(slots_, -1);
}

const u8* record_cache::frame_of(std::size_t page) {
  const std::int32_t held = slot_of_page_[page];
  if (held >= 0) return frames_.data() + static_cast<std::size_t>(held) * page_bytes_;
  // A miss right after the last read's run continues a walk in file order:
  // read twice as far ahead, up to MAX_RUN pages, not past the file, the
  // end of the slots or a page already held.
  run_ = page == run_end_ ? std::min(run_ * 2, MAX_RUN) : 1;
  // Slots are reused in a ring, oldest first. A run never wraps round the ring, so it can be cut
  // short at the ring's end.
  if (next_slot_ == slots_) next_slot_ = 0;
  std::size_t n = 1;
  while (n < run_ && page + n < pages_ && next_slot_ + n < slots_ && slot_of_page_[page + n] < 0) ++n;
  for (std::size_t s = next_slot_; s < next_slot_ + n; ++s)
    if (page_of_slot_[s] >= 0) slot_of_page_[static_cast<std::size_t>(page_of_slot_[s])] = -1;
  u8* frame = frames_.data() + next_slot_ * page_bytes_;
  // The file's last page may hold fewer records than per_page_, and only those are read.
  const std::size_t records = std::min(n * per_page_, static_cast<std::size_t>(count_) - page * per_page_);
  const auto first = static_cast<recpos>(page * per_page_);
  errno = 0;
  if (!read_full(fd_, frame, records * static_cast<std::size_t>(rec_len_), static_cast<off_t>(first) * rec_len_, io_)) {
    std::memset(frame, 0xFF, n * page_bytes_);
    failed_(first * rec_len_);
  }
  for (std::size_t k = 0; k < n; ++k) {
    slot_of_page_[page + k] = static_cast<std::int32_t>(next_slot_ + k);
    page_of_slot_[next_slot_ + k] = static_cast<std::int32_t>(page + k);
  }
  next_slot_ += n;
  run_ = n;
  run_end_ = page + n;
  pages_read_ += n;
  return frame;
}
