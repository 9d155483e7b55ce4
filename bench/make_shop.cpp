// Writes a large, consistent shop directory for timing videoshop-admin:
// V videos, C customers and T transactions spread evenly over the
// customers (loans and returns by turns), every file chained in file
// order, with both indexes built at once.
//   make_shop DIR [V [C [T]]]   (V defaults to 1000000, C to V, T to C)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "admin/index_builder.h"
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

// A file of n records of len bytes on one chain in file order.
std::vector<u8> chained(int n, int len) {
  std::vector<u8> f(static_cast<std::size_t>(n) * static_cast<std::size_t>(len), 0);
  for (int i = 0; i < n; ++i) {
    u8* r = f.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(len);
    put_i32(r + L_NEXT, i + 1 < n ? (i + 1) * len : NIL);
    put_i32(r + L_PREV, i > 0 ? (i - 1) * len : NIL);
  }
  return f;
}

void put_text(u8* at, const std::string& s) {
  const auto t = text20(s);
  std::copy(t.begin(), t.end(), at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_shop DIR [VIDEOS [CUSTOMERS [TRANSACTIONS]]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int nv = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int nc = argc > 3 ? std::atoi(argv[3]) : nv;
  const int nt = argc > 4 ? std::atoi(argv[4]) : nc;
  shop_image f;
  std::vector<u8>&videos = f[VIDEO_DAT], &customers = f[CUSTOMER_DAT], &transactions = f[TRANSACTION_DAT];
  videos = chained(nv, VIDEO_LEN);
  customers = chained(nc, CUSTOMER_LEN);
  transactions = chained(nt, TRANSACTION_LEN);
  std::vector<index_entry> video_keys, customer_keys;
  char name[32];
  for (int i = 0; i < nv; ++i) {
    std::snprintf(name, sizeof name, "Title %08d", i);
    u8* v = videos.data() + static_cast<std::size_t>(i) * VIDEO_LEN;
    put_text(v + V_TITLE, name);
    put_u16(v + V_RELEASE_DATE, static_cast<std::uint16_t>(88 * 512 + 3 * 32 + 7));
    put_f64(v + V_RENTAL_CHARGE, 2.5);
    v[V_COPIES_IN_STOCK] = 1;
    v[V_COPIES] = 2;
    put_text(v + V_CATEGORY, "Drama");
    video_keys.push_back({text20(name), i * VIDEO_LEN});
  }
  // Transaction i belongs to customer i % nc: each customer's list runs
  // through the file in steps of nc records.
  for (int i = 0; i < nc; ++i) {
    std::snprintf(name, sizeof name, "ACCOUNT%08d", i);
    u8* c = customers.data() + static_cast<std::size_t>(i) * CUSTOMER_LEN;
    put_text(c + C_ACCOUNT_NAME, name);
    const int last = i < nt ? i + (nt - 1 - i) / nc * nc : -1;
    put_i32(c + C_FIRST_TRANSACTION, i < nt ? i * TRANSACTION_LEN : NIL);
    put_i32(c + C_LAST_TRANSACTION, last >= 0 ? last * TRANSACTION_LEN : NIL);
    put_text(c + C_ADDRESS3, "");
    put_text(c + C_ADDRESS2, "Town");
    put_text(c + C_ADDRESS1, "1 High Street");
    put_text(c + C_FULL_NAME, "A Customer");
    customer_keys.push_back({text20(name), i * CUSTOMER_LEN});
  }
  for (int i = 0; i < nt; ++i) {
    u8* t = transactions.data() + static_cast<std::size_t>(i) * TRANSACTION_LEN;
    put_i32(t + T_OWNER, (i % nc) * CUSTOMER_LEN);
    put_i32(t + T_CHAIN_NEXT, i + nc < nt ? (i + nc) * TRANSACTION_LEN : NIL);
    put_i32(t + T_CHAIN_PREV, i >= nc ? (i - nc) * TRANSACTION_LEN : NIL);
    t[T_TYPE] = (i / nc) % 2 == 0 ? 'L' : 'R';
    put_u16(t + T_DATE, static_cast<std::uint16_t>(89 * 512 + 5 * 32 + 1));
    std::snprintf(name, sizeof name, "Title %08d", nv > 0 ? (i * 7) % nv : 0);
    put_text(t + T_FILM_TITLE, name);
  }
  f[MISC_DAT].assign(MISC_SIZE, 0xFF);
  for (const auto& [l, n] : {std::pair{TRANSACTION_LAYOUT, nt}, std::pair{CUSTOMER_LAYOUT, nc}, std::pair{VIDEO_LAYOUT, nv}}) {
    put_i32(f[MISC_DAT].data() + l.header_off + H_FIRST, n > 0 ? 0 : NIL);
    put_i32(f[MISC_DAT].data() + l.header_off + H_LAST, n > 0 ? (n - 1) * l.rec_len : NIL);
  }
  f[CUSTOMER_IDX] = build_index(customer_keys);
  f[VIDEO_IDX] = build_index(video_keys);
  bool ok = true;
  for (std::size_t i = 0; i < FILE_COUNT; ++i) ok = save(dir + "/" + FILE_NAMES[i], f[i]) && ok;
  return ok ? 0 : 1;
}
