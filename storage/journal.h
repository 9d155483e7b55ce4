#pragma once
// The journal's format: the writes of one change, each with a checksum,
// closed by a commit mark.  encode_journal builds the image a change
// writes before it touches the files; decode_journal classifies an image
// found at start-up.  The protocol that uses it is in storage/file_set.cpp.
#include <cstdint>
#include <span>
#include <vector>

#include "storage/bytes.h"

inline constexpr const char* JOURNAL_NAME = "videoshop.journal";

struct journal_entry {
  int file;          // the file's number in the file set
  std::int32_t pos;  // byte offset in that file
  std::vector<u8> bytes;
};

std::vector<u8> encode_journal(std::span<const journal_entry> entries, std::uint32_t salt);

enum class journal_state {
  empty,      // nothing to do (no bytes, or a cleared header)
  torn,       // no commit mark: the change never reached the files
  committed,  // whole and checked: its writes are to be applied again
  damaged,    // a commit mark, but a checksum fails: the files may hold part of the change
};

struct decoded_journal {
  journal_state state = journal_state::empty;
  std::vector<journal_entry> entries;
};

// files: how many files the set has; an entry naming another is damage.
decoded_journal decode_journal(std::span<const u8> image, int files);

std::uint32_t crc32(std::span<const u8> bytes, std::uint32_t crc = 0);
