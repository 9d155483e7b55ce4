/*
 * Builds the sample shop through the storage code and reads or patches its files from outside.
 * Records are laid out at fixed byte offsets and stored by add_keyed, which indexes and places
 * each one in a single step; add_transaction links rows onto a customer's chain, and removals
 * search by key, then delete through the index. The file helpers call files_to_disk first, and
 * find_every_live_record reloads the set before checking every chain against its index.
 */
#include "tests/support/shop_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

#include "screens/shop_files.h"
#include "storage/btree.h"
#include "storage/file_set.h"
#include "storage/removed_log.h"
#include "tests/support/temp_dir.h"

namespace {

// The program's keyed add, as one step: the key goes into the index first,
// at the position the record will take, then the record is placed.
template <std::size_t N>
recpos add_keyed(const keyed_file& f, std::array<u8, N>& rec) {
  // One step spans the header read, the index insert and the store, and they are committed
  // together.
  step s(f.fs());
  file_header h = read_header(f.data);
  // The position is chosen before the insert because the index entry holds the position the record
  // will take; the key starts at byte 8.
  const recpos p = choose_record_position(f.data, h);
  // EXPECT, not ASSERT: a duplicate key is reported, but the record is still stored.
  EXPECT_EQ(index_insert(f, p, rec.data() + 8), 0) << "key already there";
  link_and_store(f.data, p, rec, h);
  s.commit();
  return p;
}

void put_text(u8* at, const std::string& s) {
  const auto t = text20(s);
  std::copy(t.begin(), t.end(), at);
}

template <std::size_t N>
void remove_keyed(const keyed_file& f, const std::string& key) {
  const auto k = text20(key);
  std::array<u8, N> rec{};
  recpos p = NIL;
  btree_search(f, p, rec, k.data());
  ASSERT_FALSE(is_nil(p)) << key;
  btree_delete(f, p, rec, k.data());
}

}  // namespace

// "ALICE" gives its five letters and 15 spaces; text past 20 bytes is cut.
std::array<u8, 20> text20(const std::string& s) {
  std::array<u8, 20> t{};
  t.fill(' ');
  for (std::size_t i = 0; i < s.size() && i < 20; ++i) t[i] = static_cast<u8>(s[i]);
  return t;
}

// Links sit at 0 and 4, title at 8-27, release date at 28, charge at 30-37, copies in stock at 38,
// copies at 39 and category at 40-59; the two counts keep only their low byte.
recpos add_video(const video_fields& v) {
  std::array<u8, VIDEO_LEN> r{};
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  put_text(r.data() + 8, v.title);
  put_u16(r.data() + 28, v.released);
  put_f64(r.data() + 30, v.charge);
  r[38] = static_cast<u8>(v.in_stock);
  r[39] = static_cast<u8>(v.copies);
  put_text(r.data() + 40, v.category);
  return add_keyed(video_file(), r);
}

recpos append_unindexed_video(const std::string& title) {
  std::array<u8, VIDEO_LEN> r{};
  r.fill(0);
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  put_text(r.data() + 8, title);
  put_text(r.data() + 40, "");
  recpos p = NIL;
  append_record(video_file().data, p, r);
  return p;
}

// Checkpoints first so that no cached change later lands over the new bytes, and reloads
// afterwards; an empty vector leaves the index empty.
void replace_video_index(const std::vector<u8>& bytes) {
  files_to_disk();
  const int fd = shop_files().fd(VIDEO_IDX);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  if (!bytes.empty()) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  shop_files().reload();
}

// Account at 8-27, first and last transaction at 28 and 32, the address lines in reverse order
// from 36, full name at 96-115.
recpos add_customer(const customer_fields& c) {
  std::array<u8, CUSTOMER_LEN> r{};
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  put_text(r.data() + 8, c.account);
  put_i32(r.data() + 28, NIL);
  put_i32(r.data() + 32, NIL);
  put_text(r.data() + 36, c.address3);
  put_text(r.data() + 56, c.address2);
  put_text(r.data() + 76, c.address1);
  put_text(r.data() + 96, c.full_name);
  return add_keyed(customer_file(), r);
}

// The owner goes at 8, the previous row at 16, and the old last row's next link at 12. For ALICE
// the first row, 0, becomes both first and last; the second row, 44, gets previous 0, row 0's next
// becomes 44, and the customer's last becomes 44.
recpos add_transaction(recpos customer, const std::string& film, char type, std::uint16_t date) {
  file_set& fs = shop_files();
  step s(fs);
  std::array<u8, CUSTOMER_LEN> c{};
  read_at(fs, CUSTOMER_DAT, customer, c.data(), CUSTOMER_LEN);
  std::array<u8, TRANSACTION_LEN> t{};
  std::fill(t.begin(), t.begin() + 20, 0xFF);
  t[20] = static_cast<u8>(type);
  put_u16(t.data() + 22, date);
  put_text(t.data() + 24, film);
  recpos p = NIL;
  append_record(transaction_file(), p, t);
  // Linked last on the customer's chain, as the browser links a new row.
  const recpos last = get_i32(c.data() + 32);
  put_i32(t.data() + 8, customer);
  put_i32(t.data() + 16, last);
  if (is_nil(last))
    put_i32(c.data() + 28, p);
  else
    fs.write_recpos(TRANSACTION_DAT, last + 12, p);
  put_i32(c.data() + 32, p);
  write_at(fs, TRANSACTION_DAT, p, t.data(), TRANSACTION_LEN);
  write_at(fs, CUSTOMER_DAT, customer, c.data(), CUSTOMER_LEN);
  s.commit();
  return p;
}

void remove_video(const std::string& title) { remove_keyed<VIDEO_LEN>(video_file(), title); }

void remove_customer(const std::string& account, bool kept_in_book) {
  // The record is copied to removed.dat before the deletion, which searches for it again; the
  // customer's transactions stay on transaction.dat.
  if (kept_in_book) {
    // As the screen does: the record as it was goes into removed.dat first.
    const auto k = text20(account);
    std::array<u8, CUSTOMER_LEN> rec{};
    recpos p = NIL;
    btree_search(customer_file(), p, rec, k.data());
    ASSERT_FALSE(is_nil(p)) << account;
    append_removed(AT_FDCWD, p, rec, 1765600000);
  }
  remove_keyed<CUSTOMER_LEN>(customer_file(), account);
}

shop_fds open_shop_fds() {
  files_to_disk();  // for a reader of the files themselves
  return shop_files().fds();
}

std::vector<u8> file_bytes(const std::string& path) {
  files_to_disk();
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

shop_image shop_bytes(const std::string& dir) {
  shop_image out;
  for (std::size_t i = 0; i < FILE_COUNT; ++i) out[i] = file_bytes(dir + "/" + FILE_NAMES[i]);
  return out;
}

void patch_file(const std::string& path, long at, const std::vector<u8>& bytes) {
  files_to_disk();
  // No O_CREAT, so the file must already exist.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size())) << path;
  ::close(fd);
}

void patch_i32(const std::string& path, long at, std::int32_t v) {
  std::vector<u8> b(4);
  put_i32(b.data(), v);
  patch_file(path, at, b);
}

namespace {
// Follows the next links at offset 0 from the header's first record and looks each key (offset 8)
// up in the index. At most size / N + 1 records are walked, so a looping chain still ends: 2400
// bytes of 60-byte records allow 41.
template <std::size_t N>
int find_chain(const keyed_file& f, const char* name, std::vector<std::string>& missing) {
  const file_header h = read_header(f.data);
  int n = 0;
  const recpos limit = f.fs().size(f.data.file) / static_cast<recpos>(N);
  for (recpos p = h.first; !is_nil(p) && n <= limit; ++n) {
    std::array<u8, N> rec{};
    read_at(f.fs(), f.data.file, p, rec.data(), N);
    std::array<u8, N> found{};
    recpos at = NIL;
    btree_search(f, at, found, rec.data() + 8);
    if (is_nil(at))
      missing.push_back(std::string(name) + " record " + std::to_string(p) + " '" +
                        std::string(rec.begin() + 8, rec.begin() + 28) + "'");
    p = get_i32(rec.data());
  }
  return n;
}
}  // namespace

findable_result find_every_live_record() {
  findable_result r;
  files_to_disk();
  shop_files().reload();  // the files may have been changed behind the set's back
  r.videos = find_chain<VIDEO_LEN>(video_file(), "video", r.missing);
  r.customers = find_chain<CUSTOMER_LEN>(customer_file(), "customer", r.missing);
  return r;
}

// film(7) is "Film 07" and film(12) is "Film 12".
std::string film(int i) { return std::string("Film ") + (i < 10 ? "0" : "") + std::to_string(i); }

void build_sample_shop() {
  // Each video gets 2 copies, 1 in stock and a charge of 2.5, with the release date left at its
  // default.
  for (int i = 0; i < 40; ++i) add_video({film(i), "Drama", 2, 1, 2.5});
  for (int i = 5; i <= 7; ++i) remove_video(film(i));
  const recpos alice = add_customer({"ALICE", "Alice A"});
  const recpos bob = add_customer({"BOB", "Bob B"});
  const recpos carol = add_customer({"CAROL", "Carol C"});
  // packed_date(1, 2, 88) is 88 * 512 + 64 + 1 = 45121.
  add_transaction(alice, "Film 01", 'L', packed_date(1, 2, 88));
  add_transaction(alice, "Film 02", 'L', packed_date(1, 2, 88));
  for (int i = 0; i < 3; ++i) add_transaction(bob, film(10 + i), 'R', packed_date(3, 4, 89));
  add_transaction(carol, "Film 03", 'L', packed_date(5, 6, 90));
  remove_customer("CAROL");
}

// Writes around the open set: there is no checkpoint first and no reload after.
void restore_shop(const std::string& dir, const shop_image& files) {
  for (std::size_t i = 0; i < FILE_COUNT; ++i) {
    std::ofstream out(dir + "/" + FILE_NAMES[i], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
  }
}
