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
#include "storage/bytes.h"

class shop_snapshot {
 public:
  // Nothing, with the reason in error, when a file cannot be read.
  static std::optional<shop_snapshot> take(const shop_dir& shop, std::string& error);
  // Copies of the files' bytes, as tests and other holders of the bytes
  // give them (order of SHOP_FILES).
  static shop_snapshot of_bytes(std::array<std::vector<u8>, 6> files);
  shop_snapshot(shop_snapshot&& other) noexcept;
  shop_snapshot& operator=(shop_snapshot&&) = delete;
  shop_snapshot(const shop_snapshot&) = delete;
  shop_snapshot& operator=(const shop_snapshot&) = delete;
  ~shop_snapshot();

  // A file's bytes, by its place in SHOP_FILES.
  std::span<const u8> file(std::size_t i) const { return views_[i]; }
  std::span<const u8> transactions() const { return views_[0]; }
  std::span<const u8> customers() const { return views_[1]; }
  std::span<const u8> customer_index() const { return views_[2]; }
  std::span<const u8> videos() const { return views_[3]; }
  std::span<const u8> video_index() const { return views_[4]; }
  std::span<const u8> misc() const { return views_[5]; }

 private:
  shop_snapshot() = default;
  std::array<std::span<const u8>, 6> views_{};
  std::array<void*, 6> maps_{};
  std::array<std::size_t, 6> map_len_{};
  std::array<std::vector<u8>, 6> copies_;
};
