#include "admin/text_out.h"

void text_out::grow(std::size_t keep, std::size_t n) {
  // A row longer than the room left: the buffer grows with the row in it.
  capacity_ = std::max(n, 2 * capacity_);
  auto longer = std::make_unique_for_overwrite<char[]>(capacity_);
  std::copy_n(buf_.get(), keep, longer.get());
  buf_ = std::move(longer);
}

void text_out::make_room(std::size_t n) {
  flush();
  if (n <= capacity_) return;
  // A row larger than the buffer: a longer buffer for it and those after.
  capacity_ = n;
  buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
}
