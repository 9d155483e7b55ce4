/*
 * Reduces a shop's files to a compact sync_state (a CRC per page of each summed file, the removed
 * entries' number and running CRC, and per-table key digests) that is serialised to bytes and read
 * back. A later sync builds a new state with state_of, decodes the stored one, and asks
 * changed_records::between which pages and removed entries differ. The resulting changed_records
 * then tells which records to rebuild: by page range, by listing the records on changed pages, or
 * by the position a new removed entry names.
 */
#include "admin/sync/sync_pages.h"

#include <algorithm>

#include "storage/disk/crc32.h"
#include "storage/log/change_encoder.h"

namespace {

// The kept bytes begin with this, and with the version of the rows'
// making: a build that makes rows otherwise changes it, and its first
// sync walks every row.
constexpr std::uint32_t STATE_MAGIC = 0x56535953;  // "SYSV"
constexpr std::uint32_t ROW_FORMAT = 1;

// Folds one removed entry into a running CRC: its position and stamp as 12 bytes, then its record
// bytes. Chaining lets between() recompute the CRC of the first N entries and compare it with
// removed_crc.
std::uint32_t entry_crc(const removed_entry& e, std::uint32_t crc) {
  u8 head[12];
  put_i32(head, e.pos);
  put_u64(head + 4, static_cast<std::uint64_t>(e.stamp));
  crc = crc32(std::span<const u8>(head, sizeof head), crc);
  return crc32(std::span<const u8>(e.record.data(), e.record.size()), crc);
}

// Integers little-endian, as the shop keeps them (storage/disk/bytes.h).
class writer {
 public:
  void u32(std::uint32_t v) { put(v, put_u32); }
  void u64(std::uint64_t v) { put(v, put_u64); }
  // Each value goes through the given fixed-width encoder into a stack buffer and is appended, so
  // a u32 adds 4 bytes and a u64 adds 8.
  template <class T>
  void put(T v, void (*encode)(u8*, T)) {
    u8 b[sizeof(T)];
    encode(b, v);
    out.append(reinterpret_cast<const char*>(b), sizeof b);
  }
  std::string out;
};

class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}
  bool u32(std::uint32_t& v) { return get(v, get_u32); }
  bool u64(std::uint64_t& v) { return get(v, get_u64); }
  template <class T>
  bool get(T& v, T (*decode)(const u8*)) {
    // at_ never passes the input's size, so this cannot wrap; with 3 bytes left a u32 read fails
    // and leaves at_ where it was.
    if (in_.size() - at_ < sizeof(T)) return false;
    v = decode(reinterpret_cast<const u8*>(in_.data() + at_));
    at_ += sizeof(T);
    return true;
  }
  bool at_end() const { return at_ == in_.size(); }
  std::size_t left() const { return in_.size() - at_; }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

}  // namespace

// Layout: magic, row format, year; per summed file its size, page count and page CRCs; removed
// count and CRC; then count and sum per table. decode reads in exactly this order.
std::string sync_state::encode() const {
  writer w;
  w.u32(STATE_MAGIC);
  w.u32(ROW_FORMAT);
  w.u32(static_cast<std::uint32_t>(year));
  for (const shop_file f : SUMMED_FILES) {
    w.u64(sizes[f]);
    w.u64(pages[f].size());
    for (const std::uint32_t c : pages[f]) w.u32(c);
  }
  w.u64(removed_entries);
  w.u32(removed_crc);
  for (const key_digest& k : keys) {
    w.u64(k.count);
    w.u64(k.sum);
  }
  return std::move(w.out);
}

std::optional<sync_state> sync_state::decode(std::string_view bytes) {
  reader r(bytes);
  sync_state s;
  std::uint32_t magic = 0, format = 0, year = 0;
  if (!r.u32(magic) || magic != STATE_MAGIC || !r.u32(format) || format != ROW_FORMAT || !r.u32(year))
    return std::nullopt;
  s.year = static_cast<int>(year);
  for (const shop_file f : SUMMED_FILES) {
    std::uint64_t n = 0;
    // The count is checked against the bytes left (4 per CRC) before resizing, so a corrupt count
    // cannot demand more memory than the input could fill, and it must match the size: a size of
    // 2.5 pages needs 3 CRCs.
    if (!r.u64(s.sizes[f]) || !r.u64(n) || n > r.left() / 4 || n != (s.sizes[f] + SYNC_PAGE - 1) / SYNC_PAGE)
      return std::nullopt;
    s.pages[f].resize(static_cast<std::size_t>(n));
    // These reads cannot fail: the check above proved at least 4 bytes per CRC remain.
    for (std::uint32_t& c : s.pages[f]) r.u32(c);
  }
  if (!r.u64(s.removed_entries) || !r.u32(s.removed_crc)) return std::nullopt;
  for (key_digest& k : s.keys)
    if (!r.u64(k.count) || !r.u64(k.sum)) return std::nullopt;
  // Trailing bytes mean a different layout, so the state is refused.
  if (!r.at_end()) return std::nullopt;
  return s;
}

sync_state state_of(std::span<const std::span<const u8>> files, const removed_book& removed, int year) {
  sync_state s;
  s.year = year;
  for (const shop_file f : SUMMED_FILES) {
    const std::span<const u8> bytes = files[f];
    s.sizes[f] = bytes.size();
    auto& pages = s.pages[f];
    pages.reserve((bytes.size() + SYNC_PAGE - 1) / SYNC_PAGE);
    // The last page is summed over only the bytes that remain.
    for (std::size_t at = 0; at < bytes.size(); at += SYNC_PAGE)
      pages.push_back(page_crc(bytes.data() + at, std::min(SYNC_PAGE, bytes.size() - at)));
  }
  s.removed_entries = removed.entries.size();
  for (const removed_entry& e : removed.entries) s.removed_crc = entry_crc(e, s.removed_crc);
  return s;
}

std::optional<changed_records> changed_records::between(const sync_state& before, const sync_state& now,
                                                        const removed_book& removed) {
  // Another year: no comparison, the caller walks every row.
  if (before.year != now.year) return std::nullopt;
  changed_records c;
  for (const shop_file f : SUMMED_FILES) {
    // The data files only grow; one that shrank was put back from a copy.
    if (now.sizes[f] < before.sizes[f]) return std::nullopt;
    const auto& was = before.pages[f];
    const auto& is = now.pages[f];
    auto& changed = c.changed_[f];
    // Sized by the current pages, so any page past the old count reads as changed.
    changed.resize(is.size());
    for (std::size_t p = 0; p < is.size(); ++p) changed[p] = p >= was.size() || was[p] != is[p];
    // A last page that was short holds more now even when the bytes added
    // are zero (its sum pads with zeros).
    if (before.sizes[f] % SYNC_PAGE != 0 && now.sizes[f] != before.sizes[f])
      changed[static_cast<std::size_t>(before.sizes[f] / SYNC_PAGE)] = 1;
  }
  // removed.dat is only appended to: when its first entries are the ones
  // read last time, only the lists of the records the new entries name
  // can be named otherwise.
  std::uint32_t crc = 0;
  // Fewer entries than before means the file was replaced, so every record's list is suspect.
  if (removed.entries.size() < before.removed_entries) {
    c.removed_all_ = true;
  } else {
    for (std::size_t i = 0; i < before.removed_entries; ++i) crc = entry_crc(removed.entries[i], crc);
    c.removed_all_ = crc != before.removed_crc;
    for (std::size_t i = static_cast<std::size_t>(before.removed_entries); i < removed.entries.size(); ++i)
      c.removed_new_.push_back(removed.entries[i].pos);
    // Sorted for the binary search in removed_names.
    std::sort(c.removed_new_.begin(), c.removed_new_.end());
  }
  return c;
}

bool changed_records::record(shop_file f, std::int64_t pos, std::int64_t len) const {
  const auto& changed = changed_[f];
  // A record with no known position or length is treated as changed.
  if (pos < 0 || len <= 0) return true;
  const auto first = static_cast<std::size_t>(pos) / SYNC_PAGE;
  const auto last = static_cast<std::size_t>(pos + len - 1) / SYNC_PAGE;
  for (std::size_t p = first; p <= last; ++p)
    if (p >= changed.size() || changed[p]) return true;
  return false;
}

std::vector<std::int64_t> changed_records::records_on_changed_pages(shop_file f, std::int64_t len,
                                                                    std::int64_t file_size) const {
  std::vector<std::int64_t> out;
  const auto& changed = changed_[f];
  // Only whole records count. Starting at from/len takes a record that begins before the page but
  // reaches into it, and next becomes the first record starting at or past the page's end, so a
  // record spanning two changed pages is listed once.
  const std::int64_t records = file_size / len;
  std::int64_t next = 0;  // the first record not yet taken
  for (std::size_t p = 0; p < changed.size(); ++p) {
    if (!changed[p]) continue;
    const auto from = static_cast<std::int64_t>(p * SYNC_PAGE);
    const auto to = from + static_cast<std::int64_t>(SYNC_PAGE);  // one past the page
    for (std::int64_t r = std::max(next, from / len); r < records && r * len < to; ++r) out.push_back(r * len);
    next = std::max(next, (to + len - 1) / len);
  }
  return out;
}

bool changed_records::removed_names(recpos pos) const {
  // When removed_all_ is set, every position is named.
  return removed_all_ || std::binary_search(removed_new_.begin(), removed_new_.end(), pos);
}
