// Index and record-file speed on real files of 100,000 and 1,000,000 keys:
// lookups, keyed stores and removals, against the bare preads a lookup must
// make, SQLite (journal off, sync off, prepared statements) and LMDB
// (MDB_NOSYNC, one transaction per operation) doing the same work on the
// same keys.  Counters report system calls per operation (/proc/self/io).
//
// Our files are built the way the program builds them, record by record and
// node by node, so that their pages are cached as in real use.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>
#ifdef HAVE_LMDB
#include <lmdb.h>
#endif

#include "storage/btree.h"
#include "storage/handles.h"
#include "storage/record.h"

namespace {

using key20 = std::array<u8, 20>;
constexpr int REC = 60;
constexpr int CHURN = 10000;  // keys stored, then removed, per run of a write benchmark
constexpr int RUNS = 3;       // repetitions the write benchmarks allow for

long io_calls() {
  std::ifstream in("/proc/self/io");
  std::string name;
  long value = 0, total = 0;
  while (in >> name >> value)
    if (name == "syscr:" || name == "syscw:") total += value;
  return total;
}

key20 make_key(std::mt19937& rng) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  key20 k{};
  k.fill(' ');
  const int len = 12 + static_cast<int>(rng() % 9);
  for (int i = 0; i < len; ++i) k[i] = static_cast<u8>(alphabet[rng() % 62]);
  return k;
}

key20 folded(key20 k) {
  for (u8& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<u8>(c + 32);
  return k;
}

struct env {
  int n = 0;
  std::string dir;
  int data = -1, idx = -1, misc = -1;
  std::vector<key20> keys;   // present
  std::vector<key20> fresh;  // absent, for store then remove
  std::map<key20, recpos> fresh_pos;
  // Per engine: how many fresh keys were stored and how many removed, so that
  // repeated runs store new keys and remove stored ones.
  std::map<std::string, std::size_t> stored, removed;
  int height = 0;
  sqlite3* db = nullptr;
  sqlite3_stmt *sel = nullptr, *ins = nullptr, *del = nullptr;
#ifdef HAVE_LMDB
  MDB_env* lenv = nullptr;
  MDB_dbi dbi = 0;
#endif

  void use() {
    misc_fd = misc;
    index_fd = idx;
    key_len = 20;
    set_order();
    header_offset = VIDEO_HEADER;
  }

  recpos store(const key20& k) {
    use();
    file_header h = read_header(VIDEO_HEADER);
    const recpos p = choose_record_position(data, h, REC);
    if (index_insert(p, k.data()) != 0) return NIL;
    std::array<u8, REC> r{};
    put_i32(r.data(), NIL);
    put_i32(r.data() + 4, NIL);
    std::copy(k.begin(), k.end(), r.begin() + 8);
    link_and_store(data, p, r, h, VIDEO_HEADER);
    return p;
  }

  void build(int count) {
    n = count;
    char tmpl[] = "/tmp/videoshop-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    data = open((dir + "/video.dat").c_str(), O_RDWR | O_CREAT, 0666);
    idx = open((dir + "/video.idx").c_str(), O_RDWR | O_CREAT, 0666);
    misc = open((dir + "/misc.dat").c_str(), O_RDWR | O_CREAT, 0666);
    const std::vector<u8> nil(MISC_SIZE, 0xFF);
    if (pwrite(misc, nil.data(), nil.size(), 0) != MISC_SIZE) std::abort();
    forget_verified_free_lists();
    std::mt19937 rng(12345u + static_cast<unsigned>(count));
    std::map<key20, bool> seen;
    while (static_cast<int>(keys.size()) < count) {
      const key20 k = make_key(rng);
      if (!seen.emplace(folded(k), true).second) continue;
      if (store(k) != NIL) keys.push_back(k);
    }
    while (static_cast<int>(fresh.size()) < CHURN * RUNS) {
      const key20 k = make_key(rng);
      if (seen.emplace(folded(k), true).second) fresh.push_back(k);
    }
    // Height: root to leaf along the first children, plus the root.
    std::array<u8, NODESIZE> b{};
    recpos p = 0;
    for (height = 1;; ++height) {
      read_at(idx, p, b.data(), NODESIZE);
      p = node_view{b.data()}.child(0);
      if (is_nil(p)) break;
    }

    sqlite3_open((dir + "/sqlite.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE videos(title TEXT PRIMARY KEY COLLATE NOCASE, rec BLOB) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT rec FROM videos WHERE title = ?", -1, &sel, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO videos(title, rec) VALUES(?, ?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM videos WHERE title = ?", -1, &del, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const key20& k : keys) sqlite_insert(k);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

#ifdef HAVE_LMDB
    mdb_env_create(&lenv);
    mdb_env_set_mapsize(lenv, std::size_t{4} << 30);
    mdb_env_open(lenv, dir.c_str(), MDB_NOSYNC, 0664);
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
#endif
  }

  int sqlite_insert(const key20& k) {
    std::array<u8, REC> r{};
    sqlite3_bind_text(ins, 1, reinterpret_cast<const char*>(k.data()), 20, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, r.data(), REC, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(ins);
    sqlite3_reset(ins);
    return rc;
  }
#ifdef HAVE_LMDB
  void lmdb_put_in(MDB_txn* txn, const key20& k) {
    key20 f = folded(k);
    std::array<u8, REC> r{};
    MDB_val kv{20, f.data()};
    MDB_val vv{REC, r.data()};
    mdb_put(txn, dbi, &kv, &vv, MDB_NOOVERWRITE);
  }
#endif

  ~env() {
    sqlite3_finalize(sel);
    sqlite3_finalize(ins);
    sqlite3_finalize(del);
    sqlite3_close(db);
#ifdef HAVE_LMDB
    if (lenv != nullptr) mdb_env_close(lenv);
#endif
    const std::string rm = "rm -rf " + dir;
    if (std::system(rm.c_str()) != 0) std::perror("cleanup");
  }
};

env& get_env(int n) {
  static std::map<int, std::unique_ptr<env>> envs;
  auto& e = envs[n];
  if (!e) {
    e = std::make_unique<env>();
    e->build(n);
  }
  e->use();
  return *e;
}

void report(benchmark::State& state, long calls_before, const env& e) {
  state.counters["syscalls/op"] =
      benchmark::Counter(static_cast<double>(io_calls() - calls_before) / static_cast<double>(state.iterations()));
  state.counters["height"] = e.height;
}

void BM_Ours_Lookup(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::mt19937 rng(1);
  std::array<u8, REC> rec{};
  recpos p = NIL;
  const long before = io_calls();
  for (auto _ : state) {
    const key20& k = e.keys[rng() % e.keys.size()];
    btree_search(e.data, e.idx, p, rec, 20, k.data());
    benchmark::DoNotOptimize(p);
  }
  report(state, before, e);
}

void BM_Bare_Preads(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::mt19937 rng(1);
  const long nodes = file_size(e.idx) / NODESIZE;
  const long records = file_size(e.data) / REC;
  std::array<u8, NODESIZE> b{};
  const long before = io_calls();
  for (auto _ : state) {
    for (int i = 0; i < e.height; ++i) read_at(e.idx, static_cast<recpos>((rng() % nodes) * NODESIZE), b.data(), NODESIZE);
    read_at(e.data, static_cast<recpos>((rng() % records) * REC), b.data(), REC);
  }
  report(state, before, e);
}

void BM_Ours_Store(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::size_t& i = e.stored["ours"];
  const long before = io_calls();
  for (auto _ : state) {
    const key20& k = e.fresh[i++];
    e.fresh_pos[k] = e.store(k);
  }
  report(state, before, e);
}

void BM_Ours_Remove(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::size_t& i = e.removed["ours"];
  std::array<u8, REC> rec{};
  const long before = io_calls();
  for (auto _ : state) {
    const key20& k = e.fresh[i++];
    const recpos p = e.fresh_pos[k];
    read_at(e.data, p, rec.data(), REC);  // the record as stored, as the screens hold it
    btree_delete(e.data, p, rec, VIDEO_HEADER, k.data(), 20, e.idx);
  }
  report(state, before, e);
}

void BM_SQLite_Lookup(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::mt19937 rng(1);
  const long before = io_calls();
  for (auto _ : state) {
    const key20& k = e.keys[rng() % e.keys.size()];
    sqlite3_bind_text(e.sel, 1, reinterpret_cast<const char*>(k.data()), 20, SQLITE_STATIC);
    if (sqlite3_step(e.sel) != SQLITE_ROW) state.SkipWithError("not found");
    benchmark::DoNotOptimize(sqlite3_column_blob(e.sel, 0));
    sqlite3_reset(e.sel);
  }
  report(state, before, e);
}

void BM_SQLite_Store(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::size_t& i = e.stored["sqlite"];
  const long before = io_calls();
  for (auto _ : state)
    if (e.sqlite_insert(e.fresh[i++]) != SQLITE_DONE) state.SkipWithError("insert");
  report(state, before, e);
}

void BM_SQLite_Remove(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::size_t& i = e.removed["sqlite"];
  const long before = io_calls();
  for (auto _ : state) {
    sqlite3_bind_text(e.del, 1, reinterpret_cast<const char*>(e.fresh[i++].data()), 20, SQLITE_STATIC);
    if (sqlite3_step(e.del) != SQLITE_DONE) state.SkipWithError("delete");
    sqlite3_reset(e.del);
  }
  report(state, before, e);
}

#ifdef HAVE_LMDB
void BM_LMDB_Lookup(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::mt19937 rng(1);
  const long before = io_calls();
  for (auto _ : state) {
    key20 f = folded(e.keys[rng() % e.keys.size()]);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(e.lenv, nullptr, MDB_RDONLY, &txn);
    MDB_val kv{20, f.data()}, vv{};
    if (mdb_get(txn, e.dbi, &kv, &vv) != 0) state.SkipWithError("not found");
    benchmark::DoNotOptimize(vv.mv_data);
    mdb_txn_abort(txn);
  }
  report(state, before, e);
}

void BM_LMDB_Store(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::size_t& i = e.stored["lmdb"];
  const long before = io_calls();
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(e.lenv, nullptr, 0, &txn);
    e.lmdb_put_in(txn, e.fresh[i++]);
    mdb_txn_commit(txn);
  }
  report(state, before, e);
}

void BM_LMDB_Remove(benchmark::State& state) {
  env& e = get_env(static_cast<int>(state.range(0)));
  std::size_t& i = e.removed["lmdb"];
  const long before = io_calls();
  for (auto _ : state) {
    key20 f = folded(e.fresh[i++]);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(e.lenv, nullptr, 0, &txn);
    MDB_val kv{20, f.data()};
    if (mdb_del(txn, e.dbi, &kv, nullptr) != 0) state.SkipWithError("delete");
    mdb_txn_commit(txn);
  }
  report(state, before, e);
}
#endif

void sizes(benchmark::internal::Benchmark* b) { b->Arg(100000)->Arg(1000000); }
void churn(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Arg(1000000)->Iterations(CHURN)->Repetitions(RUNS);
}

}  // namespace

BENCHMARK(BM_Bare_Preads)->Apply(sizes);
BENCHMARK(BM_Ours_Lookup)->Apply(sizes);
BENCHMARK(BM_SQLite_Lookup)->Apply(sizes);
BENCHMARK(BM_Ours_Store)->Apply(churn);
BENCHMARK(BM_Ours_Remove)->Apply(churn);
BENCHMARK(BM_SQLite_Store)->Apply(churn);
BENCHMARK(BM_SQLite_Remove)->Apply(churn);
#ifdef HAVE_LMDB
BENCHMARK(BM_LMDB_Lookup)->Apply(sizes);
BENCHMARK(BM_LMDB_Store)->Apply(churn);
BENCHMARK(BM_LMDB_Remove)->Apply(churn);
#endif

BENCHMARK_MAIN();
