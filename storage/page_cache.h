#pragma once
// The file set's cache of 512-byte file pages: bounded, looked up through
// an open-addressing table, and evicted by a clock sweep that never takes
// a page a step has written and gives the pages of favoured files (the
// indexes and the control file) more chances than record pages, so that
// a tree stays in memory when the records do not fit beside it.
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "storage/bytes.h"

class page_cache {
 public:
  static constexpr int PAGE = 512;
  struct page {
    std::uint64_t key;
    std::array<u8, PAGE> bytes;
    bool dirty;
    std::uint8_t chances;
    std::uint32_t frame;  // its place in the cache
  };

  // favoured: a bit per file number.
  page_cache(std::size_t max_bytes, unsigned favoured);

  page* find(int file, std::int32_t page_no);
  // A new page of zeros for a page not in the cache.
  page& add(int file, std::int32_t page_no);
  void forget(int file, std::int32_t page_no);
  void mark_dirty(page& pg);
  // The step is over: its pages may be evicted again.
  void clean_dirty();
  void clear();

 private:
  static std::uint64_t key_of(int file, std::int32_t page_no) {
    return (static_cast<std::uint64_t>(file) << 32) | static_cast<std::uint32_t>(page_no);
  }
  std::size_t slot_of(std::uint64_t key) const;
  std::uint8_t chances_for(std::uint64_t key) const { return (favoured_ >> (key >> 32)) & 1u ? 3 : 1; }
  void insert_slot(std::uint64_t key, std::uint32_t frame);
  void erase_slot(std::uint64_t key);
  void grow_table();
  std::uint32_t take_frame();

  std::size_t max_pages_;
  unsigned favoured_;
  std::deque<page> frames_;            // stable addresses as it grows
  std::vector<std::uint32_t> slots_;   // frame + 1, or 0 for an empty slot
  std::size_t used_slots_ = 0;
  std::size_t hand_ = 0;
  std::vector<std::uint32_t> dirty_;
  static constexpr std::uint64_t NO_KEY = ~std::uint64_t{0};
};
