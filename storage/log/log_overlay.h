#pragma once
// A log's finished changes as the bytes they leave in the six files: each
// page the log writes, once, in its last version (its versions are whole
// pages, each at least as long as the one before, since a file only
// grows).  Built once from a decoded log and used wherever its changes
// are wanted: made again in the files at start-up and by repair (make),
// laid over what a reader copied of the files (the data tools), or over
// what it reads through their descriptors (overlay_reader, the checker).
// Memory: a few words per page, beside the log's image, whose bytes it
// points into.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/disk/io.h"
#include "storage/log/decoded_log.h"
#include "storage/disk/layout.h"

class log_overlay {
 public:
  log_overlay() = default;
  // Every entry the log holds (a committed log's, or those repair makes
  // of a log that fits only the files' sizes); nothing for a log without.
  explicit log_overlay(const decoded_log& log);

  bool empty() const { return pieces_.empty(); }
  // One past the last byte the log writes in file (0: none).
  std::int64_t end(int file) const { return end_[static_cast<std::size_t>(file)]; }
  // buf holds file's bytes from pos on (zeros past its end): the log's
  // bytes are put where they overlap it.
  void lay_over(int file, std::int64_t pos, std::span<u8> buf) const;
  // A whole file's bytes, lengthened to end(file) where they are shorter.
  void lay_over(int file, std::vector<u8>& whole) const;
  // Writes the pages to the files open at fds, neighbours in one write,
  // and makes the files written durable (unless sync is false); false
  // when a write or a sync fails.
  bool make(std::span<const int> fds, storage_io& io, bool sync) const;

 private:
  struct piece {
    std::int64_t pos;
    std::uint32_t at, len;  // its bytes in the image
    int file;
  };
  std::shared_ptr<const std::vector<u8>> image_;
  // By file and place, none overlapping; a log of the build before
  // (entries of any bytes anywhere) keeps its entries in its order.
  std::vector<piece> pieces_;
  bool in_log_order_ = false;
  std::array<std::int64_t, log_format::FILES> end_{};
};

// The six files read through their descriptors with an overlay laid over
// whatever is read (and past their ends where the log lengthens them):
// the state the log's changes leave, without a copy of the files.
class overlay_reader final : public file_reader {
 public:
  overlay_reader(const shop_fds& fds, const log_overlay& overlay) : fds_(fds), overlay_(overlay) {}
  ssize_t pread(int fd, void* buf, std::size_t n, off_t pos) override;
  off_t size(int fd) override;

 private:
  int file_of(int fd) const;
  shop_fds fds_;
  const log_overlay& overlay_;
};
