// Start-up after a crash with a full journal, beside SQLite's recovery of
// its WAL after the same changes.  Each round, a child process opens the
// shop with checkpoints off (as if the count had not yet come), stores
// CHANGES new videos (each its own change, through the journal) and ends
// with _exit, as a killed program ends: no checkpoint, the journal full.
// A child does the same to SQLite (WAL, wal_autocheckpoint=0, one
// transaction per insert) and ends the same way.  The parent then times
// the next open: ours, the file set started and its recover() (the log
// read, checked against the files, each page made once in its last
// version, the files synced, the journal cut); SQLite, the open and the
// first lookup (the WAL read and its index rebuilt).  Rounds interleave
// the two (the first turning), with a third to show where our time goes:
// the same recovery making no sync; the first round is a warm-up.
//
//   recovery_bench [--rounds=N (7)] [--keys=N (100000)] [--changes=N (1000)]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "storage/btree.h"
#include "storage/record.h"

namespace {

using key20 = std::array<u8, KEY_LEN>;
using record = std::array<u8, VIDEO_LEN>;

struct options {
  int rounds = 7;
  int keys = 100000;
  int changes = 1000;
} opt;

std::mt19937 rng(4242u);
std::set<key20> seen;

key20 new_key() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (;;) {
    key20 k{};
    k.fill(' ');
    const int len = 12 + static_cast<int>(rng() % 9);
    for (int i = 0; i < len; ++i) k[static_cast<std::size_t>(i)] = static_cast<u8>(alphabet[rng() % 36]);
    if (seen.insert(k).second) return k;
  }
}

record record_for(const key20& k) {
  record r{};
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  std::copy(k.begin(), k.end(), r.begin() + V_TITLE);
  return r;
}

void store(file_set& fs, const key20& k) {
  const keyed_file f = keyed_file_of(fs, VIDEO_LAYOUT);
  file_header h = read_header(f.data);
  const recpos p = choose_record_position(f.data, h);
  record r = record_for(k);
  step s(fs);
  if (index_insert(f, p, k.data()) != 0) std::abort();
  link_and_store(f.data, p, r, h);
  s.commit();
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err);
    std::exit(1);
  }
}

void sqlite_insert(sqlite3_stmt* ins, const key20& k) {
  const record r = record_for(k);
  sqlite3_bind_text(ins, 1, reinterpret_cast<const char*>(k.data()), KEY_LEN, SQLITE_STATIC);
  sqlite3_bind_blob(ins, 2, r.data(), VIDEO_LEN, SQLITE_TRANSIENT);
  if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
  sqlite3_reset(ins);
}

sqlite3* open_db(const std::string& dir, sqlite3_stmt** ins) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/sqlite.db").c_str(), &db) != SQLITE_OK) std::abort();
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=-65536");
  exec(db, "CREATE TABLE IF NOT EXISTS videos(title TEXT PRIMARY KEY COLLATE NOCASE, rec BLOB) WITHOUT ROWID");
  if (ins != nullptr) sqlite3_prepare_v2(db, "INSERT INTO videos(title, rec) VALUES(?, ?)", -1, ins, nullptr);
  return db;
}

// Runs f in a child that ends as a killed process does, and waits for it.
template <typename F>
void in_killed_child(F f) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    f();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

std::unique_ptr<file_set> open_without_checkpoints(const std::string& dir) {
  file_set_options o;
  o.sync = false;  // the child's changes need not be durable: the disk is not cut
  o.checkpoint_changes = UINT32_MAX;
  o.checkpoint_bytes = SIZE_MAX;
  return open_shop(dir, o);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0)
      opt.rounds = std::atoi(a.c_str() + 9);
    else if (a.rfind("--keys=", 0) == 0)
      opt.keys = std::atoi(a.c_str() + 7);
    else if (a.rfind("--changes=", 0) == 0)
      opt.changes = std::atoi(a.c_str() + 10);
    else {
      std::fprintf(stderr, "recovery_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (opt.rounds < 1 || opt.keys < 0 || opt.changes < 1) return 2;
  const std::string dir = make_bench_dir("recovery");
  {
    auto fs = open_shop(dir, false, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3* db = open_db(dir, &ins);
    exec(db, "BEGIN");
    for (int i = 0; i < opt.keys; ++i) {
      const key20 k = new_key();
      store(*fs, k);
      sqlite_insert(ins, k);
    }
    exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_finalize(ins);
    sqlite3_close(db);
    fs->close();
  }
  std::array<std::vector<double>, 3> ms;
  std::vector<double> ratio, nosync_ratio;
  long long journal_bytes = 0, wal_bytes = 0;
  for (int round = 0; round <= opt.rounds; ++round) {
    std::array<double, 3> t{};
    for (int k = 0; k < 3; ++k) {
      const int e = (round + k) % 3;  // 0 ours, 1 SQLite, 2 ours making no sync (where the time goes)
      std::vector<key20> batch;       // keys never stored before
      for (int i = 0; i < opt.changes; ++i) batch.push_back(new_key());
      if (e != 1) {
        in_killed_child([&] {
          auto fs = open_without_checkpoints(dir);
          for (const key20& key : batch) store(*fs, key);
          fs.release();  // no destructor: no checkpoint, the journal left full
        });
        journal_bytes = file_size(dir + "/videoshop.journal");
        const auto t0 = std::chrono::steady_clock::now();
        auto fs = open_shop(dir, e == 0, nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        t[static_cast<std::size_t>(e)] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        fs->close();
      } else {
        in_killed_child([&] {
          sqlite3_stmt* ins = nullptr;
          sqlite3* db = open_db(dir, &ins);
          exec(db, "PRAGMA synchronous=OFF");  // as ours' child: the disk is not cut
          for (const key20& key : batch) sqlite_insert(ins, key);
          // no finalize, no close: the WAL left as a killed process leaves it
        });
        wal_bytes = file_size(dir + "/sqlite.db-wal");
        const auto t0 = std::chrono::steady_clock::now();
        sqlite3* db = nullptr;
        sqlite3_stmt* sel = nullptr;
        if (sqlite3_open((dir + "/sqlite.db").c_str(), &db) != SQLITE_OK) std::abort();
        sqlite3_prepare_v2(db, "SELECT rec FROM videos WHERE title = ?", -1, &sel, nullptr);
        sqlite3_bind_text(sel, 1, reinterpret_cast<const char*>(batch.back().data()), KEY_LEN, SQLITE_STATIC);
        if (sqlite3_step(sel) != SQLITE_ROW) std::abort();
        const auto t1 = std::chrono::steady_clock::now();
        t[1] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        sqlite3_finalize(sel);
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
      }
    }
    std::fprintf(stderr,
                 "round %d%s: ours %.2f ms (journal %lld bytes), SQLite %.2f ms (WAL %lld bytes), ours making no "
                 "sync %.2f ms\n",
                 round, round == 0 ? " (warm-up)" : "", t[0], journal_bytes, t[1], wal_bytes, t[2]);
    if (round == 0) continue;
    for (std::size_t e = 0; e < 3; ++e) ms[e].push_back(t[e]);
    ratio.push_back(t[0] / t[1]);
    nosync_ratio.push_back(t[2] / t[1]);
  }
  std::printf(
      "| keys | changes | ours ms: median (range) | SQLite ms: median (range) | ours/SQLite (range) | ours "
      "making no sync ms (range) | that/SQLite (range) |\n");
  std::printf("|--:|--:|--:|--:|--:|--:|--:|\n");
  const auto mm = [](const std::vector<double>& v) { return std::minmax_element(v.begin(), v.end()); };
  std::printf(
      "| %d | %d | %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) | %.2fx (%.2f-%.2f) | %.2f (%.2f-%.2f) | %.2fx (%.2f-%.2f) |\n",
      opt.keys, opt.changes, median(ms[0]), *mm(ms[0]).first, *mm(ms[0]).second, median(ms[1]), *mm(ms[1]).first,
      *mm(ms[1]).second, median(ratio), *mm(ratio).first, *mm(ratio).second, median(ms[2]), *mm(ms[2]).first,
      *mm(ms[2]).second, median(nosync_ratio), *mm(nosync_ratio).first, *mm(nosync_ratio).second);
  remove_bench_dir(dir);
  return 0;
}
