// The write-ahead log's encoding and its one reader (layout in
// storage/log_format.h, protocol in storage/log_writer.cpp).
//
// How a log is read, change after change from the header on:
//   - a change whose head, length, commit mark or checksum is not right
//     ends the log's finished changes there;
//   - what follows is a torn tail (a change cut short while it was being
//     written, or bytes of an earlier log, whose salt differs), unless a
//     whole commit mark of this log with a later sequence number lies
//     after it: then finished changes follow damaged bytes and cannot be
//     made, and the log is damaged;
//   - a change that is whole (its checksum holds) but names a file the set
//     does not have, or a place no file reaches, was written so by no
//     build of ours: damaged.
// A last change whose commit mark is there but whose middle is not (a
// power loss keeps some sectors of a write and not others) reads as torn:
// none of its writes were made to the files, which are written only once
// the change is durable in the log.
//
// A header that does not read as one (zeros, or its checksum wrong) is the
// first write of a log cut short only if nothing after it shows that a
// change was finished: its first change shares the header's sector, so a
// header lost that way takes the change's head with it, and no second
// change is written before the first is durable.  A first change that
// reads whole behind such a header, or a commit mark of a later change,
// means a header was spoilt after the fact: damaged, not empty.
#include "storage/journal.h"

#include "storage/log_overlay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using namespace log_format;

// CRC-32 (the polynomial of zlib and Ethernet) eight bytes at a time:
// table k gives the CRC of a byte followed by k zero bytes.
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

#if defined(__x86_64__)
// CRC-32 of whole 16-byte blocks by carry-less multiplication (folding,
// after Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ"): about 12 times the tables' speed, which matters to a
// change's encoding, whose checksums cover every byte it writes twice
// (its pages as they stood, then the change).  The constants are powers
// of x modulo the polynomial, bit-reflected: x^(4*128+32) and x^(4*128-32)
// to fold four blocks ahead, x^(128+32) and x^(128-32) to fold one, x^64
// to go from 64 bits to 32, then Barrett's reduction (mu, P).
__attribute__((target("pclmul,sse2"))) inline __m128i fold_into(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// crc: the running value (not inverted); n at least 64, a multiple of 16.
__attribute__((target("pclmul,sse2"))) std::uint32_t crc32_folded(const u8* p, std::size_t n, std::uint32_t crc) {
  const auto load = [](const u8* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  __m128i k = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    x1 = fold_into(x1, k, load(p));
    x2 = fold_into(x2, k, load(p + 16));
    x3 = fold_into(x3, k, load(p + 32));
    x4 = fold_into(x4, k, load(p + 48));
  }
  k = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  x1 = fold_into(fold_into(fold_into(x1, k, x2), k, x3), k, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold_into(x1, k, load(p));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x10), _mm_srli_si128(x1, 8));
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), _mm_set_epi64x(0, 0x163cd6124), 0x00),
                     _mm_srli_si128(x1, 4));
  k = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x1, t), 4)));
}

// Asked during this file's static initialisation, which may come before
// the runtime's own look at the processor: it is made to look first.
const bool HAS_PCLMUL = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul"));
#endif

template <std::size_t N>
bool has(const u8* p, const std::array<u8, N>& magic) {
  return std::memcmp(p, magic.data(), N) == 0;
}

// A change of any log whose head lies at c and whose checksums hold.
bool whole_change_at(std::span<const u8> bytes) {
  if (bytes.size() < CHANGE_HEAD + MARK_SIZE || !has(bytes.data(), CHANGE_MAGIC)) return false;
  const u8* c = bytes.data();
  const std::uint32_t length = get_u32(c + C_LENGTH);
  if (length < CHANGE_HEAD + MARK_SIZE || length > bytes.size()) return false;
  const u8* m = c + length - MARK_SIZE;
  return has(m, MARK_MAGIC) && get_u32(m + M_SALT) == get_u32(c + C_SALT) &&
         get_u32(m + M_MARK_CRC) == crc32(std::span(m, M_MARK_CRC)) &&
         get_u32(m + M_CHANGE_CRC) == crc32(std::span(c, length - MARK_SIZE + M_CHANGE_CRC));
}

// Self-checking commit marks of this log (salt) in bytes: how many have a
// sequence number of seq or later (changes finished once, whatever became
// of their bytes since), and whether one is after seq (a finished change
// behind the damage at seq).
struct marks_found {
  int from_seq = 0;
  bool after_seq = false;
};
marks_found later_marks(std::span<const u8> bytes, std::uint32_t salt, std::uint32_t seq) {
  marks_found found;
  const u8* p = bytes.data();
  const u8* end = p + bytes.size();
  while (static_cast<std::size_t>(end - p) >= MARK_SIZE) {
    p = static_cast<const u8*>(std::memchr(p, MARK_MAGIC[0], static_cast<std::size_t>(end - p) - MARK_SIZE + 1));
    if (p == nullptr) break;
    if (has(p, MARK_MAGIC) && get_u32(p + M_SALT) == salt && get_u32(p + M_SEQ) >= seq &&
        get_u32(p + M_MARK_CRC) == crc32(std::span(p, M_MARK_CRC))) {
      ++found.from_seq;
      found.after_seq = found.after_seq || get_u32(p + M_SEQ) > seq;
    }
    ++p;
  }
  return found;
}

// How many self-checking commit marks carry the salt of the first one:
// behind a header that cannot be read, the finished changes of its log
// (the first mark after the header is this log's; bytes of an earlier
// log further on carry another salt), so that repair can say how many it
// keeps.
int marks_of_first_salt(std::span<const u8> bytes) {
  int found = 0;
  std::uint32_t salt = 0;
  const u8* p = bytes.data();
  const u8* end = p + bytes.size();
  while (static_cast<std::size_t>(end - p) >= MARK_SIZE) {
    p = static_cast<const u8*>(std::memchr(p, MARK_MAGIC[0], static_cast<std::size_t>(end - p) - MARK_SIZE + 1));
    if (p == nullptr) break;
    if (has(p, MARK_MAGIC) && get_u32(p + M_MARK_CRC) == crc32(std::span(p, M_MARK_CRC))) {
      if (found == 0) salt = get_u32(p + M_SALT);
      if (get_u32(p + M_SALT) == salt) ++found;
    }
    ++p;
  }
  return found;
}

// Whether bytes after a header that does not read as one show a finished
// change: the first change whole where it starts, or any self-checking
// commit mark of a second or later change.
bool shows_finished_change(std::span<const u8> rest) {
  if (whole_change_at(rest)) return true;
  const u8* p = rest.data();
  const u8* end = p + rest.size();
  while (static_cast<std::size_t>(end - p) >= MARK_SIZE) {
    p = static_cast<const u8*>(std::memchr(p, MARK_MAGIC[0], static_cast<std::size_t>(end - p) - MARK_SIZE + 1));
    if (p == nullptr) return false;
    if (has(p, MARK_MAGIC) && get_u32(p + M_SEQ) >= 2 && get_u32(p + M_MARK_CRC) == crc32(std::span(p, M_MARK_CRC)))
      return true;
    ++p;
  }
  return false;
}

}  // namespace

std::uint32_t crc32(std::span<const u8> bytes, std::uint32_t crc) {
  const auto& t = CRC_TABLES;
  crc = ~crc;
  const u8* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(__x86_64__)
  if (HAS_PCLMUL && n >= 64) {
    const std::size_t blocks = n & ~std::size_t{15};
    crc = crc32_folded(p, blocks, crc);
    p += blocks;
    n -= blocks;
  }
#endif
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; ++p, --n) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void encode_log_header(std::vector<u8>& out, std::uint32_t salt, const log_base& base) {
  const std::size_t at = out.size();
  out.resize(at + LOG_HEADER_SIZE);
  u8* h = out.data() + at;
  std::copy(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), h);
  put_u32(h + H_SALT, salt);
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
  put_u32(mark.data() + K_CRC, crc32(std::span<const u8>(mark.data(), K_CRC)));
  return mark;
}

// Fills a decoded log's entries, which only decoding makes.
class log_decoder {
 public:
  static bool changes(std::span<const u8> image, std::size_t at, int files, decoded_log& d);
  static decoded_log log(std::shared_ptr<const std::vector<u8>> image, int files);
};

// The changes after a log's header, from at; d.salt set.  false: a whole
// change holds an entry no build of ours writes (d is then damaged).
bool log_decoder::changes(std::span<const u8> image, std::size_t at, int files, decoded_log& d) {
  const bool paged = d.version >= 3;
  std::uint32_t seq = 1;
  for (;; ++seq) {
    const std::size_t left = image.size() - at;
    if (left < CHANGE_HEAD + MARK_SIZE) break;
    const u8* c = image.data() + at;
    const std::uint32_t length = get_u32(c + C_LENGTH);
    if (!has(c, CHANGE_MAGIC) || get_u32(c + C_SALT) != d.salt || get_u32(c + C_SEQ) != seq ||
        length < CHANGE_HEAD + MARK_SIZE || length > left)
      break;
    const u8* m = c + length - MARK_SIZE;
    if (!has(m, MARK_MAGIC) || get_u32(m + M_SALT) != d.salt || get_u32(m + M_SEQ) != seq ||
        get_u32(m + M_MARK_CRC) != crc32(std::span(m, M_MARK_CRC)) ||
        get_u32(m + M_CHANGE_CRC) != crc32(std::span(c, length - MARK_SIZE + M_CHANGE_CRC)))
      break;
    // Whole and checked: every entry must make sense.
    std::size_t e_at = CHANGE_HEAD;
    const std::size_t body_end = length - MARK_SIZE;
    while (e_at < body_end) {
      const u8* e = c + e_at;
      if (body_end - e_at < ENTRY_HEAD + 1) return false;
      const std::uint32_t n = get_u32(e + E_LENGTH);
      const std::size_t pages = paged ? (n + LOG_PAGE - 1) / LOG_PAGE : 0;
      const bool with_prior = paged && e[E_FLAGS] == E_HAS_BEFORE;
      const std::size_t prior = with_prior ? n : 0;
      if (n == 0 || n > MAX_ENTRY || body_end - e_at - ENTRY_HEAD < 4 * pages + prior + n) return false;
      if (e[E_FILE] >= files || (e[E_FLAGS] != 0 && !with_prior) || e[2] != 0 || e[3] != 0) return false;
      const std::int32_t pos = get_i32(e + E_POS);
      if (pos < 0 || static_cast<std::uint32_t>(pos) > 0x7FFFFFFFu - n) return false;
      if (paged && pos % static_cast<std::int32_t>(LOG_PAGE) != 0) return false;
      d.entries.at_.push_back(static_cast<std::uint32_t>(at + e_at));
      e_at += ENTRY_HEAD + 4 * pages + prior + n;
    }
    ++d.changes;
    d.last_change = at;
    at += length;
  }
  d.end = at;
  if (d.changes > 0 && image.size() - at >= COPIED_SIZE) {
    const u8* k = image.data() + at;
    d.copied = has(k, COPIED_MAGIC) && get_u32(k + K_SALT) == d.salt && get_u32(k + K_SEQ) == seq - 1 &&
               get_u32(k + K_CRC) == crc32(std::span(k, K_CRC));
  }
  d.torn_tail = at + (d.copied ? COPIED_SIZE : 0) < image.size();
  d.torn_change = image.size() - at >= CHANGE_HEAD && has(image.data() + at, CHANGE_MAGIC) &&
                  get_u32(image.data() + at + C_SALT) == d.salt && get_u32(image.data() + at + C_SEQ) == seq;
  if (d.torn_tail) {
    const marks_found marks = later_marks(image.subspan(at), d.salt, seq);
    if (marks.after_seq) d.marks_past_damage = marks.from_seq;
  }
  return true;
}

log_entry log_entries::operator[](std::size_t i) const {
  const u8* e = image_->data() + at_[i];
  const std::uint32_t n = get_u32(e + E_LENGTH);
  const std::size_t crcs = paged_ ? 4 * ((n + LOG_PAGE - 1) / LOG_PAGE) : 0;
  const std::size_t prior = paged_ && e[E_FLAGS] == E_HAS_BEFORE ? n : 0;
  const u8* after_crcs = e + ENTRY_HEAD + crcs;
  return {e[E_FILE], get_i32(e + E_POS), std::span(after_crcs + prior, n), std::span(e + ENTRY_HEAD, crcs),
          std::span(after_crcs, prior)};
}

decoded_log decode_log(std::span<const u8> image, int files) {
  if (image.size() > MAX_LOG) {
    decoded_log d;
    d.state = log_state::too_large;
    return d;
  }
  return log_decoder::log(std::make_shared<const std::vector<u8>>(image.begin(), image.end()), files);
}

decoded_log log_decoder::log(std::shared_ptr<const std::vector<u8>> owned, int files) {
  decoded_log d;
  const std::span<const u8> image = *owned;
  d.entries.image_ = std::move(owned);
  if (image.empty()) return d;
  if (image.size() > MAX_LOG) {
    d.state = log_state::too_large;
    return d;
  }
  d.torn_tail = true;
  // A header that does not read as one: a first write cut short, unless a
  // finished change shows behind it (see the top of this file).
  const auto unreadable_header = [&](std::size_t header_size) {
    if (image.size() > header_size && shows_finished_change(image.subspan(header_size))) {
      d.state = log_state::damaged;
      d.marks_past_damage = marks_of_first_salt(image.subspan(header_size));
    }
    return d;
  };
  const std::size_t lead = std::min<std::size_t>(8, image.size());
  if (std::all_of(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(lead), [](u8 b) { return b == 0; }))
    return unreadable_header(LOG_HEADER_SIZE);
  if (image.size() >= 8 && has(image.data(), OLD_MAGIC)) {
    d.state = log_state::old_format;
    return d;
  }
  const bool v2 = image.size() >= 8 && has(image.data(), V2_MAGIC);
  if (!v2 && (image.size() < 8 ? !std::equal(image.begin(), image.end(), HEADER_MAGIC.begin())
                               : !has(image.data(), HEADER_MAGIC))) {
    d.state = log_state::damaged;  // not a log of ours at all
    return d;
  }
  d.version = v2 ? 2 : 3;
  d.entries.paged_ = !v2;
  const std::size_t header_size = v2 ? V2_HEADER_SIZE : LOG_HEADER_SIZE;
  const std::size_t crc_at = v2 ? V2_H_CRC : H_CRC;
  if (image.size() < header_size) return d;  // a header whose write never finished
  const u8* h = image.data();
  if (get_u32(h + crc_at) != crc32(image.first(crc_at))) return unreadable_header(header_size);
  d.salt = get_u32(h + H_SALT);
  for (std::size_t f = 0; f < FILES; ++f) d.base.sizes[f] = get_u32(h + H_SIZES + 4 * f);
  if (!v2) d.base.misc_crc = get_u32(h + H_MISC_CRC);
  const bool sound = changes(image, header_size, files, d);
  if (!sound || d.marks_past_damage > 0) {
    d.state = log_state::damaged;
    d.entries.clear();
    return d;
  }
  d.state = d.changes == 0 ? log_state::none : v2 ? log_state::old_format : log_state::committed;
  return d;
}

decoded_log read_log(int jfd, std::span<const int> fds, file_reader& io) {
  decoded_log d;
  const off_t len = io.size(jfd);
  if (len < 0) {
    d.state = log_state::unreadable;
    return d;
  }
  if (static_cast<std::uint64_t>(len) > MAX_LOG) {
    d.state = log_state::too_large;
    return d;
  }
  auto image = std::make_shared<std::vector<u8>>(static_cast<std::size_t>(len));
  if (!read_full(jfd, image->data(), image->size(), 0, io)) {
    d.state = log_state::unreadable;
    return d;
  }
  d = log_decoder::log(std::move(image), static_cast<int>(fds.size()));
  if (d.state != log_state::committed && d.state != log_state::old_format) return d;
  if (!fit_log(d, fds, io)) {
    d.state = log_state::unreadable;
  } else if (d.state == log_state::committed && d.fit != log_fit::exact) {
    d.state = log_state::foreign;
  }
  return d;
}
