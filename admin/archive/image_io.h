#pragma once
// The six files as bytes in memory, read through the storage seam as if
// they were the files: the checker looks at a copy (a backup being made,
// an archive being restored) before any of it is called sound.
#include <vector>

#include "storage/check.h"
#include "storage/disk/io.h"
#include "storage/disk/layout.h"

class image_io final : public file_reader {
 public:
  explicit image_io(const shop_image& files) : files_(files) {}
  // The descriptors to hand to the reader: they name the images, no file.
  static shop_fds fds();
  ssize_t pread(int fd, void* buf, std::size_t n, off_t pos) override;
  off_t size(int fd) override;

 private:
  const std::vector<u8>* file_of(int fd) const;
  const shop_image& files_;
};

// check_shop over the images.
check_result check_image(const shop_image& files, check_options options = {});
