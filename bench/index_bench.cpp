// Keyed-file speed on files of 100,000 and 1,000,000 keys: lookups, keyed
// stores (index, record and header as one step) and removals, against the
// bare reads a lookup's path needs, SQLite and LMDB doing the same work on
// the same keys, in two pairings of equal guarantees:
//
//   fast     ours without syncs (VIDEOSHOP_SYNC=0)  SQLite WAL, synchronous=OFF  LMDB MDB_WRITEMAP|MDB_NOSYNC
//   durable  ours with syncs (the default)          SQLite WAL, synchronous=FULL LMDB MDB_WRITEMAP synced
//
// In both pairings every engine makes each operation all or nothing against
// a killed process; in the durable one a finished operation also survives a
// power loss.  SQLite runs as our program does: one process holding its
// lock for the whole run (locking_mode=EXCLUSIVE), prepared statements, one
// transaction per operation, and a page cache of the same budget as ours
// (64 MiB) and reads through a mapping of its file (mmap_size).  LMDB is
// opened with MDB_WRITEMAP, makes one write transaction per store and
// removal and one read transaction (renewed) per lookup; it has no cache of
// its own but reads and writes the system's through its map.
//
// Steady measurement, all in this one process: every engine runs the same
// operation on the same inputs in rounds, interleaved (round 1: ours,
// SQLite, LMDB; round 2: SQLite, LMDB, ours; ... the first engine rotating
// so that none always follows the same one).  Round 0 is a warm-up,
// reported apart; the timed rounds give the median and the range; a last
// round, not timed, counts every system call with the kernel's tracepoint
// (which would slow the timed ones).  Every store run stores keys never
// stored before in that engine (the same ones for every engine in a round),
// and the removal run after it removes them, last stored first, so the
// files keep their size.  Ours removes with the record bytes the store left
// (what the screens hold after a lookup) rather than reading them again.
// Lookups make no flush, so they run in the fast pairing only.
//
// Per operation: ns (wall), flush = fsync + fdatasync calls + writes to
// O_DSYNC descriptors (LMDB's synced meta page), sys = every system call
// (counted round), calls = the system calls our storage makes (through a
// counting storage_io), ckpt = our checkpoints.
//
//   index_bench [--rounds=N (9)] [--keys=100000,1000000] [--lookups=N]
//               [--fast-ops=N (0: lookups only)] [--durable-ops=N] [--pairing=fast|durable|both]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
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
using clock_type = std::chrono::steady_clock;
constexpr int SAMPLE = 1 << 20;  // keys looked up, in this order, by every engine
constexpr int BUILD_BATCH = 1000;
constexpr std::size_t SCRATCH_PAGES = 2048;
// Ours (the program's default) and SQLite's, alike.
const std::size_t CACHE_BYTES = file_set_options{}.cache_bytes;

enum pairing { FAST = 0, DURABLE = 1 };
const char* pairing_name(int p) { return p == FAST ? "fast" : "durable"; }
// FLOOR: the unit a write's floor is made of, beside the stores: one
// 512-byte pwrite to a page of a cached scratch file (fast), the same and
// an fdatasync of it (durable).
enum engine { BARE = 0, OURS = 1, SQLITE = 2, LMDB = 3, FLOOR = 4 };
const char* engine_name(int e, int pairing = 0) {
  static const char* names[] = {"bare reads", "ours", "SQLite", "LMDB"};
  if (e == FLOOR) return pairing == 0 ? "one pwrite" : "pwrite+fdatasync";
  return names[e];
}
enum operation { LOOKUP = 0, STORE = 1, REMOVE = 2 };
const char* op_name(int o) {
  static const char* names[] = {"lookup", "store", "remove"};
  return names[o];
}

struct options {
  int rounds = 9;  // timed, after the warm-up
  std::vector<int> sizes{100000, 1000000};
  int lookups = 200000;
  int fast_ops = 4000;
  int durable_ops = 1000;
  bool fast = true, durable = true;
};
options opt;

int write_ops(int p) { return p == FAST ? opt.fast_ops : opt.durable_ops; }

// The processor time of this thread (user and system): what a run costs
// whatever else the machine does meanwhile.
double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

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
  recpos pos;
  record rec;
};

// One measured run: time and counts per operation.
struct measure {
  double ns = 0, cpu = 0, flush = 0, sys = -1, calls = -1, ckpt = -1;
};

struct env {
  int n = 0;
  int mode = FAST;
  std::string dir;
  counting_io io;
  std::unique_ptr<file_set> fs;
  std::mt19937 rng;
  std::set<key20> seen;             // folded, every key ever made
  std::vector<key20> keys;          // present
  std::vector<int> sample;          // indexes into keys
  std::vector<recpos> path_nodes;   // the nodes each sampled lookup visits, root first
  std::vector<int> path_start;      // into path_nodes, SAMPLE + 1 entries
  std::vector<recpos> path_record;  // the record each sampled lookup reads
  int raw_idx = -1, raw_dat = -1, scratch = -1;
  std::vector<key20> batch;         // the keys of the current store run
  std::vector<stored> ours_stored;  // what ours' store run left, for its removal
  sqlite3* db = nullptr;
  sqlite3_stmt *sel = nullptr, *ins = nullptr, *del = nullptr;
#ifdef HAVE_LMDB
  MDB_env* lenv = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* reader = nullptr;
#endif

  keyed_file video() { return keyed_file_of(*fs, VIDEO_LAYOUT); }

  key20 new_key() {
    for (;;) {
      const key20 k = make_key(rng);
      if (seen.insert(folded(k)).second) return k;
    }
  }

  void build(int count) {
    n = count;
    rng.seed(12345u + static_cast<unsigned>(count));
    dir = make_bench_dir("bench");
    fs = open_shop(dir, false, &io);
    const keyed_file f = video();
    record r{};
    while (static_cast<int>(keys.size()) < count) {
      // Many stores to one step: the files come out as one store at a time
      // would leave them, in fewer journal writes.
      step s(*fs);
      for (int i = 0; i < BUILD_BATCH && static_cast<int>(keys.size()) < count; ++i) {
        const key20 k = new_key();
        if (store(f, k, r) == NIL) std::abort();
        keys.push_back(k);
      }
      s.commit();
    }
    fs->checkpoint();
    for (int i = 0; i < SAMPLE; ++i) sample.push_back(static_cast<int>(rng() % keys.size()));
    record_paths();
    raw_idx = open((dir + "/video.idx").c_str(), O_RDONLY | O_CLOEXEC);
    raw_dat = open((dir + "/video.dat").c_str(), O_RDONLY | O_CLOEXEC);
    scratch = open((dir + "/scratch").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const std::vector<u8> zeros(SCRATCH_PAGES * NODESIZE, 0);
    if (scratch < 0 || pwrite(scratch, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size()))
      std::abort();
    fdatasync(scratch);

    sqlite3_open((dir + "/sqlite.db").c_str(), &db);
    exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
    exec(("PRAGMA cache_size=-" + std::to_string(CACHE_BYTES >> 10)).c_str());
    // Reads through a mapping of the file, as ours read the record file:
    // the setting SQLite's best users give a read-heavy database (as much
    // as the library allows, more than the file at 10M keys).
    exec("PRAGMA mmap_size=2147418112");
    exec("CREATE TABLE videos(title TEXT PRIMARY KEY COLLATE NOCASE, rec BLOB) WITHOUT ROWID;");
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
    // MDB_WRITEMAP: a commit writes into the shared mapping instead of a
    // pwrite per page, as LMDB's users open it for speed; the same
    // guarantee against a killed process, and in the durable pairing its
    // commit flushes the map (msync) instead of the descriptor.
    if (mdb_env_open(lenv, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0664) != 0) std::abort();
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
    mdb_txn_begin(lenv, nullptr, MDB_RDONLY, &reader);
    mdb_txn_reset(reader);
#endif
    mode = FAST;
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
  // without syncs (its normal end checkpoints; its cache is then warmed by
  // a lookup of every key), SQLite and LMDB change their sync setting in
  // place.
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

  // Runs one engine's part of a round; nullopt-like (ns < 0) where the
  // engine is not built.
  measure run(int eng, int op, int round, bool count_syscalls) {
    const std::uint64_t syncs0 = sync_calls();
    const std::uint64_t calls0 = io.total();
    const std::uint64_t ckpt0 = fs->checkpoints();
    std::unique_ptr<syscall_counter> sc;
    if (count_syscalls) sc = std::make_unique<syscall_counter>();
    const std::uint64_t sys0 = sc ? sc->value() : 0;
    const double cpu0 = thread_cpu_ns();
    const auto t0 = clock_type::now();
    const int ops = eng == FLOOR   ? floor_run()
                    : op == LOOKUP ? lookup_run(eng, round)
                    : op == STORE  ? store_run(eng)
                                   : remove_run(eng);
    const auto t1 = clock_type::now();
    const double cpu1 = thread_cpu_ns();
    measure m;
    const double per = 1.0 / ops;
    m.cpu = (cpu1 - cpu0) * per;
    if (sc && sc->ok()) m.sys = static_cast<double>(sc->value() - sys0 - 1) * per;
    m.ns = std::chrono::duration<double, std::nano>(t1 - t0).count() * per;
    m.flush = static_cast<double>(sync_calls() - syncs0) * per;
    if (eng == OURS) {
      m.calls = static_cast<double>(io.total() - calls0) * per;
      m.ckpt = static_cast<double>(fs->checkpoints() - ckpt0) * per;
    }
    return m;
  }

  int lookup_run(int eng, int round) {
    const std::size_t from = static_cast<std::size_t>(round) * static_cast<std::size_t>(opt.lookups);
    const std::size_t to = from + static_cast<std::size_t>(opt.lookups);
    const keyed_file f = video();
    std::array<u8, NODESIZE> b{};
    record rec{};
    recpos p = NIL;
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t s = i % SAMPLE;
      const key20& k = keys[static_cast<std::size_t>(sample[s])];
      switch (eng) {
        case BARE:
          for (int j = path_start[s]; j < path_start[s + 1]; ++j)
            if (pread(raw_idx, b.data(), NODESIZE, path_nodes[static_cast<std::size_t>(j)]) != NODESIZE) std::abort();
          if (pread(raw_dat, b.data(), VIDEO_LEN, path_record[s]) != VIDEO_LEN) std::abort();
          break;
        case OURS:
          btree_search(f, p, rec, k.data());
          if (is_nil(p)) std::abort();
          break;
        case SQLITE:
          sqlite3_bind_text(sel, 1, reinterpret_cast<const char*>(k.data()), KEY_LEN, SQLITE_STATIC);
          if (sqlite3_step(sel) != SQLITE_ROW) std::abort();
          std::memcpy(rec.data(), sqlite3_column_blob(sel, 0), VIDEO_LEN);
          sqlite3_reset(sel);
          break;
#ifdef HAVE_LMDB
        case LMDB: {
          key20 fk = folded(k);
          mdb_txn_renew(reader);
          MDB_val kv{20, fk.data()}, vv{};
          if (mdb_get(reader, dbi, &kv, &vv) != 0) std::abort();
          std::memcpy(rec.data(), vv.mv_data, VIDEO_LEN);
          mdb_txn_reset(reader);
          break;
        }
#endif
      }
    }
    return opt.lookups;
  }

  int floor_run() {
    std::array<u8, NODESIZE> page{};
    for (std::size_t i = 0; i < batch.size(); ++i) {
      page[0] = static_cast<u8>(i);
      const off_t at = static_cast<off_t>((rng() % SCRATCH_PAGES) * NODESIZE);
      if (pwrite(scratch, page.data(), NODESIZE, at) != NODESIZE) std::abort();
      if (mode == DURABLE && fdatasync(scratch) != 0) std::abort();
    }
    return static_cast<int>(batch.size());
  }

  int store_run(int eng) {
    switch (eng) {
      case OURS: {
        const keyed_file f = video();
        ours_stored.clear();
        for (const key20& k : batch) {
          stored s{NIL, {}};
          s.pos = store(f, k, s.rec);
          if (is_nil(s.pos)) std::abort();
          ours_stored.push_back(s);
        }
        break;
      }
      case SQLITE:
        for (const key20& k : batch)
          if (sqlite_insert(k) != SQLITE_DONE) std::abort();
        break;
#ifdef HAVE_LMDB
      case LMDB:
        for (const key20& k : batch) {
          MDB_txn* txn = nullptr;
          mdb_txn_begin(lenv, nullptr, 0, &txn);
          lmdb_put_in(txn, k);
          if (mdb_txn_commit(txn) != 0) std::abort();
        }
        break;
#endif
    }
    return static_cast<int>(batch.size());
  }

  int remove_run(int eng) {
    switch (eng) {
      case OURS: {
        const keyed_file f = video();
        for (std::size_t i = batch.size(); i-- > 0;) {
          const stored& s = ours_stored[i];
          btree_delete(f, s.pos, s.rec, batch[i].data());
        }
        ours_stored.clear();
        break;
      }
      case SQLITE:
        for (std::size_t i = batch.size(); i-- > 0;) {
          sqlite3_bind_text(del, 1, reinterpret_cast<const char*>(batch[i].data()), KEY_LEN, SQLITE_STATIC);
          if (sqlite3_step(del) != SQLITE_DONE || sqlite3_changes(db) != 1) std::abort();
          sqlite3_reset(del);
        }
        break;
#ifdef HAVE_LMDB
      case LMDB:
        for (std::size_t i = batch.size(); i-- > 0;) {
          key20 fk = folded(batch[i]);
          MDB_txn* txn = nullptr;
          mdb_txn_begin(lenv, nullptr, 0, &txn);
          MDB_val kv{20, fk.data()};
          if (mdb_del(txn, dbi, &kv, nullptr) != 0) std::abort();
          if (mdb_txn_commit(txn) != 0) std::abort();
        }
        break;
#endif
    }
    return static_cast<int>(batch.size());
  }

  void new_batch(int ops) {
    batch.clear();
    for (int i = 0; i < ops; ++i) batch.push_back(new_key());
  }

  // The files as storage/check finds them after the runs.
  std::string check() { return check_data_file(video()); }

  // The bytes on disk (LMDB's file, written through its map, is as long
  // as the map and sparse).
  long long file_bytes(const char* name) const {
    struct stat st {};
    return stat((dir + "/" + name).c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
  }

  ~env() {
    sqlite3_finalize(sel);
    sqlite3_finalize(ins);
    sqlite3_finalize(del);
    sqlite3_close(db);
#ifdef HAVE_LMDB
    if (reader != nullptr) mdb_txn_abort(reader);
    if (lenv != nullptr) mdb_env_close(lenv);
#endif
    if (raw_idx >= 0) close(raw_idx);
    if (raw_dat >= 0) close(raw_dat);
    if (scratch >= 0) close(scratch);
    fs.reset();
    remove_bench_dir(dir);
  }
};

std::vector<int> engines_of(int op) {
  std::vector<int> e;
  if (op == LOOKUP) e.push_back(BARE);
  if (op == STORE) e.push_back(FLOOR);
  e.push_back(OURS);
  e.push_back(SQLITE);
#ifdef HAVE_LMDB
  e.push_back(LMDB);
#endif
  return e;
}

// Results: [pairing][op][size index][engine] -> warm-up, timed rounds, counted round.
struct series {
  measure warm;
  std::vector<measure> rounds;
  measure counted;
};
using key_t = std::array<int, 4>;
std::map<key_t, series> results;

std::string num(double v, int decimals = 0) {
  if (v < 0) return "-";
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // Thousands separated by commas in the integral part.
  const char* dot = std::strchr(buf, '.');
  const int whole = dot != nullptr ? static_cast<int>(dot - buf) : len;
  std::string s;
  for (int i = 0; i < len; ++i) {
    if (i > 0 && i < whole && (whole - i) % 3 == 0) s += ',';
    s += buf[i];
  }
  return s;
}

void run_pairing(std::vector<std::unique_ptr<env>>& envs, int pairing) {
  for (auto& e : envs) e->set_mode(pairing);
  // --fast-ops=0: the fast pairing's lookups alone (its stores and
  // removals left to another run).
  std::vector<int> ops = pairing == FAST ? std::vector<int>{LOOKUP, STORE, REMOVE} : std::vector<int>{STORE, REMOVE};
  if (pairing == FAST && opt.fast_ops == 0) ops = {LOOKUP};
  const int last = opt.rounds + 1;  // the counted round
  for (int round = 0; round <= last; ++round) {
    std::fprintf(stderr, "%s round %d%s, load %s\n", pairing_name(pairing), round,
                 round == 0      ? " (warm-up)"
                 : round == last ? " (counting system calls, not timed)"
                                 : "",
                 load().c_str());
    for (std::size_t si = 0; si < envs.size(); ++si) {
      env& e = *envs[si];
      e.new_batch(write_ops(pairing));
      for (int op : ops) {
        std::vector<int> order = engines_of(op);
        // The engine that goes first turns with the round (the bare reads
        // and the write floor stay first: they are floors, not peers).
        const std::size_t first = op == LOOKUP || op == STORE ? 1 : 0;
        std::rotate(order.begin() + static_cast<long>(first),
                    order.begin() + static_cast<long>(first + static_cast<std::size_t>(round) % (order.size() - first)),
                    order.end());
        for (int eng : order) {
          const measure m = e.run(eng, op, round, round == last);
          series& s = results[{pairing, op, static_cast<int>(si), eng}];
          if (round == 0)
            s.warm = m;
          else if (round == last)
            s.counted = m;
          else
            s.rounds.push_back(m);
          std::fprintf(stderr, "  %s %s %s %s: %s ns/op (cpu %s), %s flush/op%s%s\n", pairing_name(pairing),
                       size_name(e.n).c_str(), op_name(op), engine_name(eng, pairing), num(m.ns).c_str(),
                       num(m.cpu).c_str(), num(m.flush, 2).c_str(),
                       m.sys >= 0 ? (", " + num(m.sys, 2) + " sys/op").c_str() : "",
                       m.calls >= 0 ? (", " + num(m.calls, 2) + " calls/op").c_str() : "");
        }
      }
    }
  }
}

void print_tables(const std::vector<std::unique_ptr<env>>& envs) {
  for (int pairing : {FAST, DURABLE}) {
    if ((pairing == FAST && !opt.fast) || (pairing == DURABLE && !opt.durable)) continue;
    std::printf("\n#### %s pairing\n\n", pairing_name(pairing));
    std::printf(
        "| op | keys | engine | ns/op: median | range | warm-up | other/ours (range) | cpu ns/op | cpu other/ours "
        "| flush/op | sys/op | ours calls/op | ckpt/op |\n");
    std::printf("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    for (int op : {LOOKUP, STORE, REMOVE}) {
      for (std::size_t si = 0; si < envs.size(); ++si) {
        const auto ours_it = results.find({pairing, op, static_cast<int>(si), OURS});
        if (ours_it == results.end()) continue;
        const series& ours = ours_it->second;
        for (int eng : engines_of(op)) {
          const series& s = results[{pairing, op, static_cast<int>(si), eng}];
          std::vector<double> ns, cpu, flush, ratio, cpu_ratio, calls, ckpt;
          for (std::size_t r = 0; r < s.rounds.size(); ++r) {
            const measure& m = s.rounds[r];
            ns.push_back(m.ns);
            cpu.push_back(m.cpu);
            flush.push_back(m.flush);
            calls.push_back(m.calls);
            ckpt.push_back(m.ckpt);
            ratio.push_back(m.ns / ours.rounds[r].ns);
            cpu_ratio.push_back(m.cpu / ours.rounds[r].cpu);
          }
          const auto [lo, hi] = std::minmax_element(ns.begin(), ns.end());
          const auto [rlo, rhi] = std::minmax_element(ratio.begin(), ratio.end());
          const std::string r =
              eng == OURS ? "1" : num(median(ratio), 2) + "x (" + num(*rlo, 2) + "-" + num(*rhi, 2) + ")";
          const std::string cr = eng == OURS ? "1" : num(median(cpu_ratio), 2) + "x";
          std::printf("| %s | %s | %s | %s | %s-%s | %s | %s | %s | %s | %s | %s | %s | %s |\n", op_name(op),
                      size_name(envs[si]->n).c_str(), engine_name(eng, pairing), num(median(ns)).c_str(),
                      num(*lo).c_str(), num(*hi).c_str(), num(s.warm.ns).c_str(), r.c_str(), num(median(cpu)).c_str(),
                      cr.c_str(), num(median(flush), 2).c_str(), num(s.counted.sys, 2).c_str(),
                      eng == OURS ? num(median(calls), 2).c_str() : "-",
                      eng == OURS ? num(median(ckpt), 4).c_str() : "-");
        }
      }
    }
  }
  std::printf(
      "\nMemory: ours a page cache of at most %zu MiB (the index, misc.dat and the pages changes hold) and the "
      "record file read through a read-only mapping of the system's page cache; SQLite cache_size %zu MiB "
      "over its file read from the system's page cache; LMDB maps its file and has no cache of its own.\n",
      CACHE_BYTES >> 20, CACHE_BYTES >> 20);
  for (const auto& e : envs)
    std::printf(
        "Ours at %s keys: the cache holds %s bytes (frames, their bookkeeping, the table and the index's "
        "array).\n",
        size_name(e->n).c_str(), num(static_cast<double>(e->fs->cache_memory())).c_str());
  for (const auto& e : envs)
    std::printf(
        "Files at %s keys (bytes on disk): ours video.idx %s + video.dat %s bytes, SQLite %s bytes, LMDB %s bytes.\n",
        size_name(e->n).c_str(), num(static_cast<double>(e->file_bytes("video.idx"))).c_str(),
        num(static_cast<double>(e->file_bytes("video.dat"))).c_str(),
        num(static_cast<double>(e->file_bytes("sqlite.db"))).c_str(),
        num(static_cast<double>(e->file_bytes("data.mdb"))).c_str());
}

bool parse(int argc, char** argv) {
  if (!parse_bench_args("index_bench", argc, argv,
                        {int_flag("--rounds=", opt.rounds),
                         int_flag("--lookups=", opt.lookups),
                         int_flag("--fast-ops=", opt.fast_ops),
                         int_flag("--durable-ops=", opt.durable_ops),
                         {"--pairing=",
                          [](const char* v) {
                            opt.fast = std::strcmp(v, "durable") != 0;
                            opt.durable = std::strcmp(v, "fast") != 0;
                          }},
                         {"--keys=", [](const char* v) { opt.sizes = size_list(v); }}}))
    return false;
  return opt.rounds >= 1 && opt.lookups > 0 && opt.fast_ops >= 0 && opt.durable_ops > 0 && !opt.sizes.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) return 2;
  std::fprintf(stderr, "load at start %s\n", load().c_str());
  std::vector<std::unique_ptr<env>> envs;
  for (int n : opt.sizes) {
    envs.push_back(std::make_unique<env>());
    envs.back()->build(n);
    std::fprintf(stderr, "built %d keys\n", n);
  }
  note_sync_fds();
  std::fprintf(stderr, "descriptors opened with O_DSYNC or O_SYNC: %d\n", sync_fd_count());
  {
    const syscall_counter probe;
    if (!probe.ok()) std::fprintf(stderr, "system calls cannot be counted here (perf_event_open refused): sys is -\n");
  }
  if (opt.fast) run_pairing(envs, FAST);
  if (opt.durable) run_pairing(envs, DURABLE);
  print_tables(envs);
  std::printf("Load (1, 5, 15 min) at the end: %s\n", load().c_str());
  for (const auto& e : envs) {
    const std::string fault = e->check();
    std::printf("%s keys: storage/check %s\n", size_name(e->n).c_str(),
                fault.empty() ? "finds the files consistent" : fault.c_str());
  }
  return 0;
}
