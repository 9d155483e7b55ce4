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

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/cp437_utf8.h"

namespace {

constexpr int ORDER = 19, NODE = 512, DEPTH_LIMIT = 32;

std::string text_at(std::span<const u8> r, std::size_t off) { return field_text(r.subspan(off, 20)); }

bool read_all(int fd, std::int64_t pos, u8* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(pos) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::int64_t size_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

video_record decode_video(std::span<const u8> r) {
  video_record v;
  v.title = text_at(r, 8);
  v.released = get_u16(r.data() + 28);
  v.charge = get_f64(r.data() + 30);
  v.in_stock = static_cast<signed char>(r[38]);
  v.copies = static_cast<signed char>(r[39]);
  v.category = text_at(r, 40);
  return v;
}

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
  t.type = field_text(r.subspan(20, 1));
  t.date = get_u16(r.data() + 22);
  t.film = text_at(r, 24);
  std::copy(r.begin() + 24, r.begin() + 44, t.film_key.begin());
  return t;
}

std::string iso_date(std::uint16_t packed) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", 1900 + (packed >> 9), (packed >> 5) & 15, packed & 31);
  return b;
}

std::string shop_date(std::uint16_t packed) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d.%02d.%02d", packed & 31, (packed >> 5) & 15, (packed >> 9) % 100);
  return b;
}

void shop_reader::each_key(int idx_fd, int data_fd, int rec_len, const char* name,
                           const std::function<void(std::span<const u8>, recpos)>& f) {
  const std::int64_t nodes = size_of(idx_fd) / NODE;
  const std::int64_t records = size_of(data_fd) / rec_len;
  std::vector<u8> seen(static_cast<std::size_t>(nodes), 0);
  std::vector<u8> rec(static_cast<std::size_t>(rec_len));
  // In-order walk: each node's children and keys interleaved.
  std::function<void(recpos, int)> walk = [&](recpos pos, int depth) {
    if (pos < 0 || pos % NODE != 0 || pos / NODE >= nodes || seen[static_cast<std::size_t>(pos / NODE)] || depth > DEPTH_LIMIT) {
      problems.push_back(std::string(name) + ": skipped node link " + std::to_string(pos));
      return;
    }
    seen[static_cast<std::size_t>(pos / NODE)] = 1;
    std::array<u8, NODE> b{};
    if (!read_all(idx_fd, pos, b.data(), NODE)) {
      problems.push_back(std::string(name) + ": cannot read node " + std::to_string(pos));
      return;
    }
    const int count = get_i16(b.data() + 510);
    if (count < 0 || count >= ORDER) {
      problems.push_back(std::string(name) + ": node " + std::to_string(pos) + " has a bad key count");
      return;
    }
    const bool leaf = is_nil(get_i32(b.data()));
    for (int i = 0; i <= count; ++i) {
      if (!leaf) walk(get_i32(b.data() + 4 * i), depth + 1);
      if (i == count) break;
      const recpos d = get_i32(b.data() + 4 * ORDER + 4 * i);
      if (d < 0 || d % rec_len != 0 || d / rec_len >= records || !read_all(data_fd, d, rec.data(), rec.size())) {
        problems.push_back(std::string(name) + ": a key names " + std::to_string(d) + ", not a record");
        continue;
      }
      f(rec, d);
    }
  };
  if (nodes > 0) walk(0, 0);
}

void shop_reader::each_video(const std::function<void(const video_record&)>& f) {
  each_key(fds_.video_idx, fds_.video, VIDEO_BYTES, "video.idx", [&](std::span<const u8> r, recpos) { f(decode_video(r)); });
}

void shop_reader::each_customer(const std::function<void(const customer_record&)>& f) {
  each_key(fds_.customer_idx, fds_.customer, CUSTOMER_BYTES, "customer.idx",
           [&](std::span<const u8> r, recpos p) { f(decode_customer(r, p)); });
}

void shop_reader::each_transaction(const customer_record& c, const std::function<void(const transaction_record&)>& f) {
  const std::int64_t records = size_of(fds_.transaction) / TRANSACTION_BYTES;
  if (seen_transactions_.size() != static_cast<std::size_t>(records)) seen_transactions_.assign(static_cast<std::size_t>(records), 0);
  std::array<u8, TRANSACTION_BYTES> r{};
  for (recpos p = c.first; !is_nil(p);) {
    if (p % TRANSACTION_BYTES != 0 || p / TRANSACTION_BYTES >= records || seen_transactions_[static_cast<std::size_t>(p / TRANSACTION_BYTES)] ||
        !read_all(fds_.transaction, p, r.data(), r.size())) {
      problems.push_back("transaction.dat: the chain of " + c.account + " stops at a bad link " + std::to_string(p));
      return;
    }
    seen_transactions_[static_cast<std::size_t>(p / TRANSACTION_BYTES)] = 1;
    const transaction_record t = decode_transaction(r, p);
    f(t);
    p = t.next;
  }
}
