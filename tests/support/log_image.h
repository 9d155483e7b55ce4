#pragma once
// Whole logs as the program writes them, made from plain writes, for the
// tests and the fuzzing targets (the program itself encodes its changes
// through change_encoder as it makes them, storage/log/log_writer.cpp).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/log/change_encoder.h"
#include "storage/log/log_reader.h"

// A write to be encoded.
struct journal_entry {
  int file;          // the file's number in the file set
  std::int32_t pos;  // byte offset in that file
  std::vector<u8> bytes;
};

using log_files = std::array<std::vector<u8>, log_format::FILES>;

// files are the six files before the first change; each change's writes
// (any bytes anywhere) become entries of whole pages with their
// checksums.  A write of a file the set does not have, or at a place no
// file reaches, is encoded as given, as no build writes it: for tests of
// the reader.
std::vector<u8> encode_log(std::uint32_t salt, log_files files, std::span<const std::vector<journal_entry>> changes);

// The journal in the current directory read as a start reads it, beside
// the six files there (read_log), without a file set open on them.
decoded_log read_shop_log();
