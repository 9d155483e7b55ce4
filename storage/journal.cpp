// videoshop.journal: the writes of the change under way.
//
// Header, 20 bytes:
//   OFFSET SIZE DESCRIPTION
//   0      8    magic "VSJRNL01"
//   8      4    salt: a number that differs from one change to the next
//   12     4    length of the whole journal in bytes, commit mark included
//   16     4    CRC-32 of bytes 0-15
// Then one entry per write, in the order the writes are made:
//   0      1    file number (0 transaction.dat, 1 customer.dat, 2 customer.idx,
//               3 video.dat, 4 video.idx, 5 misc.dat)
//   1      3    zero
//   4      4    byte offset in that file
//   8      4    length n, 1 .. MAX_ENTRY
//   12     n    the bytes written there
//   12+n   4    CRC-32 of the salt (4 bytes) and bytes 0 .. 11+n of the entry
// Then the commit mark, 20 bytes, ending at the length the header gives:
//   0      8    magic "VSCOMMIT"
//   8      4    number of entries
//   12     4    salt, as in the header
//   16     4    CRC-32 of every byte of the journal before this field
// All integers little-endian.  A journal whose first 8 bytes are zeros
// holds no change: that is how a finished change is cleared.  Bytes past
// the length are ignored: they are
// what is left of an earlier, longer journal whose clearing a power loss
// undid.  A journal without a whole header, or shorter than its length, or
// without a commit mark where its length says, was cut short while it was
// being written; one with a commit mark whose checksums fail was damaged
// after it was complete.
#include "storage/journal.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::array<u8, 8> HEADER_MAGIC = {'V', 'S', 'J', 'R', 'N', 'L', '0', '1'};
constexpr std::array<u8, 8> COMMIT_MAGIC = {'V', 'S', 'C', 'O', 'M', 'M', 'I', 'T'};
constexpr std::size_t HEADER_LEN = 20;
constexpr std::size_t ENTRY_HEAD = 12;
constexpr std::size_t COMMIT_LEN = 20;
constexpr std::uint32_t MAX_ENTRY = 1u << 20;
static_assert(HEADER_MAGIC.size() + 12 == HEADER_LEN);
static_assert(COMMIT_MAGIC.size() + 12 == COMMIT_LEN);

// CRC-32 (the polynomial of zlib and Ethernet) eight bytes at a time:
// table k gives the CRC of a byte followed by k zero bytes.  A step's
// journal is checksummed twice over (per entry and whole), so a byte at a
// time would cost more than the step's writes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  return t;
}
constexpr auto CRC_TABLES = make_crc_tables();

void put_u32(std::vector<u8>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  put_i32(out.data() + at, static_cast<std::int32_t>(v));
}
std::uint32_t get_u32(const u8* p) { return static_cast<std::uint32_t>(get_i32(p)); }

std::uint32_t entry_crc(std::uint32_t salt, std::span<const u8> entry) {
  u8 s[4];
  put_i32(s, static_cast<std::int32_t>(salt));
  return crc32(entry, crc32(s));
}

}  // namespace

std::uint32_t crc32(std::span<const u8> bytes, std::uint32_t crc) {
  const auto& t = CRC_TABLES;
  crc = ~crc;
  const u8* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; ++p, --n) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::vector<u8> encode_journal(std::span<const journal_entry> entries, std::uint32_t salt) {
  // A write longer than an entry may be (which the reader would call
  // damage) goes in as several entries, one after another; an empty one
  // (which it would call damage too) not at all.
  std::size_t total = HEADER_LEN + COMMIT_LEN;
  std::size_t count = 0;
  for (const journal_entry& e : entries) {
    const std::size_t pieces = (e.bytes.size() + MAX_ENTRY - 1) / MAX_ENTRY;
    total += pieces * (ENTRY_HEAD + 4) + e.bytes.size();
    count += pieces;
  }
  std::vector<u8> out(HEADER_MAGIC.begin(), HEADER_MAGIC.end());
  out.reserve(total);
  put_u32(out, salt);
  put_u32(out, static_cast<std::uint32_t>(total));
  put_u32(out, crc32(std::span(out.data(), 16)));
  for (const journal_entry& e : entries)
    for (std::size_t from = 0; from < e.bytes.size(); from += MAX_ENTRY) {
      const std::size_t n = std::min<std::size_t>(MAX_ENTRY, e.bytes.size() - from);
      const std::size_t at = out.size();
      out.push_back(static_cast<u8>(e.file));
      out.insert(out.end(), 3, 0);
      put_u32(out, static_cast<std::uint32_t>(e.pos + static_cast<std::int32_t>(from)));
      put_u32(out, static_cast<std::uint32_t>(n));
      out.insert(out.end(), e.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 e.bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
      put_u32(out, entry_crc(salt, std::span(out.data() + at, out.size() - at)));
    }
  out.insert(out.end(), COMMIT_MAGIC.begin(), COMMIT_MAGIC.end());
  put_u32(out, static_cast<std::uint32_t>(count));
  put_u32(out, salt);
  put_u32(out, crc32(out));
  return out;
}

decoded_journal decode_journal(std::span<const u8> image, int files) {
  decoded_journal d;
  if (image.empty()) return d;
  // A header of zeros is a journal cleared after its change was made.
  if (std::all_of(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, image.size())),
                  [](u8 b) { return b == 0; }))
    return d;
  d.state = journal_state::torn;
  const bool header_ok = image.size() >= HEADER_LEN &&
                         std::memcmp(image.data(), HEADER_MAGIC.data(), HEADER_MAGIC.size()) == 0 &&
                         get_u32(image.data() + 16) == crc32(image.first(16));
  if (!header_ok) {
    // A header never written is a journal cut short; a header spoilt in a
    // journal that was finished (its commit mark is there) is damage.
    const auto it = std::search(image.begin(), image.end(), COMMIT_MAGIC.begin(), COMMIT_MAGIC.end());
    if (it != image.end()) d.state = journal_state::damaged;
    return d;
  }
  const std::uint32_t length = get_u32(image.data() + 12);
  if (length < HEADER_LEN + COMMIT_LEN || length > image.size()) return d;
  image = image.first(length);
  const u8* commit = image.data() + image.size() - COMMIT_LEN;
  if (std::memcmp(commit, COMMIT_MAGIC.data(), COMMIT_MAGIC.size()) != 0) return d;

  // From here on the journal was written to its end: any fault is damage.
  d.state = journal_state::damaged;
  const std::size_t body = image.size() - COMMIT_LEN;
  if (get_u32(commit + 16) != crc32(image.first(image.size() - 4))) return d;
  const std::uint32_t salt = get_u32(image.data() + 8);
  if (get_u32(commit + 12) != salt) return d;
  const std::uint32_t count = get_u32(commit + 8);

  std::size_t at = HEADER_LEN;
  std::vector<journal_entry> entries;
  while (at < body) {
    if (body - at < ENTRY_HEAD + 4) return d;
    const u8* e = image.data() + at;
    const std::uint32_t n = get_u32(e + 8);
    if (n == 0 || n > MAX_ENTRY || body - at - ENTRY_HEAD - 4 < n) return d;
    if (e[0] >= files || e[1] != 0 || e[2] != 0 || e[3] != 0) return d;
    const std::int32_t pos = get_i32(e + 4);
    if (pos < 0 || static_cast<std::uint32_t>(pos) > 0x7FFFFFFFu - n) return d;
    const std::size_t len = ENTRY_HEAD + n;
    if (get_u32(e + len) != entry_crc(salt, std::span(e, len))) return d;
    entries.push_back({e[0], pos, std::vector<u8>(e + ENTRY_HEAD, e + len)});
    at += len + 4;
  }
  if (entries.size() != count) return d;
  d.state = journal_state::committed;
  d.entries = std::move(entries);
  return d;
}
