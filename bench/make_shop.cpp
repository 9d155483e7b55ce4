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

std::array<u8, 20> text20(const std::string& s) {
  std::array<u8, 20> t{};
  t.fill(' ');
  for (std::size_t i = 0; i < s.size() && i < 20; ++i) t[i] = static_cast<u8>(s[i]);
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
    put_i32(r, i + 1 < n ? (i + 1) * len : NIL);
    put_i32(r + 4, i > 0 ? (i - 1) * len : NIL);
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
  std::vector<u8> videos = chained(nv, 60), customers = chained(nc, 116), transactions = chained(nt, 44);
  std::vector<index_entry> video_keys, customer_keys;
  char name[32];
  for (int i = 0; i < nv; ++i) {
    std::snprintf(name, sizeof name, "Title %08d", i);
    u8* v = videos.data() + static_cast<std::size_t>(i) * 60;
    put_text(v + 8, name);
    put_u16(v + 28, static_cast<std::uint16_t>(88 * 512 + 3 * 32 + 7));
    put_f64(v + 30, 2.5);
    v[38] = 1;
    v[39] = 2;
    put_text(v + 40, "Drama");
    video_keys.push_back({text20(name), i * 60});
  }
  // Transaction i belongs to customer i % nc: each customer's list runs
  // through the file in steps of nc records.
  for (int i = 0; i < nc; ++i) {
    std::snprintf(name, sizeof name, "ACCOUNT%08d", i);
    u8* c = customers.data() + static_cast<std::size_t>(i) * 116;
    put_text(c + 8, name);
    const int last = i < nt ? i + (nt - 1 - i) / nc * nc : -1;
    put_i32(c + 28, i < nt ? i * 44 : NIL);
    put_i32(c + 32, last >= 0 ? last * 44 : NIL);
    put_text(c + 36, "");
    put_text(c + 56, "Town");
    put_text(c + 76, "1 High Street");
    put_text(c + 96, "A Customer");
    customer_keys.push_back({text20(name), i * 116});
  }
  for (int i = 0; i < nt; ++i) {
    u8* t = transactions.data() + static_cast<std::size_t>(i) * 44;
    put_i32(t + 8, (i % nc) * 116);
    put_i32(t + 12, i + nc < nt ? (i + nc) * 44 : NIL);
    put_i32(t + 16, i >= nc ? (i - nc) * 44 : NIL);
    t[20] = (i / nc) % 2 == 0 ? 'L' : 'R';
    put_u16(t + 22, static_cast<std::uint16_t>(89 * 512 + 5 * 32 + 1));
    std::snprintf(name, sizeof name, "Title %08d", nv > 0 ? (i * 7) % nv : 0);
    put_text(t + 24, name);
  }
  std::vector<u8> misc(MISC_SIZE, 0xFF);
  for (const auto [off, len, n] : {std::array<int, 3>{TRANSACTION_HEADER, 44, nt}, std::array<int, 3>{CUSTOMER_HEADER, 116, nc},
                                  std::array<int, 3>{VIDEO_HEADER, 60, nv}}) {
    put_i32(misc.data() + off + 4, n > 0 ? 0 : NIL);
    put_i32(misc.data() + off + 8, n > 0 ? (n - 1) * len : NIL);
  }
  const bool ok = save(dir + "/transaction.dat", transactions) && save(dir + "/customer.dat", customers) &&
                  save(dir + "/customer.idx", build_index(customer_keys)) && save(dir + "/video.dat", videos) &&
                  save(dir + "/video.idx", build_index(video_keys)) && save(dir + "/misc.dat", misc);
  return ok ? 0 : 1;
}
