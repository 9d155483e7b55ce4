/*
 * Serves the shop's six files from memory to the checker. fds() hands out descriptors counting up
 * from FIRST_FD, pread and size map each one back to its byte vector through file_of, and
 * check_image points check_shop's reader at an image_io over the given image.
 */
#include "admin/archive/image_io.h"

#include <algorithm>
#include <cerrno>

namespace {
// Far above any descriptor this process opens: a mix-up reads nothing.
constexpr int FIRST_FD = 1 << 24;
}  // namespace

shop_fds image_io::fds() {
  shop_fds f{};
  for (std::size_t i = 0; i < FILE_COUNT; ++i) f[i] = FIRST_FD + static_cast<int>(i);
  return f;
}

const std::vector<u8>* image_io::file_of(int fd) const {
  // Only FIRST_FD through FIRST_FD + FILE_COUNT - 1 name an image. Any other descriptor gets
  // nullptr, so pread and size answer -1 with EBADF.
  if (fd < FIRST_FD || fd >= FIRST_FD + FILE_COUNT) return nullptr;
  return &files_[static_cast<std::size_t>(fd - FIRST_FD)];
}

ssize_t image_io::pread(int fd, void* buf, std::size_t n, off_t pos) {
  const std::vector<u8>* f = file_of(fd);
  if (f == nullptr || pos < 0) {
    errno = EBADF;
    return -1;
  }
  // Reading at or past the end gives 0, as pread does at end of file.
  if (static_cast<std::size_t>(pos) >= f->size()) return 0;
  const std::size_t got = std::min(n, f->size() - static_cast<std::size_t>(pos));
  std::copy_n(f->data() + pos, got, static_cast<u8*>(buf));
  return static_cast<ssize_t>(got);
}

off_t image_io::size(int fd) {
  const std::vector<u8>* f = file_of(fd);
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  return static_cast<off_t>(f->size());
}

check_result check_image(const shop_image& files, check_options options) {
  image_io io(files);
  options.io = &io;
  return check_shop(image_io::fds(), options);
}
