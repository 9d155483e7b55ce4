/*
 * Appends the journal's bytes to a growing vector: a log header sealed by its own CRC-32, then
 * changes. A change is a head with salt and sequence, then entries, then a commit mark written by
 * finish. The caller fills each entry's checksum slots, prior bytes and new bytes through the
 * pointers add_entry returns. The mark's change CRC reads every entry, so all of them must be
 * filled before finish.
 */
#include "storage/log/change_encoder.h"

#include <algorithm>

#include "storage/disk/crc32.h"

using namespace log_format;

void encode_log_header(std::vector<u8>& out, std::uint32_t salt, const log_base& base) {
  const std::size_t at = out.size();
  out.resize(at + LOG_HEADER_SIZE);
  u8* h = out.data() + at;
  std::copy(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), h);
  put_u32(h + H_SALT, salt);
  // Sizes go in as 32-bit values, four bytes a file.
  for (std::size_t f = 0; f < FILES; ++f) put_u32(h + H_SIZES + 4 * f, static_cast<std::uint32_t>(base.sizes[f]));
  put_u32(h + H_MISC_CRC, base.misc_crc);
  put_u32(h + H_CRC, crc32(std::span<const u8>(h, H_CRC)));
}

std::uint32_t page_crc(const u8* p, std::size_t n) {
  static constexpr std::array<u8, LOG_PAGE> ZEROS{};
  // A page past a file's old end (every page a step appends) has none of
  // its bytes: its checksum is always this one.
  static const std::uint32_t NONE_HAD = crc32(ZEROS);
  if (n == 0) return NONE_HAD;
  const std::uint32_t crc = crc32(std::span(p, n));
  // A short page is checksummed as if padded with zeros: with n = 100 the CRC runs on over 412
  // zero bytes.
  return n >= LOG_PAGE ? crc : crc32(std::span(ZEROS.data(), LOG_PAGE - n), crc);
}

change_encoder::change_encoder(std::vector<u8>& out, std::uint32_t salt, std::uint32_t seq)
    : out_(out), start_(out.size()), salt_(salt), seq_(seq) {
  out_.resize(start_ + CHANGE_HEAD);
  u8* c = out_.data() + start_;
  std::copy(CHANGE_MAGIC.begin(), CHANGE_MAGIC.end(), c);
  put_u32(c + C_SALT, salt);
  put_u32(c + C_SEQ, seq);
}

change_encoder::room change_encoder::add_entry(int file, std::int32_t pos, std::size_t n, bool with_prior) {
  const std::size_t pages = (n + LOG_PAGE - 1) / LOG_PAGE;
  const std::size_t prior = with_prior ? n : 0;
  const std::size_t at = out_.size();
  // The entry is its head, a 4-byte checksum per page (n = 513 gives two), the prior bytes if
  // asked, then the new bytes. The resize may move out's buffer.
  out_.resize(at + ENTRY_HEAD + 4 * pages + prior + n);
  u8* e = out_.data() + at;
  e[E_FILE] = static_cast<u8>(file);
  e[E_FLAGS] = with_prior ? E_HAS_BEFORE : 0;
  e[2] = e[3] = 0;
  put_i32(e + E_POS, pos);
  put_u32(e + E_LENGTH, static_cast<std::uint32_t>(n));
  u8* crcs = e + ENTRY_HEAD;
  return {crcs, with_prior ? crcs + 4 * pages : nullptr, crcs + 4 * pages + prior};
}

std::size_t change_encoder::finish() {
  const std::size_t at = out_.size();
  out_.resize(at + MARK_SIZE);
  // The length includes the mark, and it is stored before the CRC so that the CRC covers it.
  const std::size_t length = out_.size() - start_;
  u8* c = out_.data() + start_;
  put_u32(c + C_LENGTH, static_cast<std::uint32_t>(length));
  u8* m = out_.data() + at;
  std::copy(MARK_MAGIC.begin(), MARK_MAGIC.end(), m);
  put_u32(m + M_SALT, salt_);
  put_u32(m + M_SEQ, seq_);
  // One pass over the change's bytes.
  put_u32(m + M_CHANGE_CRC, crc32(std::span<const u8>(c, length - MARK_SIZE + M_CHANGE_CRC)));
  put_u32(m + M_MARK_CRC, crc32(std::span<const u8>(m, M_MARK_CRC)));
  return length;
}

std::array<u8, COPIED_SIZE> change_encoder::copied_mark(std::uint32_t salt, std::uint32_t seq) {
  std::array<u8, COPIED_SIZE> mark{};
  std::copy(COPIED_MAGIC.begin(), COPIED_MAGIC.end(), mark.begin());
  put_u32(mark.data() + K_SALT, salt);
  put_u32(mark.data() + K_SEQ, seq);
  // It holds a commit mark's salt and sequence, but stands alone, sealed by a CRC of its bytes
  // before K_CRC.
  put_u32(mark.data() + K_CRC, crc32(std::span<const u8>(mark.data(), K_CRC)));
  return mark;
}
