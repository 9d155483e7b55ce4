#pragma once
// Helpers for index tests: padded keys and video records carrying them.
#include <array>
#include <string>

#include "screens/shop_files.h"
#include "storage/btree.h"
#include "tests/support/temp_dir.h"

inline std::array<u8, 20> make_key(const std::string& text) {
  std::array<u8, 20> k{};
  k.fill(' ');
  for (std::size_t i = 0; i < text.size() && i < 20; ++i) k[i] = static_cast<u8>(text[i]);
  return k;
}

inline std::string key_text(const u8* k) {
  std::string s(reinterpret_cast<const char*>(k), 20);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// A 60-byte video record with the key at offset 8, placed on video.dat's
// chain; returns its position.
inline recpos store_video_record(const std::array<u8, 20>& key) {
  std::array<u8, 60> r{};
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  std::copy(key.begin(), key.end(), r.begin() + 8);
  recpos p = NIL;
  append_record(video_file().data, p, r);
  return p;
}

// Where the next video record will go, chosen as the program chooses it
// (the head of the free list, or the end of the file); nothing is written.
inline recpos next_video_position() {
  file_header h = read_header(video_file().data);
  return choose_record_position(video_file().data, h);
}

inline std::array<u8, NODESIZE> read_index_node(recpos p) {
  std::array<u8, NODESIZE> b{};
  read_at(shop_files(), VIDEO_IDX, p, b.data(), NODESIZE);
  return b;
}
