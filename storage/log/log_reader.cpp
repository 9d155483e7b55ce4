// The write-ahead log's encoding and its one reader (layout in
// storage/log/log_format.h, protocol in storage/log/log_writer.cpp).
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
#include "storage/log/log_reader.h"

#include <algorithm>
#include <cstring>

#include "storage/disk/crc32.h"
#include "storage/log/log_fit.h"

namespace {

using namespace log_format;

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

// Calls found(p) for each self-checking commit mark in bytes (its own
// checksum holds), in order, until found returns false: the one scan
// behind the three questions below.
template <typename Found>
void each_mark(std::span<const u8> bytes, Found found) {
  const u8* p = bytes.data();
  const u8* end = p + bytes.size();
  while (static_cast<std::size_t>(end - p) >= MARK_SIZE) {
    p = static_cast<const u8*>(std::memchr(p, MARK_MAGIC[0], static_cast<std::size_t>(end - p) - MARK_SIZE + 1));
    if (p == nullptr) return;
    if (has(p, MARK_MAGIC) && get_u32(p + M_MARK_CRC) == crc32(std::span(p, M_MARK_CRC)) && !found(p)) return;
    ++p;
  }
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
  each_mark(bytes, [&](const u8* m) {
    if (get_u32(m + M_SALT) == salt && get_u32(m + M_SEQ) >= seq) {
      ++found.from_seq;
      found.after_seq = found.after_seq || get_u32(m + M_SEQ) > seq;
    }
    return true;
  });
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
  each_mark(bytes, [&](const u8* m) {
    if (found == 0) salt = get_u32(m + M_SALT);
    if (get_u32(m + M_SALT) == salt) ++found;
    return true;
  });
  return found;
}

// Whether bytes after a header that does not read as one show a finished
// change: the first change whole where it starts, or any self-checking
// commit mark of a second or later change.
bool shows_finished_change(std::span<const u8> rest) {
  if (whole_change_at(rest)) return true;
  bool shown = false;
  each_mark(rest, [&](const u8* m) {
    shown = get_u32(m + M_SEQ) >= 2;
    return !shown;
  });
  return shown;
}

}  // namespace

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

fatal_kind journal_refusal(log_state state) {
  switch (state) {
    case log_state::damaged: return fatal_kind::journal_damaged;
    case log_state::foreign: return fatal_kind::journal_foreign;
    case log_state::too_large: return fatal_kind::journal_too_large;
    case log_state::old_format: return fatal_kind::journal_old_format;
    case log_state::unreadable: return fatal_kind::journal_unreadable;
    default: return fatal_kind::journal_unopenable;
  }
}
