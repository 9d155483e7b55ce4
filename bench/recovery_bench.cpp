// Start-up after a crash with a full journal, beside SQLite's recovery of
// its WAL after the same changes.  Each round, a child process opens the
// shop with checkpoints off (as if the count had not yet come), stores
// CHANGES new videos (each its own change, through the journal) and ends
// with _exit, as a killed program ends: no checkpoint, the journal full.
// A child does the same to SQLite (WAL, wal_autocheckpoint=0, one
// transaction per insert) and ends the same way.  The parent then times
// the next open: ours, the file set started and its recover() (the log
// read, checked against the files, each page made once in its last
// version without a sync, the log kept for the next checkpoint, which the
// untimed close makes); SQLite, the open and the
// first lookup (the WAL read and its index rebuilt).  Rounds interleave
// the two (the first turning), with two more to show where our time goes:
// the same recovery making no sync, and the log's reading (read_log: read,
// decoded, checked against the files) and making (the overlay made without the
// syncs) timed by themselves on the six files opened bare, the journal
// then cut by an untimed start; the first round is a warm-up.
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
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "storage/btree.h"
#include "storage/log/log_reader.h"
#include "storage/log/log_overlay.h"
#include "storage/log/log_fit.h"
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

// The log read and made by itself, without the syncs, on the six files
// and the journal opened bare (no file set, no lock, no cache): read_log
// timed whole, then its parts again on the same log (the journal read,
// decode_log, fit_log with its reads counted), then the overlay made.
// The processor time of this thread, ms: steadier than the wall time on
// a busy machine (the syncs' waits are not in it).
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct bare_times {
  double cpu = 0;  // of read_log and apply_log, without the parts timed again
  double read_log = 0, read = 0, decode = 0, fit = 0, apply = 0;
  std::uint64_t fit_preads = 0;
  std::size_t entries = 0;
};

bare_times bare_log_times(const std::string& dir) {
  using clk = std::chrono::steady_clock;
  const auto ms = [](clk::time_point a, clk::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  std::array<int, FILE_COUNT> fds{};
  for (int f = 0; f < FILE_COUNT; ++f) {
    fds[static_cast<std::size_t>(f)] =
        open((dir + "/" + FILE_NAMES[static_cast<std::size_t>(f)]).c_str(), O_RDWR | O_CLOEXEC);
    if (fds[static_cast<std::size_t>(f)] < 0) std::abort();
  }
  const int jfd = open((dir + "/" + JOURNAL_NAME).c_str(), O_RDONLY | O_CLOEXEC);
  if (jfd < 0) std::abort();
  bare_times t;
  const double c0 = cpu_ms();
  const auto t0 = clk::now();
  const decoded_log log = read_log(jfd, fds, real_io());
  const auto t1 = clk::now();
  t.cpu = cpu_ms() - c0;
  std::vector<u8> image;
  if (!read_whole(jfd, image)) std::abort();
  const auto t2 = clk::now();
  decoded_log again = decode_log(image, FILE_COUNT);
  const auto t3 = clk::now();
  counting_io counted;
  if (!fit_log(again, fds, counted)) std::abort();
  const auto t4 = clk::now();
  const double c4 = cpu_ms();
  if (log.state != log_state::committed || !log_overlay(log).make(fds, real_io(), false)) std::abort();
  const auto t5 = clk::now();
  t.cpu += cpu_ms() - c4;
  t.read_log = ms(t0, t1);
  t.read = ms(t1, t2);
  t.decode = ms(t2, t3);
  t.fit = ms(t3, t4);
  t.apply = ms(t4, t5);
  t.fit_preads = counted.preads;
  t.entries = log.entries.size();
  close(jfd);
  for (const int fd : fds) close(fd);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_bench_args(
          "recovery_bench", argc, argv,
          {int_flag("--rounds=", opt.rounds), int_flag("--keys=", opt.keys), int_flag("--changes=", opt.changes)}))
    return 2;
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
  std::vector<double> ratio, nosync_ratio, read_ms, apply_ms, bare_ratio, part_read, part_decode, part_fit;
  bare_times last{};
  std::array<std::vector<double>, 3> cpu;
  std::vector<double> cpu_bare;
  long long journal_bytes = 0, wal_bytes = 0;
  counting_io calls;  // the last round's start, ours
  for (int round = 0; round <= opt.rounds; ++round) {
    std::array<double, 3> t{}, c{};
    bare_times bt{};
    for (int k = 0; k < 4; ++k) {
      // 0 ours, 1 SQLite, 2 ours making no sync, 3 read_log and apply_log
      // without syncs by themselves (where the time goes)
      const int e = (round + k) % 4;
      std::vector<key20> batch;  // keys never stored before
      for (int i = 0; i < opt.changes; ++i) batch.push_back(new_key());
      if (e != 1) {
        in_killed_child([&] {
          auto fs = open_without_checkpoints(dir);
          for (const key20& key : batch) store(*fs, key);
          fs.release();  // no destructor: no checkpoint, the journal left full
        });
        journal_bytes = file_size(dir + "/videoshop.journal");
        if (e == 3) {
          bt = bare_log_times(dir);
          open_shop(dir, false, nullptr)->close();  // the journal cut, untimed
          continue;
        }
        counting_io counted;
        const double c0 = cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        auto fs = open_shop(dir, e == 0, &counted);
        const auto t1 = std::chrono::steady_clock::now();
        c[static_cast<std::size_t>(e)] = cpu_ms() - c0;
        t[static_cast<std::size_t>(e)] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (e == 0) calls = counted;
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
        const double c0 = cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        sqlite3* db = nullptr;
        sqlite3_stmt* sel = nullptr;
        if (sqlite3_open((dir + "/sqlite.db").c_str(), &db) != SQLITE_OK) std::abort();
        sqlite3_prepare_v2(db, "SELECT rec FROM videos WHERE title = ?", -1, &sel, nullptr);
        sqlite3_bind_text(sel, 1, reinterpret_cast<const char*>(batch.back().data()), KEY_LEN, SQLITE_STATIC);
        if (sqlite3_step(sel) != SQLITE_ROW) std::abort();
        const auto t1 = std::chrono::steady_clock::now();
        t[1] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        c[1] = cpu_ms() - c0;
        sqlite3_finalize(sel);
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
      }
    }
    std::fprintf(stderr,
                 "round %d%s: ours %.2f ms (journal %lld bytes), SQLite %.2f ms (WAL %lld bytes), ours making no "
                 "sync %.2f ms, read_log %.2f ms (read %.2f, decode %.2f, fit %.2f: %llu reads) + apply_log without "
                 "syncs %.2f ms\n",
                 round, round == 0 ? " (warm-up)" : "", t[0], journal_bytes, t[1], wal_bytes, t[2], bt.read_log,
                 bt.read, bt.decode, bt.fit, static_cast<unsigned long long>(bt.fit_preads), bt.apply);
    if (round == 0) continue;
    for (std::size_t e = 0; e < 3; ++e) ms[e].push_back(t[e]);
    ratio.push_back(t[0] / t[1]);
    nosync_ratio.push_back(t[2] / t[1]);
    read_ms.push_back(bt.read_log);
    apply_ms.push_back(bt.apply);
    bare_ratio.push_back((bt.read_log + bt.apply) / t[1]);
    part_read.push_back(bt.read);
    part_decode.push_back(bt.decode);
    part_fit.push_back(bt.fit);
    last = bt;
    for (std::size_t e = 0; e < 3; ++e) cpu[e].push_back(c[e]);
    cpu_bare.push_back(bt.cpu);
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
  std::printf(
      "\n| read_log ms: median (range) | apply_log without syncs ms (range) | the two/SQLite (range) "
      "|\n|--:|--:|--:|\n");
  std::printf("| %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) | %.2fx (%.2f-%.2f) |\n", median(read_ms), *mm(read_ms).first,
              *mm(read_ms).second, median(apply_ms), *mm(apply_ms).first, *mm(apply_ms).second, median(bare_ratio),
              *mm(bare_ratio).first, *mm(bare_ratio).second);
  std::printf(
      "\nread_log's parts, timed again on the same log: the journal read %.2f ms (%.2f-%.2f), decode_log %.2f ms "
      "(%.2f-%.2f), fit_log %.2f ms (%.2f-%.2f, %llu reads of the files for %zu entries)\n",
      median(part_read), *mm(part_read).first, *mm(part_read).second, median(part_decode), *mm(part_decode).first,
      *mm(part_decode).second, median(part_fit), *mm(part_fit).first, *mm(part_fit).second,
      static_cast<unsigned long long>(last.fit_preads), last.entries);
  std::printf("calls of the last start (ours): %llu preads, %llu pwrites, %llu fdatasyncs, %llu ftruncates\n",
              static_cast<unsigned long long>(calls.preads), static_cast<unsigned long long>(calls.pwrites),
              static_cast<unsigned long long>(calls.syncs), static_cast<unsigned long long>(calls.truncates));
  std::printf(
      "processor time (this thread), ms, median (range): ours %.2f (%.2f-%.2f), SQLite %.2f (%.2f-%.2f), ours making "
      "no sync %.2f (%.2f-%.2f), read_log + apply_log without syncs %.2f (%.2f-%.2f)\n",
      median(cpu[0]), *mm(cpu[0]).first, *mm(cpu[0]).second, median(cpu[1]), *mm(cpu[1]).first, *mm(cpu[1]).second,
      median(cpu[2]), *mm(cpu[2]).first, *mm(cpu[2]).second, median(cpu_bare), *mm(cpu_bare).first,
      *mm(cpu_bare).second);
  remove_bench_dir(dir);
  return 0;
}
