#pragma once
// The six files' bytes as one view for the commands that only read: each
// file mapped whole (or read in large blocks where it cannot be mapped),
// so that walking a million records costs no system call per record.
// Taken after shop_dir::open has the shared lock, which keeps the program
// from writing while the view is in use.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admin/shop_dir.h"
#include "storage/layout.h"

class shop_snapshot {
 public:
  // Nothing, with the reason in error, when a file cannot be read.
  static std::optional<shop_snapshot> take(const shop_dir& shop, std::string& error);
  // Copies of the files' bytes, as tests and other holders of the bytes
  // give them.
  static shop_snapshot of_bytes(shop_image files);
  shop_snapshot(shop_snapshot&& other) noexcept;
  shop_snapshot& operator=(shop_snapshot&&) = delete;
  shop_snapshot(const shop_snapshot&) = delete;
  shop_snapshot& operator=(const shop_snapshot&) = delete;
  ~shop_snapshot();

  // A file's bytes, by its shop_file number.
  std::span<const u8> file(std::size_t i) const { return views_[i]; }
  std::span<const u8> transactions() const { return views_[TRANSACTION_DAT]; }
  std::span<const u8> customers() const { return views_[CUSTOMER_DAT]; }
  std::span<const u8> customer_index() const { return views_[CUSTOMER_IDX]; }
  std::span<const u8> videos() const { return views_[VIDEO_DAT]; }
  std::span<const u8> video_index() const { return views_[VIDEO_IDX]; }
  std::span<const u8> misc() const { return views_[MISC_DAT]; }

 private:
  shop_snapshot() = default;
  per_file<std::span<const u8>> views_{};
  per_file<void*> maps_{};
  per_file<std::size_t> map_len_{};
  shop_image copies_;
};
