#pragma once
// The six files read through their descriptors with the writes of a log's
// finished changes laid over whatever is read: the state those changes
// leave, without a copy of the files.  For the checker, which reads in
// blocks and so holds little of a large shop at a time.  Memory: the pages
// the log writes (a log is bounded, storage/log_format.h's MAX_LOG).
#include <bitset>
#include <cstdint>
#include <map>

#include "storage/io.h"
#include "storage/journal.h"
#include "storage/layout.h"

class log_overlay_io final : public storage_io {
 public:
  // fds: the six files, by their numbers; log: its entries are laid over
  // in order (none for a log that holds no finished change).
  log_overlay_io(const shop_fds& fds, const decoded_log& log);
  ssize_t pread(int fd, void* buf, std::size_t n, off_t pos) override;
  ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t pos) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  off_t size(int fd) override;
  bool reads_the_files() const override { return false; }

 private:
  static constexpr std::int64_t PAGE = 4096;
  struct patch {
    std::array<u8, PAGE> bytes{};
    std::bitset<PAGE> set;
  };
  int file_of(int fd) const;
  shop_fds fds_;
  per_file<std::map<std::int64_t, patch>> pages_;  // by page number
  per_file<std::int64_t> end_{};                   // one past the last byte the log writes
};
