#include "admin/shop_snapshot.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/io.h"

std::optional<shop_snapshot> shop_snapshot::take(const shop_dir& shop, std::string& error) {
  shop_snapshot s;
  const shop_fds& fds = shop.fds();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    struct stat st {};
    if (fstat(fds[i], &st) != 0) {
      error = shop_path(shop.path(), FILE_NAMES[i]) + ": " + std::strerror(errno);
      return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) continue;
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fds[i], 0);
    if (m != MAP_FAILED) {
      s.maps_[i] = m;
      s.map_len_[i] = size;
      s.views_[i] = {static_cast<const u8*>(m), size};
    } else if (s.copies_[i].resize(size), read_full(fds[i], s.copies_[i].data(), size, 0)) {
      s.views_[i] = s.copies_[i];
    } else {
      error = shop_path(shop.path(), FILE_NAMES[i]) + ": cannot be read";
      return std::nullopt;
    }
  }
  return std::optional<shop_snapshot>(std::move(s));
}

shop_snapshot shop_snapshot::of_bytes(shop_image files) {
  shop_snapshot s;
  s.copies_ = std::move(files);
  for (std::size_t i = 0; i < FILE_COUNT; ++i) s.views_[i] = s.copies_[i];
  return s;
}

shop_snapshot::shop_snapshot(shop_snapshot&& other) noexcept
    : views_(other.views_), maps_(other.maps_), map_len_(other.map_len_), copies_(std::move(other.copies_)) {
  // A vector's heap block stays where it is when the vector is moved, so
  // the views of copies stay valid.
  other.maps_ = {};
  other.views_ = {};
}

shop_snapshot::~shop_snapshot() {
  for (std::size_t i = 0; i < FILE_COUNT; ++i)
    if (maps_[i] != nullptr) ::munmap(maps_[i], map_len_[i]);
}
