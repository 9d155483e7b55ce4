#include "storage/page_cache.h"

#include <algorithm>

#include "storage/disk/fault.h"

page_cache::page_cache(std::size_t max_bytes, unsigned favoured)
    : max_pages_(std::clamp<std::size_t>(max_bytes / (PAGE + 16), 16, FRAME_MASK - 1)),
      favoured_(favoured),
      slots_(64, 0),
      slot_shift_(64 - 6) {}

// The product's top bits, which every bit of the key reaches: the low
// bits of a small table would ignore the file number and start page N of
// every file at the same slot.
std::size_t page_cache::slot_of(std::uint64_t key) const {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> slot_shift_);
}

page_cache::page page_cache::find(int file, std::int32_t page_no) {
  if (is_direct(file, page_no)) {
    const std::vector<std::uint32_t>& d = direct_[static_cast<std::size_t>(file)];
    const auto at = static_cast<std::size_t>(page_no);
    if (at >= d.size() || d[at] == 0) return {nullptr, 0};
    const std::uint32_t f = d[at] - 1;
    chances_[f] = FAVOURED_CHANCES;
    return {bytes_of(f), f};
  }
  const std::uint64_t key = key_of(file, page_no);
  for (std::size_t s = slot_of(key);; s = (s + 1) & (slots_.size() - 1)) {
    const std::uint64_t e = slots_[s];
    if (e == 0) return {nullptr, 0};
    if (e >> FRAME_BITS == key) {
      const auto f = static_cast<std::uint32_t>((e & FRAME_MASK) - 1);
      chances_[f] = chances_for(key);
      return {bytes_of(f), f};
    }
  }
}

void page_cache::insert(std::uint64_t key, std::uint32_t frame) {
  const auto file = static_cast<int>(key >> 32);
  const auto page_no = static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
  if (!is_direct(file, page_no)) {
    insert_slot(key, frame);
    return;
  }
  std::vector<std::uint32_t>& d = direct_[static_cast<std::size_t>(file)];
  const auto at = static_cast<std::size_t>(page_no);
  if (at >= d.size()) d.resize(std::max(at + 1, 2 * d.size()), 0);
  d[at] = frame + 1;
}

void page_cache::erase(std::uint64_t key) {
  const auto file = static_cast<int>(key >> 32);
  const auto page_no = static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
  if (!is_direct(file, page_no)) {
    erase_slot(key);
    return;
  }
  std::vector<std::uint32_t>& d = direct_[static_cast<std::size_t>(file)];
  if (static_cast<std::size_t>(page_no) < d.size()) d[static_cast<std::size_t>(page_no)] = 0;
}

void page_cache::insert_slot(std::uint64_t key, std::uint32_t frame) {
  if (2 * (used_slots_ + 1) > slots_.size()) grow_table();
  std::size_t s = slot_of(key);
  while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
  slots_[s] = (key << FRAME_BITS) | (frame + 1);
  ++used_slots_;
}

// Linear probing: the entries after the hole move back so that no search
// stops early at it.
void page_cache::erase_slot(std::uint64_t key) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(key);
  while (slots_[hole] != 0 && slots_[hole] >> FRAME_BITS != key) hole = (hole + 1) & mask;
  if (slots_[hole] == 0) return;
  slots_[hole] = 0;
  --used_slots_;
  for (std::size_t s = (hole + 1) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const std::size_t home = slot_of(slots_[s] >> FRAME_BITS);
    // Moves back when its home is not within (hole, s].
    if (((s - home) & mask) >= ((s - hole) & mask)) {
      slots_[hole] = slots_[s];
      slots_[s] = 0;
      hole = s;
    }
  }
}

void page_cache::grow_table() {
  std::vector<std::uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  --slot_shift_;
  used_slots_ = 0;
  for (std::uint64_t e : old)
    if (e != 0) insert_slot(e >> FRAME_BITS, static_cast<std::uint32_t>((e & FRAME_MASK) - 1));
}

std::uint32_t page_cache::new_frame() {
  const auto f = static_cast<std::uint32_t>(key_.size());
  // A table entry holds frame + 1 in FRAME_BITS bits: 8 GiB of pages
  // written by one step would be the only way past it.
  FILES_ASSERT(f + 1 < FRAME_MASK, "a step writes more pages than the cache can number");
  if (f % CHUNK == 0) chunks_.push_back(std::make_unique_for_overwrite<chunk>());  // add() clears each page
  key_.push_back(NO_KEY);
  dirty_.push_back(0);
  chances_.push_back(0);
  tag_.push_back(0);
  return f;
}

// A frame for a new page: a fresh one while the budget allows, else the
// first clean page the clock finds out of chances.
std::uint32_t page_cache::take_frame() {
  const std::size_t frames = key_.size();
  if (frames < max_pages_) return new_frame();
  for (std::size_t looked = 0; looked < 4 * frames; ++looked) {
    const auto f = static_cast<std::uint32_t>(hand_);
    hand_ = (hand_ + 1) % frames;
    if (dirty_[f] != 0) continue;
    if (key_[f] != NO_KEY && chances_[f] > 0) {
      --chances_[f];
      continue;
    }
    if (key_[f] != NO_KEY) erase(key_[f]);
    key_[f] = NO_KEY;
    return f;
  }
  // Every page written by the step under way: the budget gives way.
  return new_frame();
}

page_cache::page page_cache::add(int file, std::int32_t page_no) {
  const std::uint64_t key = key_of(file, page_no);
  const std::uint32_t f = take_frame();
  key_[f] = key;
  dirty_[f] = 0;
  chances_[f] = chances_for(key);
  tag_[f] = 0;
  u8* bytes = bytes_of(f);
  std::fill(bytes, bytes + PAGE, u8{0});
  insert(key, f);
  return {bytes, f};
}

void page_cache::forget(int file, std::int32_t page_no) {
  const page pg = find(file, page_no);
  if (pg.bytes == nullptr) return;
  FILES_ASSERT(dirty_[pg.frame] == 0, "only a page no step wrote is forgotten");
  erase(key_of(file, page_no));
  key_[pg.frame] = NO_KEY;
  dirty_[pg.frame] = 0;
  tag_[pg.frame] = 0;
}

void page_cache::mark_dirty(page pg) {
  tag_[pg.frame] = 0;
  if ((dirty_[pg.frame] & STEP) != 0) return;
  dirty_[pg.frame] |= STEP;
  dirty_list_.push_back(pg.frame);
}

void page_cache::keep_step() {
  for (std::uint32_t f : dirty_list_) dirty_[f] = 0;
  dirty_list_.clear();
}

void page_cache::drop_step() {
  for (std::uint32_t f : dirty_list_) {
    dirty_[f] = 0;
    tag_[f] = 0;
    if (key_[f] != NO_KEY) {
      erase(key_[f]);
      key_[f] = NO_KEY;
    }
  }
  dirty_list_.clear();
}

std::size_t page_cache::memory_bytes() const {
  std::size_t n = chunks_.size() * sizeof(chunk) + key_.capacity() * (sizeof(std::uint64_t) + 3) +
                  slots_.capacity() * sizeof(std::uint64_t);
  for (const auto& d : direct_) n += d.capacity() * sizeof(std::uint32_t);
  return n;
}

void page_cache::clear() {
  chunks_.clear();
  key_.clear();
  dirty_.clear();
  chances_.clear();
  tag_.clear();
  for (auto& d : direct_) d.clear();
  slots_.assign(64, 0);
  slot_shift_ = 64 - 6;
  used_slots_ = 0;
  hand_ = 0;
  dirty_list_.clear();
}
