// Keyed-file speed on files of 100,000 and 1,000,000 keys: lookups, keyed
// stores (index, record and header as one step) and removals, against the
// bare reads a lookup's path needs, SQLite and LMDB doing the same work on
// the same keys, in two pairings of equal guarantees:
//
//   fast     ours without syncs (VIDEOSHOP_SYNC=0)  SQLite WAL, synchronous=OFF  LMDB MDB_NOSYNC
//   durable  ours with syncs (the default)          SQLite WAL, synchronous=FULL LMDB synced
//
// In both pairings every engine makes each operation all or nothing against
// a killed process; in the durable one a finished operation also survives a
// power loss.  SQLite runs as our program does: one process holding its
// lock for the whole run (locking_mode=EXCLUSIVE), prepared statements, one
// transaction per operation, and a page cache of the same budget as ours
// (64 MiB).  LMDB makes one write transaction per store and removal.
//
// Counters per operation: sys = read and write system calls (pread, pwrite;
// /proc/self/io), sync = fsync and fdatasync calls (counted for every
// library), and for ours calls = every system call storage makes (reads,
// writes, syncs, truncations, size looks).
//
// The stores of a run are removed by the following removal run, last stored
// first, and the removal passes the record bytes the store left (what the
// screens hold after a lookup) rather than reading them again.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>
#ifdef HAVE_LMDB
#include <lmdb.h>
#endif

#include "bench/bench_support.h"
#include "storage/btree.h"
#include "storage/check.h"
#include "storage/file_set.h"
#include "storage/record.h"

namespace {

using key20 = std::array<u8, KEY_LEN>;
using record = std::array<u8, VIDEO_LEN>;
constexpr int SAMPLE = 1 << 20;  // keys looked up, in this order, by every engine
constexpr int BUILD_BATCH = 1000;

enum pairing { FAST = 0, DURABLE = 1 };
const char* pairing_name(int p) { return p == FAST ? "fast" : "durable"; }
// Stores (then as many removals) per benchmark run.
int write_iterations(int p) { return p == FAST ? 2000 : 500; }

key20 make_key(std::mt19937& rng) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  key20 k{};
  k.fill(' ');
  const int len = 12 + static_cast<int>(rng() % 9);
  for (int i = 0; i < len; ++i) k[static_cast<std::size_t>(i)] = static_cast<u8>(alphabet[rng() % 62]);
  return k;
}

key20 folded(key20 k) {
  for (u8& c : k) c = FOLD[c];
  return k;
}

record record_for(const key20& k) {
  record r{};
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  std::copy(k.begin(), k.end(), r.begin() + V_TITLE);
  return r;
}

// A keyed store as the Add screens make it: the position chosen (free list
// first), then the key and the linked record as one step.  r is left as
// written, as the screens hold it.
recpos store(const keyed_file& f, const key20& k, record& r) {
  file_header h = read_header(f.data);
  const recpos p = choose_record_position(f.data, h);
  r = record_for(k);
  step s(f.fs());
  if (index_insert(f, p, k.data()) != 0) {
    s.commit();
    return NIL;
  }
  link_and_store(f.data, p, r, h);
  s.commit();
  return p;
}

struct stored {
  key20 key;
  recpos pos;
  record rec;
};

struct env {
  int n = 0;
  int mode = FAST;
  std::string dir;
  counting_io io;
  std::unique_ptr<file_set> fs;
  std::vector<key20> keys;    // present
  std::vector<key20> fresh;   // absent, for store then remove
  std::vector<int> sample;    // indexes into keys
  std::vector<recpos> path_nodes;   // the nodes each sampled lookup visits, root first
  std::vector<int> path_start;      // into path_nodes, SAMPLE + 1 entries
  std::vector<recpos> path_record;  // the record each sampled lookup reads
  int raw_idx = -1, raw_dat = -1;
  // Stored by a store run, waiting for the removal run, per engine.
  std::vector<stored> ours_stack;
  std::size_t sqlite_count = 0, lmdb_count = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt *sel = nullptr, *ins = nullptr, *del = nullptr;
#ifdef HAVE_LMDB
  MDB_env* lenv = nullptr;
  MDB_dbi dbi = 0;
#endif

  keyed_file video() { return keyed_file_of(*fs, VIDEO_LAYOUT); }

  void build(int count) {
    n = count;
    dir = make_bench_dir("bench");
    fs = open_shop(dir, false, &io);
    std::mt19937 rng(12345u + static_cast<unsigned>(count));
    std::set<key20> seen;
    const keyed_file f = video();
    record r{};
    while (static_cast<int>(keys.size()) < count) {
      // Many stores to one step: the files come out as one store at a time
      // would leave them, in fewer journal writes.
      step batch(*fs);
      for (int i = 0; i < BUILD_BATCH && static_cast<int>(keys.size()) < count;) {
        const key20 k = make_key(rng);
        if (!seen.insert(folded(k)).second) continue;
        if (store(f, k, r) == NIL) std::abort();
        keys.push_back(k);
        ++i;
      }
      batch.commit();
    }
    while (static_cast<int>(fresh.size()) < write_iterations(FAST)) {
      const key20 k = make_key(rng);
      if (seen.insert(folded(k)).second) fresh.push_back(k);
    }
    for (int i = 0; i < SAMPLE; ++i) sample.push_back(static_cast<int>(rng() % keys.size()));
    record_paths();
    raw_idx = open((dir + "/video.idx").c_str(), O_RDONLY | O_CLOEXEC);
    raw_dat = open((dir + "/video.dat").c_str(), O_RDONLY | O_CLOEXEC);

    sqlite3_open((dir + "/sqlite.db").c_str(), &db);
    exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
         "PRAGMA cache_size=-65536;"
         "CREATE TABLE videos(title TEXT PRIMARY KEY COLLATE NOCASE, rec BLOB) WITHOUT ROWID;");
    sqlite3_prepare_v2(db, "SELECT rec FROM videos WHERE title = ?", -1, &sel, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO videos(title, rec) VALUES(?, ?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM videos WHERE title = ?", -1, &del, nullptr);
    exec("BEGIN");
    for (const key20& k : keys) sqlite_insert(k);
    exec("COMMIT");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");

#ifdef HAVE_LMDB
    mdb_env_create(&lenv);
    mdb_env_set_mapsize(lenv, std::size_t{4} << 30);
    if (mdb_env_open(lenv, dir.c_str(), MDB_NOSYNC, 0664) != 0) std::abort();
    MDB_txn* txn = nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i % 10000 == 0) {
        if (txn != nullptr) mdb_txn_commit(txn);
        mdb_txn_begin(lenv, nullptr, 0, &txn);
        if (i == 0) mdb_dbi_open(txn, nullptr, 0, &dbi);
      }
      lmdb_put_in(txn, keys[i]);
    }
    mdb_txn_commit(txn);
    mdb_env_sync(lenv, 1);
#endif
    fdatasync(fs->fd(VIDEO_DAT));
    fdatasync(fs->fd(VIDEO_IDX));
  }

  // Walks the tree for each sampled key as btree_search does, keeping the
  // positions it reads.
  void record_paths() {
    const keyed_file f = video();
    std::array<u8, NODESIZE> buf{};
    const node_view nv = view_of(f, buf);
    for (int s : sample) {
      path_start.push_back(static_cast<int>(path_nodes.size()));
      const u8* k = keys[static_cast<std::size_t>(s)].data();
      for (recpos p = 0;;) {
        path_nodes.push_back(p);
        read_node(f, p, buf);
        const search_result r = node_search(nv, k);
        if (r.found) {
          path_record.push_back(nv.data_pos(r.index));
          break;
        }
        p = nv.child(r.index);
        if (is_nil(p)) std::abort();
      }
    }
    path_start.push_back(static_cast<int>(path_nodes.size()));
  }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql, err);
      std::exit(1);
    }
  }

  int sqlite_insert(const key20& k) {
    const record r = record_for(k);
    sqlite3_bind_text(ins, 1, reinterpret_cast<const char*>(k.data()), KEY_LEN, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, r.data(), VIDEO_LEN, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(ins);
    sqlite3_reset(ins);
    return rc;
  }
#ifdef HAVE_LMDB
  void lmdb_put_in(MDB_txn* txn, const key20& k) {
    key20 f = folded(k);
    record r = record_for(k);
    MDB_val kv{20, f.data()};
    MDB_val vv{VIDEO_LEN, r.data()};
    if (mdb_put(txn, dbi, &kv, &vv, MDB_NOOVERWRITE) != 0) std::abort();
  }
#endif

  // Both pairings run on the same files: ours is started again with or
  // without syncs (its cache then warmed by a lookup of every key), SQLite
  // and LMDB change their sync setting in place.
  void set_mode(int m) {
    if (m == mode) return;
    mode = m;
    fs.reset();
    fs = open_shop(dir, m == DURABLE, &io);
    const keyed_file f = video();
    record r{};
    recpos p = NIL;
    for (const key20& k : keys) btree_search(f, p, r, k.data());
    exec(m == DURABLE ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
#ifdef HAVE_LMDB
    mdb_env_set_flags(lenv, MDB_NOSYNC, m == DURABLE ? 0 : 1);
#endif
  }

  // The files as storage/check finds them after the runs.
  std::string check() {
    return check_data_file(video());
  }

  ~env() {
    sqlite3_finalize(sel);
    sqlite3_finalize(ins);
    sqlite3_finalize(del);
    sqlite3_close(db);
#ifdef HAVE_LMDB
    if (lenv != nullptr) mdb_env_close(lenv);
#endif
    if (raw_idx >= 0) close(raw_idx);
    if (raw_dat >= 0) close(raw_dat);
    fs.reset();
    remove_bench_dir(dir);
  }
};

std::map<int, std::unique_ptr<env>>& envs() {
  static std::map<int, std::unique_ptr<env>> e;
  return e;
}

env& get_env(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& e = envs()[n];
  if (!e) {
    e = std::make_unique<env>();
    e->build(n);
  }
  e->set_mode(static_cast<int>(state.range(1)));
  return *e;
}

// Counts from the start of a benchmark's timed loop.
struct counts {
  const env& e;
  long io = io_calls();
  std::uint64_t syncs = sync_calls();
  std::uint64_t ours = e.io.total();
  explicit counts(const env& en) : e(en) {}
  void report(benchmark::State& state, bool ours_too) const {
    const auto per = [&](double v) { return benchmark::Counter(v / static_cast<double>(state.iterations())); };
    state.counters["sys"] = per(static_cast<double>(io_calls() - io));
    state.counters["sync"] = per(static_cast<double>(sync_calls() - syncs));
    if (ours_too) state.counters["calls"] = per(static_cast<double>(e.io.total() - ours));
  }
};

void BM_Bare_Reads(benchmark::State& state) {
  env& e = get_env(state);
  std::array<u8, NODESIZE> b{};
  std::size_t i = 0;
  double levels = 0;
  const counts c(e);
  for (auto _ : state) {
    const std::size_t s = i++ % SAMPLE;
    for (int j = e.path_start[s]; j < e.path_start[s + 1]; ++j)
      if (pread(e.raw_idx, b.data(), NODESIZE, e.path_nodes[static_cast<std::size_t>(j)]) != NODESIZE) std::abort();
    if (pread(e.raw_dat, b.data(), VIDEO_LEN, e.path_record[s]) != VIDEO_LEN) std::abort();
    levels += e.path_start[s + 1] - e.path_start[s];
  }
  c.report(state, false);
  state.counters["levels"] = benchmark::Counter(levels / static_cast<double>(state.iterations()));
}

void BM_Ours_Lookup(benchmark::State& state) {
  env& e = get_env(state);
  const keyed_file f = e.video();
  record rec{};
  recpos p = NIL;
  std::size_t i = 0;
  const counts c(e);
  for (auto _ : state) {
    btree_search(f, p, rec, e.keys[static_cast<std::size_t>(e.sample[i++ % SAMPLE])].data());
    if (is_nil(p)) state.SkipWithError("not found");
  }
  c.report(state, true);
}

void BM_SQLite_Lookup(benchmark::State& state) {
  env& e = get_env(state);
  std::size_t i = 0;
  const counts c(e);
  for (auto _ : state) {
    const key20& k = e.keys[static_cast<std::size_t>(e.sample[i++ % SAMPLE])];
    sqlite3_bind_text(e.sel, 1, reinterpret_cast<const char*>(k.data()), KEY_LEN, SQLITE_STATIC);
    if (sqlite3_step(e.sel) != SQLITE_ROW) state.SkipWithError("not found");
    benchmark::DoNotOptimize(sqlite3_column_blob(e.sel, 0));
    sqlite3_reset(e.sel);
  }
  c.report(state, false);
}

void BM_Ours_Store(benchmark::State& state) {
  env& e = get_env(state);
  const keyed_file f = e.video();
  const counts c(e);
  for (auto _ : state) {
    stored s{e.fresh[e.ours_stack.size()], NIL, {}};
    s.pos = store(f, s.key, s.rec);
    if (is_nil(s.pos)) state.SkipWithError("store");
    e.ours_stack.push_back(s);
  }
  c.report(state, true);
}

void BM_Ours_Remove(benchmark::State& state) {
  env& e = get_env(state);
  const keyed_file f = e.video();
  const counts c(e);
  for (auto _ : state) {
    if (e.ours_stack.empty()) {
      state.SkipWithError("nothing stored");
      break;
    }
    const stored& s = e.ours_stack.back();
    btree_delete(f, s.pos, s.rec, s.key.data());
    e.ours_stack.pop_back();
  }
  c.report(state, true);
}

void BM_SQLite_Store(benchmark::State& state) {
  env& e = get_env(state);
  const counts c(e);
  for (auto _ : state)
    if (e.sqlite_insert(e.fresh[e.sqlite_count++]) != SQLITE_DONE) state.SkipWithError("insert");
  c.report(state, false);
}

void BM_SQLite_Remove(benchmark::State& state) {
  env& e = get_env(state);
  const counts c(e);
  for (auto _ : state) {
    const key20& k = e.fresh[--e.sqlite_count];
    sqlite3_bind_text(e.del, 1, reinterpret_cast<const char*>(k.data()), KEY_LEN, SQLITE_STATIC);
    if (sqlite3_step(e.del) != SQLITE_DONE || sqlite3_changes(e.db) != 1) state.SkipWithError("delete");
    sqlite3_reset(e.del);
  }
  c.report(state, false);
}

#ifdef HAVE_LMDB
void BM_LMDB_Lookup(benchmark::State& state) {
  env& e = get_env(state);
  std::size_t i = 0;
  const counts c(e);
  for (auto _ : state) {
    key20 f = folded(e.keys[static_cast<std::size_t>(e.sample[i++ % SAMPLE])]);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(e.lenv, nullptr, MDB_RDONLY, &txn);
    MDB_val kv{20, f.data()}, vv{};
    if (mdb_get(txn, e.dbi, &kv, &vv) != 0) state.SkipWithError("not found");
    benchmark::DoNotOptimize(vv.mv_data);
    mdb_txn_abort(txn);
  }
  c.report(state, false);
}

void BM_LMDB_Store(benchmark::State& state) {
  env& e = get_env(state);
  const counts c(e);
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(e.lenv, nullptr, 0, &txn);
    e.lmdb_put_in(txn, e.fresh[e.lmdb_count++]);
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit");
  }
  c.report(state, false);
}

void BM_LMDB_Remove(benchmark::State& state) {
  env& e = get_env(state);
  const counts c(e);
  for (auto _ : state) {
    key20 f = folded(e.fresh[--e.lmdb_count]);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(e.lenv, nullptr, 0, &txn);
    MDB_val kv{20, f.data()};
    if (mdb_del(txn, e.dbi, &kv, nullptr) != 0) state.SkipWithError("delete");
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit");
  }
  c.report(state, false);
}
#endif

using bench_fn = void (*)(benchmark::State&);

void lookups(int mode, const char* name, bench_fn fn) {
  for (int n : {100000, 1000000})
    benchmark::RegisterBenchmark((std::string(pairing_name(mode)) + "/" + name).c_str(), fn)
        ->Args({n, mode})
        ->MinTime(0.5)
        ->ArgNames({"keys", "durable"});
}

void writes(int mode, const char* engine, bench_fn store_fn, bench_fn remove_fn) {
  for (int n : {100000, 1000000}) {
    for (auto [op, fn] : {std::pair{"Store", store_fn}, std::pair{"Remove", remove_fn}})
      benchmark::RegisterBenchmark((std::string(pairing_name(mode)) + "/" + engine + "_" + op).c_str(), fn)
          ->Args({n, mode})
          ->Iterations(write_iterations(mode))
          ->ArgNames({"keys", "durable"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int mode : {FAST, DURABLE}) {
    lookups(mode, "Bare_Reads", BM_Bare_Reads);
    lookups(mode, "Ours_Lookup", BM_Ours_Lookup);
    lookups(mode, "SQLite_Lookup", BM_SQLite_Lookup);
#ifdef HAVE_LMDB
    lookups(mode, "LMDB_Lookup", BM_LMDB_Lookup);
#endif
    writes(mode, "Ours", BM_Ours_Store, BM_Ours_Remove);
    writes(mode, "SQLite", BM_SQLite_Store, BM_SQLite_Remove);
#ifdef HAVE_LMDB
    writes(mode, "LMDB", BM_LMDB_Store, BM_LMDB_Remove);
#endif
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [n, e] : envs()) {
    const std::string fault = e->check();
    std::fprintf(stderr, "%d keys: storage/check %s\n", n, fault.empty() ? "finds the files consistent" : fault.c_str());
  }
  envs().clear();
  return 0;
}
