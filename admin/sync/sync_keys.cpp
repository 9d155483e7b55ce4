/*
 * Keeps a count and a wrapping sum of mixed keys, so adding and then removing a key leaves the
 * digest as before, in any order.
 */
#include "admin/sync/sync_keys.h"

namespace {

std::uint64_t mix(std::int64_t key) {
  // splitmix64's finaliser: neighbouring keys far apart.
  auto z = static_cast<std::uint64_t>(key) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

void key_digest::add(std::int64_t key) {
  ++count;
  sum += mix(key);
}

void key_digest::remove(std::int64_t key) {
  --count;
  sum -= mix(key);
}
