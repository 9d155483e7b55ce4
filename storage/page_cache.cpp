#include "storage/page_cache.h"

#include <algorithm>

page_cache::page_cache(std::size_t max_bytes, unsigned favoured)
    : max_pages_(std::max<std::size_t>(max_bytes / (sizeof(page) + 16), 16)), favoured_(favoured), slots_(64, 0) {}

std::size_t page_cache::slot_of(std::uint64_t key) const {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
}

page_cache::page* page_cache::find(int file, std::int32_t page_no) {
  const std::uint64_t key = key_of(file, page_no);
  for (std::size_t s = slot_of(key);; s = (s + 1) & (slots_.size() - 1)) {
    const std::uint32_t f = slots_[s];
    if (f == 0) return nullptr;
    page& pg = frames_[f - 1];
    if (pg.key == key) {
      pg.chances = chances_for(key);
      return &pg;
    }
  }
}

void page_cache::insert_slot(std::uint64_t key, std::uint32_t frame) {
  if (2 * (used_slots_ + 1) > slots_.size()) grow_table();
  std::size_t s = slot_of(key);
  while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
  slots_[s] = frame + 1;
  ++used_slots_;
}

// Linear probing: the entries after the hole move back so that no search
// stops early at it.
void page_cache::erase_slot(std::uint64_t key) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(key);
  while (slots_[hole] != 0 && frames_[slots_[hole] - 1].key != key) hole = (hole + 1) & mask;
  if (slots_[hole] == 0) return;
  slots_[hole] = 0;
  --used_slots_;
  for (std::size_t s = (hole + 1) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const std::size_t home = slot_of(frames_[slots_[s] - 1].key);
    // Moves back when its home is not within (hole, s].
    if (((s - home) & mask) >= ((s - hole) & mask)) {
      slots_[hole] = slots_[s];
      slots_[s] = 0;
      hole = s;
    }
  }
}

void page_cache::grow_table() {
  std::vector<std::uint32_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  used_slots_ = 0;
  for (std::uint32_t f : old)
    if (f != 0) {
      std::size_t s = slot_of(frames_[f - 1].key);
      while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = f;
      ++used_slots_;
    }
}

// A frame for a new page: a fresh one while the budget allows, else the
// first clean page the clock finds out of chances.
std::uint32_t page_cache::take_frame() {
  if (frames_.size() < max_pages_) {
    frames_.push_back(page{NO_KEY, {}, false, 0, static_cast<std::uint32_t>(frames_.size())});
    return static_cast<std::uint32_t>(frames_.size() - 1);
  }
  for (std::size_t looked = 0; looked < 4 * frames_.size(); ++looked) {
    page& pg = frames_[hand_];
    const auto f = static_cast<std::uint32_t>(hand_);
    hand_ = (hand_ + 1) % frames_.size();
    if (pg.dirty) continue;
    if (pg.key != NO_KEY && pg.chances > 0) {
      --pg.chances;
      continue;
    }
    if (pg.key != NO_KEY) erase_slot(pg.key);
    return f;
  }
  // Every page written by the step under way: the budget gives way.
  frames_.push_back(page{NO_KEY, {}, false, 0, static_cast<std::uint32_t>(frames_.size())});
  return static_cast<std::uint32_t>(frames_.size() - 1);
}

page_cache::page& page_cache::add(int file, std::int32_t page_no) {
  const std::uint64_t key = key_of(file, page_no);
  const std::uint32_t f = take_frame();
  page& pg = frames_[f];
  pg.key = key;
  pg.bytes.fill(0);
  pg.dirty = false;
  pg.chances = chances_for(key);
  insert_slot(key, f);
  return pg;
}

void page_cache::forget(int file, std::int32_t page_no) {
  const std::uint64_t key = key_of(file, page_no);
  if (page* pg = find(file, page_no)) {
    erase_slot(key);
    pg->key = NO_KEY;
    pg->dirty = false;
  }
}

void page_cache::mark_dirty(page& pg) {
  if (pg.dirty) return;
  pg.dirty = true;
  dirty_.push_back(pg.frame);
}

void page_cache::clean_dirty() {
  for (std::uint32_t f : dirty_) frames_[f].dirty = false;
  dirty_.clear();
}

void page_cache::clear() {
  frames_.clear();
  slots_.assign(64, 0);
  used_slots_ = 0;
  hand_ = 0;
  dirty_.clear();
}
