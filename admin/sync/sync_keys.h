#pragma once
// The tables a sync keeps and the digest of the keys of their rows, which
// the rows and the pages' state both name.
#include <array>
#include <cstddef>
#include <cstdint>

enum sync_table : std::size_t { SYNC_VIDEOS, SYNC_CUSTOMERS, SYNC_TRANSACTIONS, SYNC_TABLES };

// An order-free digest of a set of keys: their number and the sum of
// each key mixed to 64 bits.  Keys are added and taken away one at a time.
struct key_digest {
  std::uint64_t count = 0, sum = 0;
  void add(std::int64_t key);
  void remove(std::int64_t key);
  bool operator==(const key_digest&) const = default;
};
using sync_keys = std::array<key_digest, SYNC_TABLES>;
