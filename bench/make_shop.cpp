// Writes a large, consistent shop directory for timing videoshop-admin:
// V videos, C customers and T transactions spread evenly over the
// customers (loans and returns by turns), every file chained in file
// order, with both indexes built at once.
//   make_shop DIR [V [C [T [shuffled]]]]   (V defaults to 1000000, C to V, T to C)
// shuffled: the same shop as a shop long in use holds it, records in no
// order of the files: every file's chain runs through its records in a
// random order, a video's or customer's record is not where its key's
// rank puts it, and each customer's transactions lie anywhere in the file
// (the same random order every time).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "admin/repair/index_builder.h"
#include "storage/record.h"

namespace {

std::array<u8, KEY_LEN> text20(const std::string& s) {
  std::array<u8, KEY_LEN> t{};
  t.fill(' ');
  for (std::size_t i = 0; i < s.size() && i < t.size(); ++i) t[i] = static_cast<u8>(s[i]);
  return t;
}

bool save(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::mt19937 random_order(12345);

// Record numbers 0..n-1, in file order or shuffled.
std::vector<int> places(int n, bool shuffled) {
  std::vector<int> p(static_cast<std::size_t>(n));
  std::iota(p.begin(), p.end(), 0);
  if (shuffled) std::shuffle(p.begin(), p.end(), random_order);
  return p;
}

// A file of n records of len bytes on one chain, in file order or not;
// the chain's first and last record go into the file's header in misc.
std::vector<u8> chained(const data_layout& l, int n, bool shuffled, std::vector<u8>& misc) {
  const int len = l.rec_len;
  std::vector<u8> f(static_cast<std::size_t>(n) * static_cast<std::size_t>(len), 0);
  const std::vector<int> order = places(n, shuffled);
  for (std::size_t k = 0; k < order.size(); ++k) {
    u8* r = f.data() + static_cast<std::size_t>(order[k]) * static_cast<std::size_t>(len);
    put_i32(r + L_NEXT, k + 1 < order.size() ? order[k + 1] * len : NIL);
    put_i32(r + L_PREV, k > 0 ? order[k - 1] * len : NIL);
  }
  put_i32(misc.data() + l.header_off + H_FIRST, n > 0 ? order.front() * len : NIL);
  put_i32(misc.data() + l.header_off + H_LAST, n > 0 ? order.back() * len : NIL);
  return f;
}

void put_text(u8* at, const std::string& s) {
  const auto t = text20(s);
  std::copy(t.begin(), t.end(), at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_shop DIR [VIDEOS [CUSTOMERS [TRANSACTIONS [shuffled]]]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int nv = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int nc = argc > 3 ? std::atoi(argv[3]) : nv;
  const int nt = argc > 4 ? std::atoi(argv[4]) : nc;
  const bool shuffled = argc > 5 && std::strcmp(argv[5], "shuffled") == 0;
  shop_image f;
  std::vector<u8>&videos = f[VIDEO_DAT], &customers = f[CUSTOMER_DAT], &transactions = f[TRANSACTION_DAT];
  f[MISC_DAT].assign(MISC_SIZE, 0xFF);
  videos = chained(VIDEO_LAYOUT, nv, shuffled, f[MISC_DAT]);
  customers = chained(CUSTOMER_LAYOUT, nc, shuffled, f[MISC_DAT]);
  transactions = chained(TRANSACTION_LAYOUT, nt, shuffled, f[MISC_DAT]);
  // Where video i, customer i and transaction i lie.
  const std::vector<int> video_at = places(nv, shuffled), customer_at = places(nc, shuffled),
                         transaction_at = places(nt, shuffled);
  const auto at = [](const std::vector<int>& where, int i, int len) {
    return where[static_cast<std::size_t>(i)] * len;
  };
  std::vector<index_entry> video_keys, customer_keys;
  char name[32];
  for (int i = 0; i < nv; ++i) {
    std::snprintf(name, sizeof name, "Title %08d", i);
    u8* v = videos.data() + at(video_at, i, VIDEO_LEN);
    put_text(v + V_TITLE, name);
    put_u16(v + V_RELEASE_DATE, static_cast<std::uint16_t>(88 * 512 + 3 * 32 + 7));
    put_f64(v + V_RENTAL_CHARGE, 2.5);
    v[V_COPIES_IN_STOCK] = 1;
    v[V_COPIES] = 2;
    put_text(v + V_CATEGORY, "Drama");
    video_keys.push_back({text20(name), at(video_at, i, VIDEO_LEN)});
  }
  // Transaction i belongs to customer i % nc: each customer's list runs
  // through the file in steps of nc records (in file order).
  for (int i = 0; i < nc; ++i) {
    std::snprintf(name, sizeof name, "ACCOUNT%08d", i);
    u8* c = customers.data() + at(customer_at, i, CUSTOMER_LEN);
    put_text(c + C_ACCOUNT_NAME, name);
    const int last = i < nt ? i + (nt - 1 - i) / nc * nc : -1;
    put_i32(c + C_FIRST_TRANSACTION, i < nt ? at(transaction_at, i, TRANSACTION_LEN) : NIL);
    put_i32(c + C_LAST_TRANSACTION, last >= 0 ? at(transaction_at, last, TRANSACTION_LEN) : NIL);
    put_text(c + C_ADDRESS3, "");
    put_text(c + C_ADDRESS2, "Town");
    put_text(c + C_ADDRESS1, "1 High Street");
    put_text(c + C_FULL_NAME, "A Customer");
    customer_keys.push_back({text20(name), at(customer_at, i, CUSTOMER_LEN)});
  }
  for (int i = 0; i < nt; ++i) {
    u8* t = transactions.data() + at(transaction_at, i, TRANSACTION_LEN);
    put_i32(t + T_OWNER, at(customer_at, i % nc, CUSTOMER_LEN));
    put_i32(t + T_CHAIN_NEXT, i + nc < nt ? at(transaction_at, i + nc, TRANSACTION_LEN) : NIL);
    put_i32(t + T_CHAIN_PREV, i >= nc ? at(transaction_at, i - nc, TRANSACTION_LEN) : NIL);
    t[T_TYPE] = (i / nc) % 2 == 0 ? 'L' : 'R';
    put_u16(t + T_DATE, static_cast<std::uint16_t>(89 * 512 + 5 * 32 + 1));
    std::snprintf(name, sizeof name, "Title %08d", nv > 0 ? (i * 7) % nv : 0);
    put_text(t + T_FILM_TITLE, name);
  }
  f[CUSTOMER_IDX] = build_index(customer_keys);
  f[VIDEO_IDX] = build_index(video_keys);
  bool ok = true;
  for (std::size_t i = 0; i < FILE_COUNT; ++i) ok = save(dir + "/" + FILE_NAMES[i], f[i]) && ok;
  return ok ? 0 : 1;
}
