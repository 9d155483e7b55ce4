#include "admin/shop_open.h"

#include <memory>

std::unique_ptr<open_shop> open_for_reading(const std::string& dir, std::string& error) {
  auto d = shop_dir::open(dir, shop_access::read, error);
  if (!d) return nullptr;
  auto s = shop_snapshot::take(*d, error);
  if (!s) return nullptr;
  // The view is a copy of its own: the program may start now.
  d->release_lock();
  return std::make_unique<open_shop>(std::move(*d), std::move(*s));
}
