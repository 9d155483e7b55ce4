// Fields used here, by offset:
//   video.dat (60):        8 title, 28 release date, 30 charge (f64),
//                          38 copies in stock (i8), 39 copies (i8), 40 category
//   customer.dat (116):    8 account name, 28 first / 32 last transaction,
//                          36 address3, 56 address2, 76 address1, 96 full name
//   transaction.dat (44):  8 owner, 12 chain next, 16 chain prev, 20 type,
//                          22 date, 24 film title
// Index nodes (512 bytes, key length 20, order 19): children at 0, record
// positions at 76, keys at 148, count (i16) at 510.
#include "admin/shop_records.h"

#include "admin/cp437_utf8.h"

namespace {

// 2^14 = 16384 keys between progress calls: a million-record walk reports about 61 times instead
// of once per record.
constexpr std::uint64_t PROGRESS_EVERY = 1 << 14;  // records between progress calls

// ORDER fixes the node layout used below: 19 four-byte child links fill bytes 0 to 75, so record
// positions start at 4 * ORDER = 76, and a node holds at most ORDER - 1 = 18 keys; DEPTH_LIMIT
// caps the walk's recursion whatever the links say.
constexpr int ORDER = 19, NODE = 512, DEPTH_LIMIT = 32;

// Every text field read here is 20 bytes wide, so an offset alone names it.
std::string text_at(std::span<const u8> r, std::size_t off) { return field_text(r.subspan(off, 20)); }

// The n bytes at pos of a file, or an empty span when they are not all there.
std::span<const u8> bytes_at(std::span<const u8> file, std::int64_t pos, std::size_t n) {
  // pos is tested before the cast so a negative position cannot wrap into a large one; e.g. file
  // 100 bytes, pos 80, n 44: 124 > 100 gives an empty span, which callers test with empty().
  if (pos < 0 || static_cast<std::uint64_t>(pos) + n > file.size()) return {};
  return file.subspan(static_cast<std::size_t>(pos), n);
}

}  // namespace

video_record decode_video(std::span<const u8> r) {
  video_record v;
  v.title = text_at(r, 8);
  std::copy(r.begin() + 8, r.begin() + 28, v.key.begin());
  v.released = get_u16(r.data() + 28);
  v.charge = get_f64(r.data() + 30);
  // The counts are single bytes read as signed, so a stored byte above 127 comes out negative
  // rather than 128 to 255.
  v.in_stock = static_cast<signed char>(r[38]);
  v.copies = static_cast<signed char>(r[39]);
  v.category = text_at(r, 40);
  return v;
}

// The position travels with the fields; first is where each_transaction starts the customer's
// chain.
customer_record decode_customer(std::span<const u8> r, recpos pos) {
  customer_record c;
  c.pos = pos;
  c.account = text_at(r, 8);
  std::copy(r.begin() + 8, r.begin() + 28, c.key.begin());
  c.first = get_i32(r.data() + 28);
  c.last = get_i32(r.data() + 32);
  c.address3 = text_at(r, 36);
  c.address2 = text_at(r, 56);
  c.address1 = text_at(r, 76);
  c.full_name = text_at(r, 96);
  return c;
}

transaction_record decode_transaction(std::span<const u8> r, recpos pos) {
  transaction_record t;
  t.pos = pos;
  t.owner = get_i32(r.data() + 8);
  t.next = get_i32(r.data() + 12);
  t.prev = get_i32(r.data() + 16);
  t.type = field_text(r.subspan(20, 1));
  t.date = get_u16(r.data() + 22);
  t.film = text_at(r, 24);
  // The film key is the raw 20 bytes up to offset 44, the record's end, kept unconverted next to
  // the converted title.
  std::copy(r.begin() + 24, r.begin() + 44, t.film_key.begin());
  return t;
}

// Visits an index in key order from its root at node 0, handing f each key's record (exactly
// rec_len bytes) and position; damage is reported in problems and walked past. Only whole 512-byte
// blocks count as nodes, and seen marks each node so a cycle of links is reported instead of
// followed.
void shop_reader::each_key(std::span<const u8> index, std::span<const u8> data, int rec_len, const char* name,
                           const std::function<void(std::span<const u8>, recpos)>& f) {
  const auto nodes = static_cast<std::int64_t>(index.size() / NODE);
  const auto records = static_cast<std::int64_t>(data.size()) / rec_len;
  std::vector<u8> seen(static_cast<std::size_t>(nodes), 0);
  std::uint64_t visited = 0;
  // In-order walk: each node's children and keys interleaved.
  std::function<void(recpos, int)> walk = [&](recpos pos, int depth) {
    // Rejected links: negative, off a node boundary, past the last node, already visited, or
    // deeper than DEPTH_LIMIT; e.g. 1000 is not a multiple of 512.
    if (pos < 0 || pos % NODE != 0 || pos / NODE >= nodes || seen[static_cast<std::size_t>(pos / NODE)] || depth > DEPTH_LIMIT) {
      problems.push_back(std::string(name) + ": skipped node link " + std::to_string(pos));
      return;
    }
    // Marked before the children are walked, so a child link back to this node or an ancestor is
    // caught.
    seen[static_cast<std::size_t>(pos / NODE)] = 1;
    const u8* b = index.data() + pos;
    const int count = get_i16(b + 510);
    if (count < 0 || count >= ORDER) {
      problems.push_back(std::string(name) + ": node " + std::to_string(pos) + " has a bad key count");
      return;
    }
    // Whether a node is a leaf is decided by its first child link alone; a leaf's other child
    // slots are never read.
    const bool leaf = is_nil(get_i32(b));
    // count + 1 rounds interleave children and keys: count 2 gives child0, key0, child1, key1,
    // child2, then the break.
    for (int i = 0; i <= count; ++i) {
      if (!leaf) walk(get_i32(b + 4 * i), depth + 1);
      if (i == count) break;
      const recpos d = get_i32(b + 4 * ORDER + 4 * i);
      // With rec_len 60 and a 600-byte file, 540 is accepted, 600 and 30 are not; a bad key skips
      // only itself, and the next round still walks the next child.
      if (d < 0 || d % rec_len != 0 || d / rec_len >= records) {
        problems.push_back(std::string(name) + ": a key names " + std::to_string(d) + ", not a record");
        continue;
      }
      f(data.subspan(static_cast<std::size_t>(d), static_cast<std::size_t>(rec_len)), d);
      // Only keys handed to f count; the total is records in the data file, which need not match
      // the keys.
      if (++visited % PROGRESS_EVERY == 0 && progress) progress(name, visited, static_cast<std::uint64_t>(records));
    }
  };
  if (nodes > 0) walk(0, 0);
}

// Video positions are dropped: video_record has no place for one.
void shop_reader::each_video(const std::function<void(const video_record&)>& f) {
  each_key(shop_.video_index(), shop_.videos(), VIDEO_BYTES, "video.idx", [&](std::span<const u8> r, recpos) { f(decode_video(r)); });
}

void shop_reader::each_customer(const std::function<void(const customer_record&)>& f) {
  each_key(shop_.customer_index(), shop_.customers(), CUSTOMER_BYTES, "customer.idx",
           [&](std::span<const u8> r, recpos p) { f(decode_customer(r, p)); });
}

// Follows the owner chain from c.first along next links until nil. seen_transactions_ persists
// across calls and is cleared only when the file's record count changes, so a record already
// reached by any earlier chain stops this one as a bad link.
void shop_reader::each_transaction(const customer_record& c, const std::function<void(const transaction_record&)>& f) {
  const auto records = static_cast<std::int64_t>(shop_.transactions().size() / TRANSACTION_BYTES);
  if (seen_transactions_.size() != static_cast<std::size_t>(records)) seen_transactions_.assign(static_cast<std::size_t>(records), 0);
  for (recpos p = c.first; !is_nil(p);) {
    const std::span<const u8> r = bytes_at(shop_.transactions(), p, TRANSACTION_BYTES);
    // r.empty() is tested before the seen lookup, so the index is taken only for a position inside
    // the file.
    if (p % TRANSACTION_BYTES != 0 || r.empty() || seen_transactions_[static_cast<std::size_t>(p / TRANSACTION_BYTES)]) {
      problems.push_back("transaction.dat: the chain of " + c.account + " stops at a bad link " + std::to_string(p));
      return;
    }
    seen_transactions_[static_cast<std::size_t>(p / TRANSACTION_BYTES)] = 1;
    const transaction_record t = decode_transaction(r, p);
    f(t);
    p = t.next;
  }
}

// Walks the file-wide chain whose head is at bytes 4 to 7 of misc.dat, and hands f only records no
// customer chain marked; it relies on each_transaction having run for every customer first, and
// marks what it reports, so a second call reports none of them again.
void shop_reader::each_left_behind(const std::function<void(const transaction_record&)>& f) {
  const std::span<const u8> file = shop_.transactions();
  const auto records = static_cast<std::int64_t>(file.size() / TRANSACTION_BYTES);
  if (seen_transactions_.size() != static_cast<std::size_t>(records)) seen_transactions_.assign(static_cast<std::size_t>(records), 0);
  const std::span<const u8> header = bytes_at(shop_.misc(), 0, 12);
  // A misc.dat shorter than its 12-byte header yields nothing and no problem.
  if (header.empty()) return;
  // Separate marks for this chain: a record already seen on a customer's chain is normal here, so
  // loop detection cannot use seen_transactions_.
  std::vector<u8> on_chain(static_cast<std::size_t>(records), 0);
  std::uint64_t visited = 0;
  for (recpos p = get_i32(header.data() + 4); !is_nil(p);) {
    const std::span<const u8> r = bytes_at(file, p, TRANSACTION_BYTES);
    if (p % TRANSACTION_BYTES != 0 || r.empty() || on_chain[static_cast<std::size_t>(p / TRANSACTION_BYTES)]) {
      problems.push_back("transaction.dat: the file's chain stops at a bad link " + std::to_string(p));
      return;
    }
    const auto i = static_cast<std::size_t>(p / TRANSACTION_BYTES);
    on_chain[i] = 1;
    if (!seen_transactions_[i]) {
      seen_transactions_[i] = 1;
      f(decode_transaction(r, p));
    }
    if (++visited % PROGRESS_EVERY == 0 && progress) progress("transaction.dat", visited, static_cast<std::uint64_t>(records));
    // This chain's link is at offset 0 of the record, apart from the owner chain's next at 12.
    p = get_i32(r.data());
  }
}

// Any aligned, whole record is decoded; nothing here tells a live record from a freed one.
std::optional<customer_record> shop_reader::customer_at(recpos pos) const {
  if (pos < 0 || pos % CUSTOMER_BYTES != 0) return std::nullopt;
  const std::span<const u8> r = bytes_at(shop_.customers(), pos, CUSTOMER_BYTES);
  if (r.empty()) return std::nullopt;
  return decode_customer(r, pos);
}
