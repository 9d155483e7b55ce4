#pragma once
// Encodes the journal (storage/log/log_format.h): a log's header and its
// changes, as the writer appends them.
#include <array>
#include <cstdint>
#include <vector>

#include "storage/log/decoded_log.h"

// Appends a log's header to out.
void encode_log_header(std::vector<u8>& out, std::uint32_t salt, const log_base& base);

// The CRC-32 of a 512-byte page whose first n bytes are at p and whose
// other bytes are zeros.
std::uint32_t page_crc(const u8* p, std::size_t n);

// Builds one change at the end of out: entries, then finish() for the
// commit mark.  Nothing is allocated once out has grown to its size.
class change_encoder {
 public:
  change_encoder(std::vector<u8>& out, std::uint32_t salt, std::uint32_t seq);
  // Room for an entry of n bytes (1 .. MAX_ENTRY) at a page's start: where
  // its pages' checksums and its bytes go, valid until the next call.
  // With with_prior, room for the bytes as they stood too.
  struct room {
    u8* before;
    u8* prior;  // null without
    u8* bytes;
  };
  room add_entry(int file, std::int32_t pos, std::size_t n, bool with_prior = false);
  // Writes the commit mark; returns the change's length.
  std::size_t finish();
  // The copied mark of change seq of the log with salt (log_format.h).
  static std::array<u8, log_format::COPIED_SIZE> copied_mark(std::uint32_t salt, std::uint32_t seq);

 private:
  std::vector<u8>& out_;
  std::size_t start_;
  std::uint32_t salt_, seq_;
};
