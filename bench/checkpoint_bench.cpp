// The key that triggers a checkpoint, in milliseconds, at 1,000,000 and
// 10,000,000 records, beside SQLite's checkpoint of the same changes.
//
// Ours runs as the program does, durable (one flush per change) with the
// program's checkpoint rule: the 1000th change since the last checkpoint
// makes it (the files written since are synced, a new log header written
// and synced).  Each round stores 1000 new videos, each its own change,
// timed one by one: the trigger is the change during which the checkpoint
// count moved; the time spent in fdatasync during it is taken apart.
// SQLite runs in WAL with synchronous=FULL (one flush per commit),
// wal_autocheckpoint=0 and the same 1000 inserts, each its own
// transaction, then PRAGMA wal_checkpoint(TRUNCATE), timed.  Rounds
// interleave the two (the first turning); round 0 is a warm-up.
//
//   checkpoint_bench [--rounds=N (5)] [--keys=1000000,10000000] [--changes=N (1000)]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "storage/btree.h"
#include "storage/file_set.h"
#include "storage/record.h"

namespace {

using key20 = std::array<u8, KEY_LEN>;
using record = std::array<u8, VIDEO_LEN>;
using clock_type = std::chrono::steady_clock;
// Keys per step while building, so ten million keys take 10,000 commits.
constexpr int BUILD_BATCH = 1000;

struct options {
  int rounds = 5;
  std::vector<int> sizes{1000000, 10000000};
  // With the program's rule of a checkpoint every 1000 changes, a round of fewer changes may hold
  // no checkpoint at all; main leaves such rounds out of the table.
  int changes = 1000;
} opt;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The time our storage spends in fdatasync, and how many.
struct timing_io final : storage_io {
  double sync_ms = 0;
  int syncs = 0;
  // Only fdatasync is timed; every other call goes through the base storage_io untimed.
  int fdatasync(int fd) override {
    const auto t0 = clock_type::now();
    const int r = storage_io::fdatasync(fd);
    sync_ms += ms_since(t0);
    ++syncs;
    return r;
  }
};

record record_for(const key20& k) {
  record r{};
  // The first two 4-byte fields are set to NIL and the title goes at V_TITLE; every other byte
  // stays zero.
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  std::copy(k.begin(), k.end(), r.begin() + V_TITLE);
  return r;
}

// The key goes into the index first, and any nonzero result ends the run, before the record is
// linked and written; callers wrap each call in a step.
void store(file_set& fs, const key20& k) {
  const keyed_file f = keyed_file_of(fs, VIDEO_LAYOUT);
  file_header h = read_header(f.data);
  const recpos p = choose_record_position(f.data, h);
  record r = record_for(k);
  if (index_insert(f, p, k.data()) != 0) std::abort();
  link_and_store(f.data, p, r, h);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err);
    std::exit(1);
  }
}

struct shop {
  int n = 0;
  std::string dir;
  std::mt19937 rng;
  std::set<key20> seen;
  timing_io io;
  std::unique_ptr<file_set> fs;
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;

  key20 new_key() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (;;) {
      key20 k{};
      k.fill(' ');
      // Titles are 12 to 20 characters drawn from 36 symbols, padded with blanks to KEY_LEN.
      const int len = 12 + static_cast<int>(rng() % 9);
      for (int i = 0; i < len; ++i) k[static_cast<std::size_t>(i)] = static_cast<u8>(alphabet[rng() % 36]);
      // The seen set turns away repeats, so every key is new to both stores.
      if (seen.insert(k).second) return k;
    }
  }

  void insert(const key20& k) {
    const record r = record_for(k);
    // SQLITE_STATIC means k must stay alive until the step, which it does because reset runs right
    // after; the record is copied with SQLITE_TRANSIENT.
    sqlite3_bind_text(ins, 1, reinterpret_cast<const char*>(k.data()), KEY_LEN, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, r.data(), VIDEO_LEN, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }

  void build(int count) {
    n = count;
    // The seed depends on the count, so a given size builds the same keys on every run.
    rng.seed(99u + static_cast<unsigned>(count));
    dir = make_bench_dir("checkpoint");
    {
      auto bulk = open_shop(dir, false, nullptr);
      sqlite3_open((dir + "/sqlite.db").c_str(), &db);
      // The build runs without flushes on both sides: our bulk file set is opened without sync,
      // and SQLite has synchronous=OFF inside one transaction.
      exec(db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
      // A negative cache_size is in KiB, so shifting the byte count right by 10 gives SQLite the
      // same cache as the file set's default.
      exec(db, ("PRAGMA cache_size=-" + std::to_string(file_set_options{}.cache_bytes >> 10)).c_str());
      exec(db, "PRAGMA mmap_size=2147418112; PRAGMA wal_autocheckpoint=0");
      exec(db, "CREATE TABLE videos(title TEXT PRIMARY KEY COLLATE NOCASE, rec BLOB) WITHOUT ROWID");
      sqlite3_prepare_v2(db, "INSERT INTO videos(title, rec) VALUES(?, ?)", -1, &ins, nullptr);
      exec(db, "BEGIN");
      for (int done = 0; done < count;) {
        step s(*bulk);
        for (int i = 0; i < BUILD_BATCH && done < count; ++i, ++done) {
          const key20 k = new_key();
          store(*bulk, k);
          insert(k);
        }
        s.commit();
      }
      // The WAL is checkpointed and truncated, so the timed rounds start from an empty log.
      exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
      bulk->close();
    }
    // From here on, each SQLite commit flushes, matching our durable file set opened below.
    exec(db, "PRAGMA synchronous=FULL");
    file_set_options o;  // the program's: durable, a checkpoint each 1000 changes
    o.io = &io;
    fs = open_shop(dir, o);
  }

  struct ours_round {
    double trigger_ms = -1, normal_ms = 0, trigger_sync_ms = 0;
    int trigger_at = -1, trigger_syncs = 0;
  };
  ours_round run_ours(const std::vector<key20>& batch) {
    ours_round r;
    std::vector<double> normal;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::uint64_t c0 = fs->checkpoints();
      const double s0 = io.sync_ms;
      const int n0 = io.syncs;
      const auto t0 = clock_type::now();
      step s(*fs);
      store(*fs, batch[i]);
      s.commit();
      const double t = ms_since(t0);
      // A change counts as the trigger when the checkpoint count moved during it; if two did, the
      // later one is kept.
      if (fs->checkpoints() != c0) {
        r.trigger_ms = t;
        r.trigger_at = static_cast<int>(i) + 1;
        // The sync time and count are differences from just before this change, so they cover only
        // the triggering change.
        r.trigger_sync_ms = io.sync_ms - s0;
        r.trigger_syncs = io.syncs - n0;
      } else {
        normal.push_back(t);
      }
    }
    // The median is taken over the other changes only, so the trigger does not raise it.
    r.normal_ms = median(normal);
    return r;
  }

  struct sqlite_round {
    double checkpoint_ms = 0, normal_ms = 0;
  };
  sqlite_round run_sqlite(const std::vector<key20>& batch) {
    sqlite_round r;
    std::vector<double> normal;
    for (const key20& k : batch) {
      const auto t0 = clock_type::now();
      // No BEGIN is open, so each insert commits, and flushes, as its own transaction.
      insert(k);
      normal.push_back(ms_since(t0));
    }
    r.normal_ms = median(normal);
    const auto t0 = clock_type::now();
    // The checkpoint is timed apart from the inserts, as the counterpart of our triggering change.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    r.checkpoint_ms = ms_since(t0);
    return r;
  }

  ~shop() {
    // The statement is finalized before the database is closed, and the file set is closed before
    // its directory is removed.
    sqlite3_finalize(ins);
    sqlite3_close(db);
    fs.reset();
    remove_bench_dir(dir);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!parse_bench_args("checkpoint_bench", argc, argv,
                        {int_flag("--rounds=", opt.rounds),
                         int_flag("--changes=", opt.changes),
                         {"--keys=", [](const char* v) { opt.sizes = size_list(v); }}}))
    return 2;
  // Zero rounds or changes, or an empty key list, would leave nothing to measure, so the run ends
  // with 2.
  if (opt.rounds < 1 || opt.changes < 1 || opt.sizes.empty()) return 2;
  std::fprintf(stderr, "load at start %s\n", load().c_str());
  std::vector<std::unique_ptr<shop>> shops;
  for (int n : opt.sizes) {
    shops.push_back(std::make_unique<shop>());
    shops.back()->build(n);
    std::fprintf(stderr, "built %d keys\n", n);
  }
  struct row {
    std::vector<double> trigger, normal, sync, sq_ckpt, sq_normal, ratio;
    int trigger_at = -1, syncs = 0;
  };
  std::vector<row> rows(shops.size());
  // This makes rounds + 1 passes, because round 0 is the warm-up and is left out of the table.
  for (int round = 0; round <= opt.rounds; ++round) {
    std::fprintf(stderr, "round %d%s, load %s\n", round, round == 0 ? " (warm-up)" : "", load().c_str());
    for (std::size_t si = 0; si < shops.size(); ++si) {
      shop& s = *shops[si];
      std::vector<key20> batch;
      // Each round uses fresh keys, and the same batch goes to both stores.
      for (int i = 0; i < opt.changes; ++i) batch.push_back(s.new_key());
      shop::ours_round o;
      shop::sqlite_round q;
      for (int k = 0; k < 2; ++k) {
        // On even rounds ours runs first, and on odd rounds SQLite does, so neither always runs on
        // a warmer cache.
        if ((round + k) % 2 == 0)
          o = s.run_ours(batch);
        else
          q = s.run_sqlite(batch);
      }
      std::fprintf(stderr,
                   "  %s: ours: change %d triggered the checkpoint: %.2f ms (%d syncs, %.2f ms of them), other "
                   "changes %.2f ms; SQLite: wal_checkpoint(TRUNCATE) %.2f ms, inserts %.2f ms\n",
                   size_name(s.n).c_str(), o.trigger_at, o.trigger_ms, o.trigger_syncs, o.trigger_sync_ms, o.normal_ms,
                   q.checkpoint_ms, q.normal_ms);
      // The warm-up round, and rounds where no change triggered a checkpoint, are printed but not
      // kept.
      if (round == 0 || o.trigger_at < 0) continue;
      row& r = rows[si];
      r.trigger.push_back(o.trigger_ms);
      r.normal.push_back(o.normal_ms);
      r.sync.push_back(o.trigger_sync_ms);
      r.sq_ckpt.push_back(q.checkpoint_ms);
      r.sq_normal.push_back(q.normal_ms);
      // The ratio is taken round by round, so its median is not the ratio of the two medians.
      r.ratio.push_back(o.trigger_ms / q.checkpoint_ms);
      r.trigger_at = o.trigger_at;
      r.syncs = o.trigger_syncs;
    }
  }
  // Each cell shows the median with the minimum and maximum in brackets, or "-" when no round was
  // kept.
  const auto mr = [](const std::vector<double>& v, const char* unit = "") {
    if (v.empty()) return std::string("-");
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char b[96];
    std::snprintf(b, sizeof b, "%.2f%s (%.2f-%.2f)", median(v), unit, *lo, *hi);
    return std::string(b);
  };
  std::printf(
      "| records | ours: the triggering change, ms | its syncs | ms in them | ours: another change, ms | SQLite "
      "wal_checkpoint(TRUNCATE), ms | SQLite: an insert, ms | trigger/SQLite checkpoint |\n");
  std::printf("|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (std::size_t si = 0; si < shops.size(); ++si) {
    const row& r = rows[si];
    std::printf("| %s | %s | %d | %s | %s | %s | %s | %s |\n", size_name(shops[si]->n).c_str(), mr(r.trigger).c_str(),
                r.syncs, mr(r.sync).c_str(), mr(r.normal).c_str(), mr(r.sq_ckpt).c_str(), mr(r.sq_normal).c_str(),
                mr(r.ratio, "x").c_str());
  }
  std::printf("Load (1, 5, 15 min) at the end: %s\n", load().c_str());
  return 0;
}
