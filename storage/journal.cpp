// The write-ahead log's encoding and its one reader (layout in
// storage/log_format.h, protocol in storage/file_set.cpp).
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
#include "storage/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::uint32_t get_u32(const u8* p) { return static_cast<std::uint32_t>(get_i32(p)); }
void put_u32(u8* p, std::uint32_t v) { put_i32(p, static_cast<std::int32_t>(v)); }
std::uint64_t get_u64(const u8* p) { return get_u32(p) | (static_cast<std::uint64_t>(get_u32(p + 4)) << 32); }
void put_u64(u8* p, std::uint64_t v) {
  put_u32(p, static_cast<std::uint32_t>(v));
  put_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

template <std::size_t N>
bool has(const u8* p, const std::array<u8, N>& magic) {
  return std::memcmp(p, magic.data(), N) == 0;
}

// A commit mark of this log (salt) with a sequence number after seq,
// anywhere in bytes.
bool later_mark(std::span<const u8> bytes, std::uint32_t salt, std::uint32_t seq) {
  const u8* p = bytes.data();
  const u8* end = p + bytes.size();
  while (static_cast<std::size_t>(end - p) >= MARK_SIZE) {
    p = static_cast<const u8*>(std::memchr(p, MARK_MAGIC[0], static_cast<std::size_t>(end - p) - MARK_SIZE + 1));
    if (p == nullptr) return false;
    if (has(p, MARK_MAGIC) && get_u32(p + M_SALT) == salt && get_u32(p + M_SEQ) > seq &&
        get_u32(p + M_MARK_CRC) == crc32(std::span(p, M_MARK_CRC)))
      return true;
    ++p;
  }
  return false;
}

// Any commit mark at all, whatever its log: for a header that cannot be read.
bool any_mark(std::span<const u8> bytes) {
  return std::search(bytes.begin(), bytes.end(), MARK_MAGIC.begin(), MARK_MAGIC.end()) != bytes.end();
}

bool read_all(int fd, storage_io& io, u8* buf, std::size_t n, off_t pos) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = io.pread(fd, buf + done, n - done, pos + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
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

void encode_log_header(std::vector<u8>& out, std::uint32_t salt, const log_base& base) {
  const std::size_t at = out.size();
  out.resize(at + HEADER_SIZE);
  u8* h = out.data() + at;
  std::copy(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), h);
  put_u32(h + H_SALT, salt);
  for (std::size_t f = 0; f < FILES; ++f) {
    put_u32(h + H_SIZES + 4 * f, static_cast<std::uint32_t>(base.sizes[f]));
    put_u64(h + H_INODES + 8 * f, base.inodes[f]);
  }
  std::copy(base.misc.begin(), base.misc.end(), h + H_MISC);
  put_u32(h + H_CRC, crc32(std::span<const u8>(h, H_CRC)));
}

change_encoder::change_encoder(std::vector<u8>& out, std::uint32_t salt, std::uint32_t seq)
    : out_(out), start_(out.size()), salt_(salt), seq_(seq) {
  out_.resize(start_ + CHANGE_HEAD);
  u8* c = out_.data() + start_;
  std::copy(CHANGE_MAGIC.begin(), CHANGE_MAGIC.end(), c);
  put_u32(c + C_SALT, salt);
  put_u32(c + C_SEQ, seq);
}

u8* change_encoder::add_entry(int file, std::int32_t pos, std::size_t n) {
  const std::size_t at = out_.size();
  out_.resize(at + ENTRY_HEAD + n);
  u8* e = out_.data() + at;
  e[E_FILE] = static_cast<u8>(file);
  e[1] = e[2] = e[3] = 0;
  put_i32(e + E_POS, pos);
  put_u32(e + E_LENGTH, static_cast<std::uint32_t>(n));
  return e + ENTRY_HEAD;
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

std::vector<u8> encode_log(std::uint32_t salt, const log_base& base,
                           std::span<const std::vector<journal_entry>> changes) {
  std::vector<u8> out;
  encode_log_header(out, salt, base);
  std::uint32_t seq = 0;
  for (const std::vector<journal_entry>& change : changes) {
    change_encoder c(out, salt, ++seq);
    for (const journal_entry& e : change)
      for (std::size_t from = 0; from < e.bytes.size(); from += MAX_ENTRY) {
        const std::size_t n = std::min<std::size_t>(MAX_ENTRY, e.bytes.size() - from);
        u8* to = c.add_entry(e.file, e.pos + static_cast<std::int32_t>(from), n);
        std::copy_n(e.bytes.begin() + static_cast<std::ptrdiff_t>(from), n, to);
      }
    c.finish();
  }
  return out;
}

decoded_log decode_log(std::span<const u8> image, int files) {
  decoded_log d;
  if (image.empty()) return d;
  if (image.size() > MAX_LOG) {
    d.state = log_state::too_large;
    return d;
  }
  const std::size_t lead = std::min<std::size_t>(8, image.size());
  // Zeros where a header belongs: a log whose first write never reached
  // the disk, or an old journal cleared after its change was made.
  if (std::all_of(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(lead), [](u8 b) { return b == 0; })) {
    d.torn_tail = true;
    return d;
  }
  if (image.size() >= 8 && has(image.data(), OLD_MAGIC)) {
    d.state = log_state::old_format;
    return d;
  }
  if (image.size() < 8 ? !std::equal(image.begin(), image.end(), HEADER_MAGIC.begin()) : !has(image.data(), HEADER_MAGIC)) {
    d.state = log_state::damaged;  // not a log of ours at all
    return d;
  }
  d.torn_tail = true;
  if (image.size() < HEADER_SIZE) return d;  // a header whose write never finished
  const u8* h = image.data();
  if (get_u32(h + H_CRC) != crc32(image.first(H_CRC))) {
    // A header is one write within a sector: once written it is whole.
    // Spoilt beside commit marks, it may stand for finished changes.
    if (any_mark(image.subspan(HEADER_SIZE))) d.state = log_state::damaged;
    return d;
  }
  d.salt = get_u32(h + H_SALT);
  for (std::size_t f = 0; f < FILES; ++f) {
    d.base.sizes[f] = get_u32(h + H_SIZES + 4 * f);
    d.base.inodes[f] = get_u64(h + H_INODES + 8 * f);
  }
  std::copy_n(h + H_MISC, MISC_BYTES, d.base.misc.begin());

  std::size_t at = HEADER_SIZE;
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
      const auto fail = [&] {
        d.state = log_state::damaged;
        d.entries.clear();
        return d;
      };
      if (body_end - e_at < ENTRY_HEAD + 1) return fail();
      const std::uint32_t n = get_u32(e + E_LENGTH);
      if (n == 0 || n > MAX_ENTRY || body_end - e_at - ENTRY_HEAD < n) return fail();
      if (e[E_FILE] >= files || e[1] != 0 || e[2] != 0 || e[3] != 0) return fail();
      const std::int32_t pos = get_i32(e + E_POS);
      if (pos < 0 || static_cast<std::uint32_t>(pos) > 0x7FFFFFFFu - n) return fail();
      d.entries.push_back({e[E_FILE], pos, std::vector<u8>(e + ENTRY_HEAD, e + ENTRY_HEAD + n)});
      e_at += ENTRY_HEAD + n;
    }
    ++d.changes;
    at += length;
  }
  d.end = at;
  d.torn_tail = at < image.size();
  if (d.torn_tail && later_mark(image.subspan(at), d.salt, seq)) {
    d.state = log_state::damaged;
    d.entries.clear();
    return d;
  }
  d.state = d.changes > 0 ? log_state::committed : log_state::none;
  return d;
}

bool log_belongs(const decoded_log& log, const log_base& now) {
  constexpr std::size_t MISC = FILES - 1;
  std::array<std::int64_t, FILES> longest = log.base.sizes;
  // misc.dat as the log started and after each change that wrote it.
  std::vector<std::array<u8, MISC_BYTES>> versions = {log.base.misc};
  for (const journal_entry& e : log.entries) {
    const auto f = static_cast<std::size_t>(e.file);
    longest[f] = std::max<std::int64_t>(longest[f], e.pos + static_cast<std::int64_t>(e.bytes.size()));
    if (f != MISC || static_cast<std::size_t>(e.pos) >= MISC_BYTES) continue;
    std::array<u8, MISC_BYTES> v = versions.back();
    const std::size_t n = std::min(e.bytes.size(), MISC_BYTES - static_cast<std::size_t>(e.pos));
    std::copy_n(e.bytes.begin(), n, v.begin() + e.pos);
    versions.push_back(v);
  }
  for (std::size_t f = 0; f < FILES; ++f) {
    if (now.inodes[f] != log.base.inodes[f]) return false;
    if (now.sizes[f] < log.base.sizes[f] || now.sizes[f] > longest[f]) return false;
  }
  // Field by field: a power loss may keep one change's write of misc.dat
  // and lose an earlier one's, but each field is one of its versions.
  for (std::size_t field = 0; field < MISC_BYTES; field += 4) {
    const bool known = std::any_of(versions.begin(), versions.end(), [&](const std::array<u8, MISC_BYTES>& v) {
      return std::equal(v.begin() + static_cast<std::ptrdiff_t>(field),
                        v.begin() + static_cast<std::ptrdiff_t>(field + 4),
                        now.misc.begin() + static_cast<std::ptrdiff_t>(field));
    });
    if (!known) return false;
  }
  return true;
}

bool base_of_files(std::span<const int> fds, storage_io& io, log_base& out) {
  out = log_base{};
  for (std::size_t f = 0; f < FILES && f < fds.size(); ++f) {
    struct stat st {};
    if (fstat(fds[f], &st) != 0) return false;
    const off_t size = io.size(fds[f]);
    if (size < 0) return false;
    out.sizes[f] = size;
    out.inodes[f] = static_cast<std::uint64_t>(st.st_ino);
  }
  const auto misc = static_cast<std::size_t>(std::min<std::int64_t>(out.sizes[FILES - 1], MISC_BYTES));
  return read_all(fds[FILES - 1], io, out.misc.data(), misc, 0);
}

decoded_log read_log(int jfd, std::span<const int> fds, storage_io& io) {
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
  std::vector<u8> image(static_cast<std::size_t>(len));
  if (!read_all(jfd, io, image.data(), image.size(), 0)) {
    d.state = log_state::unreadable;
    return d;
  }
  d = decode_log(image, static_cast<int>(fds.size()));
  if (d.state != log_state::committed) return d;
  log_base now;
  if (!base_of_files(fds, io, now)) {
    d.state = log_state::unreadable;
  } else if (!log_belongs(d, now)) {
    d.state = log_state::foreign;
  }
  return d;
}

bool apply_log(const decoded_log& log, std::span<const int> fds, storage_io& io, bool sync) {
  std::array<bool, FILES> touched{};
  for (const journal_entry& e : log.entries) {
    const int fd = fds[static_cast<std::size_t>(e.file)];
    touched[static_cast<std::size_t>(e.file)] = true;
    std::size_t done = 0;
    while (done < e.bytes.size()) {
      const ssize_t got = io.pwrite(fd, e.bytes.data() + done, e.bytes.size() - done, e.pos + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
  }
  if (sync)
    for (std::size_t f = 0; f < FILES; ++f)
      if (touched[f] && io.fdatasync(fds[f]) != 0) return false;
  return true;
}
