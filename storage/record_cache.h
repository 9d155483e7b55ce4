#pragma once
// The records of one data file, read by their number through a cache of
// bounded size, for the checker's walks: a chain or an index visits
// records in its own order, and a million records' bytes would otherwise
// have to be held at once.  Pages of whole records (up to 4 KiB) are read
// as they are asked for; a run of misses one page after another (a walk in
// file order) reads ahead, up to 32 pages in one read.  Pages are dropped
// in the order they were read.  The bytes the pages are held in are the
// caller's, so that one block serves the files one after another; a file
// that fits in it is read once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "storage/disk/io.h"
#include "storage/disk/layout.h"

class record_cache {
 public:
  // Told the position of the first record of a page that could not be
  // read; the page then reads as all 0xFF bytes (every link NIL).
  using read_failed = std::function<void(recpos first)>;

  // frames: at least 32 pages of 4 KiB.
  record_cache(int fd, int rec_len, recpos count, std::span<u8> frames, file_reader& io, read_failed failed);

  // Record i's bytes, valid until the next call.
  const u8* at(std::size_t i) {
    const std::size_t page = i >> page_shift_;
    if (page != last_page_) {
      last_page_ = page;
      last_frame_ = frame_of(page);
    }
    return last_frame_ + (i & (per_page_ - 1)) * static_cast<std::size_t>(rec_len_);
  }
  // Pages read from the file so far.
  std::uint64_t pages_read() const { return pages_read_; }

 private:
  const u8* frame_of(std::size_t page);

  int fd_;
  int rec_len_;
  recpos count_;
  file_reader& io_;
  read_failed failed_;
  int page_shift_;  // records to a page: a power of two, for a walk's every step
  std::size_t per_page_;
  std::size_t page_bytes_;  // per_page_ * rec_len_
  std::size_t pages_;       // pages of the file
  std::size_t slots_;       // pages held at once
  std::span<u8> frames_;
  std::vector<std::int32_t> slot_of_page_;  // -1: not held
  std::vector<std::int32_t> page_of_slot_;  // -1: empty
  std::size_t next_slot_ = 0;               // the oldest page's slot, filled next
  std::size_t last_page_ = SIZE_MAX;
  const u8* last_frame_ = nullptr;
  std::size_t run_end_ = SIZE_MAX;  // the page after the last read's run
  std::size_t run_ = 1;             // pages of the last read
  std::uint64_t pages_read_ = 0;
};
