#pragma once
// The file set's cache of 512-byte file pages: bounded, looked up through
// an open-addressing table, and evicted by a clock sweep that never takes
// a page a step has written and gives the pages of favoured files (the
// indexes and the control file) more chances than record pages, so that
// a tree stays in memory when the records do not fit beside it.
//
// A lookup touches the table and then the page's own bytes, nothing else:
// a table entry carries the page's key beside its frame number, and the
// frames are bare, aligned 512-byte blocks whose bookkeeping lives apart.
// The favoured files' pages are found without the table, through an array
// per file indexed by page number (4 bytes a page of the file, 1/128 of
// its size: 320 KiB for an index of a million keys, a quarter of the
// table it spares): a search down a tree makes one small load per level.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/disk/bytes.h"

class page_cache {
 public:
  static constexpr int PAGE = 512;
  // A page in the cache: valid until the next add(), forget() or clear().
  struct page {
    u8* bytes;
    std::uint32_t frame;
  };

  // favoured: a bit per file number (files 0..7).
  page_cache(std::size_t max_bytes, unsigned favoured);

  // bytes is null when the page is not in the cache.
  page find(int file, std::int32_t page_no);
  // A new page of zeros for a page not in the cache.
  page add(int file, std::int32_t page_no);
  void forget(int file, std::int32_t page_no);
  // The page's bytes were changed by the step under way: it stays until
  // the step is kept or dropped, and its tag goes back to 0.
  void mark_dirty(page pg);
  // A byte per page for the layer above, which sets it once it has checked
  // the page's bytes (the index: a node's shape, once per node read from
  // the disk).  0 for a page just added and for a page just written, so a
  // tag never outlives the bytes it vouches for.
  std::uint8_t& tag(page pg) { return tag_[pg.frame]; }
  // The step's change is made and its pages written to the files: they
  // are pages like any other again.
  void keep_step();
  // The step is given up: the pages it wrote are forgotten (the files hold
  // their bytes as the last change left them).
  void drop_step();
  // Memory the cache holds: its frames and their bookkeeping, the table
  // and the favoured files' arrays.
  std::size_t memory_bytes() const;
  void clear();

 private:
  static constexpr int CHUNK = 64;  // frames to an allocation: 32 KiB, so a new set starts small
  struct alignas(64) chunk {
    std::array<std::array<u8, PAGE>, CHUNK> frames;
  };
  // A table entry: the page's key above FRAME_BITS bits of frame + 1; 0
  // for an empty entry.
  static constexpr int FRAME_BITS = 24;
  static constexpr std::uint64_t FRAME_MASK = (std::uint64_t{1} << FRAME_BITS) - 1;
  static constexpr std::uint64_t NO_KEY = ~std::uint64_t{0};

  static std::uint64_t key_of(int file, std::int32_t page_no) {
    return (static_cast<std::uint64_t>(file) << 32) | static_cast<std::uint32_t>(page_no);
  }
  u8* bytes_of(std::uint32_t frame) const { return chunks_[frame / CHUNK]->frames[frame % CHUNK].data(); }
  std::size_t slot_of(std::uint64_t key) const;
  static constexpr std::uint8_t FAVOURED_CHANCES = 3;
  std::uint8_t chances_for(std::uint64_t key) const { return (favoured_ >> (key >> 32)) & 1u ? FAVOURED_CHANCES : 1; }
  bool is_direct(int file, std::int32_t page_no) const { return page_no >= 0 && ((favoured_ >> file) & 1u) != 0; }
  void insert_slot(std::uint64_t key, std::uint32_t frame);
  void erase_slot(std::uint64_t key);
  void insert(std::uint64_t key, std::uint32_t frame);
  void erase(std::uint64_t key);
  void grow_table();
  std::uint32_t new_frame();
  std::uint32_t take_frame();

  std::size_t max_pages_;
  unsigned favoured_;
  std::vector<std::unique_ptr<chunk>> chunks_;
  // Per frame: the page it holds (NO_KEY: none), whether the step under
  // way wrote it (STEP), chances left before the clock takes it, its tag.
  static constexpr std::uint8_t STEP = 1;
  std::vector<std::uint64_t> key_;
  std::vector<std::uint8_t> dirty_;
  std::vector<std::uint8_t> chances_;
  std::vector<std::uint8_t> tag_;
  // Per favoured file, by page number: frame + 1, 0 for none.
  std::array<std::vector<std::uint32_t>, 8> direct_;
  std::vector<std::uint64_t> slots_;
  int slot_shift_;  // 64 - log2(slots_.size())
  std::size_t used_slots_ = 0;
  std::size_t hand_ = 0;
  std::vector<std::uint32_t> dirty_list_;  // written by the step
};
