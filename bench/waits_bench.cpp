// The two waits a user could see at the keyboard, on large files:
//
//  - the first Add of a run: a file set just started (its cache empty)
//    reads video.dat's header and chooses where the new record goes, over a
//    video.dat of 1,000,000 live records and 1,000,000 freed ones;
//  - End in the transaction list (display mode) of a customer with
//    100,000 transactions: from the key End to the next key asked for.
//
// The files are written directly, in bulk, with the bytes the program
// would leave (see build_videos and build_transactions for the layouts).
// Each iteration starts a new file set, so nothing of the previous one is
// cached by us (the system's page cache is warm, as it is after start-up).
// Counters per wait: calls = the system calls storage makes during it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "browser/browse.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "screens/customer.h"
#include "screens/shop_files.h"
#include "screens/transaction.h"
#include "screens/video.h"
#include "storage/file_set.h"
#include "storage/record.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int LIVE_VIDEOS = 1000000;
constexpr int FREED_VIDEOS = 1000000;
constexpr int TRANSACTIONS = 100000;

void write_file(const std::string& dir, const char* name, const std::vector<u8>& bytes) {
  const std::string path = dir + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t got = write(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (fd < 0 || done != bytes.size()) {
    std::perror(path.c_str());
    std::exit(1);
  }
  close(fd);
}

// misc.dat of an empty shop: every header field and free-list head NIL.
std::vector<u8> empty_misc() { return std::vector<u8>(MISC_SIZE, 0xFF); }

void put_header(std::vector<u8>& misc, int off, recpos free_head, recpos first, recpos last) {
  put_i32(misc.data() + off + H_FREE_HEAD, free_head);
  put_i32(misc.data() + off + H_FIRST, first);
  put_i32(misc.data() + off + H_LAST, last);
}

// video.dat as 1,000,000 adds and then the removal of every other record
// would leave it, 2,000,000 records of 60 bytes back to back:
//   record i at i * 60; even i live, odd i freed, in the order of i.
//   live:  bytes 0-3 next live (i + 2), bytes 4-7 prev live (i - 2), NIL at
//          the chain's ends; bytes 8-27 the title "V0000000" padded with
//          spaces; the rest zero.
//   freed: bytes 0-3 the record freed before it (i - 2; NIL for record 1),
//          bytes 4-7 still the prev it had on the chain (i - 1), whose next
//          no longer names it; the title kept.
//   misc.dat at 28: free_head = the last record freed (2,000,000 - 1),
//          first = record 0, last = record 2,000,000 - 2.
std::string build_videos() {
  const std::string dir = make_bench_dir("waits-videos");
  constexpr int total = LIVE_VIDEOS + FREED_VIDEOS;
  std::vector<u8> dat(static_cast<std::size_t>(total) * VIDEO_LEN, 0);
  const auto at = [](int i) { return static_cast<recpos>(i) * VIDEO_LEN; };
  for (int i = 0; i < total; ++i) {
    u8* r = dat.data() + at(i);
    if (i % 2 == 0) {
      put_i32(r + L_NEXT, i + 2 < total ? at(i + 2) : NIL);
      put_i32(r + L_PREV, i >= 2 ? at(i - 2) : NIL);
    } else {
      put_i32(r + L_NEXT, i >= 3 ? at(i - 2) : NIL);
      put_i32(r + L_PREV, at(i - 1));
    }
    char title[TEXT_LEN + 1];
    std::snprintf(title, sizeof title, "V%07d%-12s", i, "");
    std::copy(title, title + TEXT_LEN, r + V_TITLE);
  }
  std::vector<u8> misc = empty_misc();
  put_header(misc, VIDEO_HEADER, at(total - 1), at(0), at(total - 2));
  write_file(dir, FILE_NAMES[VIDEO_DAT], dat);
  write_file(dir, FILE_NAMES[MISC_DAT], misc);
  return dir;
}

// One customer (customer.dat record 0, from the template, account name
// "CUSTOMER") owning 100,000 transactions, added one after another:
//   transaction i at i * 44, from the template (type ' ', date 01.01.80),
//   bytes 0-3 / 4-7 next / prev on transaction.dat's chain (i + 1, i - 1),
//   bytes 8-11 owner 0, bytes 12-15 / 16-19 next / prev on the customer's
//   chain (the same neighbours), NIL at the ends, title "T000000" at 24.
//   customer: links NIL / NIL, first transaction 0 at 28, last at 32.
//   misc.dat: transaction.dat header at 0 (NIL, 0, last), customer.dat's
//   at 12 (NIL, 0, 0).
std::string build_transactions() {
  const std::string dir = make_bench_dir("waits-transactions");
  std::vector<u8> dat(static_cast<std::size_t>(TRANSACTIONS) * TRANSACTION_LEN);
  const auto at = [](int i) { return static_cast<recpos>(i) * TRANSACTION_LEN; };
  for (int i = 0; i < TRANSACTIONS; ++i) {
    u8* r = dat.data() + at(i);
    std::copy(transaction_template.begin(), transaction_template.end(), r);
    const recpos next = i + 1 < TRANSACTIONS ? at(i + 1) : NIL;
    const recpos prev = i > 0 ? at(i - 1) : NIL;
    put_i32(r + L_NEXT, next);
    put_i32(r + L_PREV, prev);
    put_i32(r + T_OWNER, 0);
    put_i32(r + T_CHAIN_NEXT, next);
    put_i32(r + T_CHAIN_PREV, prev);
    char title[16];
    std::snprintf(title, sizeof title, "T%06d", i);
    std::copy(title, title + 7, r + T_FILM_TITLE);
  }
  customer_rec c = customer_template;
  put_i32(c.data() + L_NEXT, NIL);
  put_i32(c.data() + L_PREV, NIL);
  const char name[] = "CUSTOMER";
  std::copy(name, name + 8, c.begin() + C_ACCOUNT_NAME);
  put_i32(c.data() + C_FIRST_TRANSACTION, at(0));
  put_i32(c.data() + C_LAST_TRANSACTION, at(TRANSACTIONS - 1));
  std::vector<u8> misc = empty_misc();
  put_header(misc, TRANSACTION_HEADER, NIL, at(0), at(TRANSACTIONS - 1));
  put_header(misc, CUSTOMER_HEADER, NIL, 0, 0);
  write_file(dir, FILE_NAMES[TRANSACTION_DAT], dat);
  write_file(dir, FILE_NAMES[CUSTOMER_DAT], std::vector<u8>(c.begin(), c.end()));
  write_file(dir, FILE_NAMES[MISC_DAT], misc);
  return dir;
}

struct fixtures {
  std::string videos = build_videos();
  std::string transactions = build_transactions();
  ~fixtures() {
    remove_bench_dir(videos);
    remove_bench_dir(transactions);
  }
};

fixtures& files() {
  static fixtures f;
  return f;
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_FirstAdd_ChoosePosition(benchmark::State& state) {
  const std::string& dir = files().videos;
  counting_io io;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    auto fs = open_shop(dir, true, &io);
    const record_file videos = record_file_of(*fs, VIDEO_LAYOUT);
    const std::uint64_t before = io.total();
    const auto t0 = clock_type::now();
    file_header h = read_header(videos);
    const recpos p = choose_record_position(videos, h);
    const auto t1 = clock_type::now();
    calls += io.total() - before;
    if (p != static_cast<recpos>(LIVE_VIDEOS + FREED_VIDEOS - 1) * VIDEO_LEN) state.SkipWithError("wrong record");
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["calls"] = benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
}

// The same, with the start of the file set (six fstats, the journal
// looked at) counted in.
void BM_FirstAdd_StartAndChoose(benchmark::State& state) {
  const std::string& dir = files().videos;
  counting_io io;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    auto fs = open_shop(dir, true, &io);
    const record_file videos = record_file_of(*fs, VIDEO_LAYOUT);
    file_header h = read_header(videos);
    const recpos p = choose_record_position(videos, h);
    const auto t1 = clock_type::now();
    benchmark::DoNotOptimize(p);
    state.SetIterationTime(seconds(t1 - t0));
    state.PauseTiming();
    fs.reset();
    state.ResumeTiming();
  }
}

void BM_TransactionList_End(benchmark::State& state) {
  const std::string& dir = files().transactions;
  counting_io io;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    auto fs = open_shop(dir, true, &io);
    set_shop_files(fs.get());
    scripted_console con;
    init_screen();
    read_at(*fs, CUSTOMER_DAT, 0, customer_buf.data(), CUSTOMER_LEN);
    customer_pos = 0;
    transaction_buf.fill(0);
    transaction_pos = NIL;
    clock_type::time_point t0, t1;
    std::uint64_t before = 0;
    int asked = 0;
    con.generator = [&] {
      if (asked++ == 0) {
        before = io.total();
        t0 = clock_type::now();
        return keys::END;
      }
      t1 = clock_type::now();
      calls += io.total() - before;
      return keys::ESC;
    };
    browse_records(transaction_browse(nullptr));
    state.SetIterationTime(seconds(t1 - t0));
    char last[8];
    std::snprintf(last, sizeof last, "T%06d", TRANSACTIONS - 1);
    if (asked != 2 || scripted_console::row_text(24, 0, 7) != last)
      state.SkipWithError("End did not show the last rows");
    set_shop_files(nullptr);
  }
  state.counters["calls"] = benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_FirstAdd_ChoosePosition)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_FirstAdd_StartAndChoose)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_TransactionList_End)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

BENCHMARK_MAIN();
