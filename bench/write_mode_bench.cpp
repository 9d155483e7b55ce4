// How a finished change reaches the six files, two ways, on the same
// change stream: (a) a pwrite of each 512-byte page, (b) a memcpy into a
// MAP_SHARED writable mapping of the file, grown ahead with fallocate so
// that a full disk fails at the growth and never as a SIGBUS later.  Both
// make the same journal append first (one write of the pages and a header,
// then one fdatasync in the durable pairing, none in the fast one), and
// both checkpoint every 1000 changes as the program does: in the durable
// pairing an fdatasync of the file (msync first for the mapping), which
// makes the mapping's pages clean and read-only again, so their next
// write faults; in the fast pairing no sync, as the program with
// VIDEOSHOP_SYNC=0 makes none (the system writes the pages back when it
// likes, which also makes them fault again).
//
// A change writes 3 to 5 pages, as a store or removal does: all but one
// scattered over the file (index nodes, the header, a neighbour record),
// one at the file's end on every fourth change (a record appended).
// Rounds interleave the two ways (the first one turning with the round);
// the table gives the median and the range per change, and b/a, with the
// checkpoints and without them (what a change costs at the key that makes
// no checkpoint), and a checkpoint's median time.
//
//   write_mode_bench [--rounds=N (7)] [--fast-ops=N (20000)]
//                    [--durable-ops=N (500)] [--file-mib=N (64)]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr std::size_t PAGE = 512;
constexpr std::size_t GROW = std::size_t{1} << 20;     // fallocate ahead by this much
constexpr std::size_t RESERVE = std::size_t{4} << 30;  // address space mapped once
constexpr int CHECKPOINT_CHANGES = 1000;

struct options {
  int rounds = 7;
  int fast_ops = 20000;
  int durable_ops = 500;
  std::size_t file_bytes = std::size_t{64} << 20;
} opt;

enum way { PWRITE = 0, MMAP = 1 };
const char* way_name(int w) { return w == PWRITE ? "pwrite of each page" : "memcpy into MAP_SHARED"; }

struct target {
  int fd = -1;
  int journal = -1;
  off_t journal_end = 0;
  std::size_t size = 0;       // the file's bytes in use
  std::size_t allocated = 0;  // grown ahead (the mapping way)
  u8* map = nullptr;
  int since_checkpoint = 0;
  double checkpoint_ns = 0;  // of the current run
  int checkpoints = 0;

  void open_files(const std::string& dir, const char* name, int way) {
    fd = open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    journal = open((dir + "/" + name + ".journal").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || journal < 0) std::abort();
    const std::vector<u8> zeros(GROW, 0);
    for (std::size_t at = 0; at < opt.file_bytes; at += GROW)
      if (pwrite(fd, zeros.data(), GROW, static_cast<off_t>(at)) != static_cast<ssize_t>(GROW)) std::abort();
    fdatasync(fd);
    size = allocated = opt.file_bytes;
    if (way == MMAP) {
      void* m = mmap(nullptr, RESERVE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m == MAP_FAILED) std::abort();
      map = static_cast<u8*>(m);
    }
  }

  void change(int way, bool durable, std::mt19937& rng, int seq) {
    std::array<std::size_t, 5> at{};
    const int pages = 3 + static_cast<int>(rng() % 3);
    const std::size_t slots = opt.file_bytes / PAGE;
    for (int i = 0; i < pages; ++i) at[static_cast<std::size_t>(i)] = (rng() % slots) * PAGE;
    if (seq % 4 == 0) at[static_cast<std::size_t>(pages - 1)] = size;  // a record appended
    std::array<u8, PAGE> page{};
    page[0] = static_cast<u8>(seq);
    // The journal: the pages and a header per page, one write, one flush.
    std::vector<u8> rec(static_cast<std::size_t>(pages) * (PAGE + 16) + 32, static_cast<u8>(seq));
    if (pwrite(journal, rec.data(), rec.size(), journal_end) != static_cast<ssize_t>(rec.size())) std::abort();
    journal_end += static_cast<off_t>(rec.size());
    if (durable && fdatasync(journal) != 0) std::abort();
    for (int i = 0; i < pages; ++i) {
      const std::size_t pos = at[static_cast<std::size_t>(i)];
      if (way == PWRITE) {
        if (pwrite(fd, page.data(), PAGE, static_cast<off_t>(pos)) != static_cast<ssize_t>(PAGE)) std::abort();
      } else {
        if (pos + PAGE > allocated) {
          if (posix_fallocate(fd, static_cast<off_t>(allocated), static_cast<off_t>(GROW)) != 0) std::abort();
          allocated += GROW;
          if (allocated > RESERVE) std::abort();
        }
        std::memcpy(map + pos, page.data(), PAGE);
      }
      size = std::max(size, pos + PAGE);
    }
    if (++since_checkpoint == CHECKPOINT_CHANGES) checkpoint(way, durable);
  }

  // The program with its syncs off (the fast pairing) syncs nothing at a
  // checkpoint either: the log only starts anew.
  void checkpoint(int way, bool durable) {
    const auto t0 = std::chrono::steady_clock::now();
    since_checkpoint = 0;
    if (durable && way == MMAP && msync(map, size, MS_SYNC) != 0) std::abort();
    if (durable && fdatasync(fd) != 0) std::abort();
    journal_end = 0;
    checkpoint_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    ++checkpoints;
  }
};

void run(const std::string& dir, bool durable) {
  std::array<target, 2> t;
  const char* names[] = {"pwrite.dat", "mmap.dat"};
  for (int w : {PWRITE, MMAP}) t[static_cast<std::size_t>(w)].open_files(dir, names[w], w);
  const int ops = durable ? opt.durable_ops : opt.fast_ops;
  std::array<std::vector<double>, 2> ns, between, ckpt;
  std::vector<double> ratio, between_ratio;
  for (int round = 0; round <= opt.rounds; ++round) {
    std::array<double, 2> per{}, per_between{}, per_ckpt{};
    for (int k = 0; k < 2; ++k) {
      const int w = (round + k) % 2;
      target& x = t[static_cast<std::size_t>(w)];
      x.checkpoint_ns = 0;
      x.checkpoints = 0;
      std::mt19937 rng(static_cast<unsigned>(round) * 7919u + 1u);  // the same changes for both ways
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < ops; ++i) x.change(w, durable, rng, i);
      const auto t1 = std::chrono::steady_clock::now();
      const double all = std::chrono::duration<double, std::nano>(t1 - t0).count();
      per[static_cast<std::size_t>(w)] = all / ops;
      per_between[static_cast<std::size_t>(w)] = (all - x.checkpoint_ns) / ops;
      per_ckpt[static_cast<std::size_t>(w)] = x.checkpoints > 0 ? x.checkpoint_ns / x.checkpoints : -1;
    }
    std::fprintf(stderr, "%s round %d%s: pwrite %.0f ns, mmap %.0f ns per change, load %s\n",
                 durable ? "durable" : "fast", round, round == 0 ? " (warm-up)" : "", per[0], per[1], load().c_str());
    if (round == 0) continue;
    for (int w : {PWRITE, MMAP}) {
      const auto i = static_cast<std::size_t>(w);
      ns[i].push_back(per[i]);
      between[i].push_back(per_between[i]);
      ckpt[i].push_back(per_ckpt[i]);
    }
    ratio.push_back(per[MMAP] / per[PWRITE]);
    between_ratio.push_back(per_between[MMAP] / per_between[PWRITE]);
  }
  const auto ratio_text = [](const std::vector<double>& r) {
    const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2fx (%.2f-%.2f)", median(r), *lo, *hi);
    return std::string(buf);
  };
  for (int w : {PWRITE, MMAP}) {
    const auto i = static_cast<std::size_t>(w);
    const auto [lo, hi] = std::minmax_element(ns[i].begin(), ns[i].end());
    const auto [blo, bhi] = std::minmax_element(between[i].begin(), between[i].end());
    std::printf("| %s | %s | %.0f | %.0f-%.0f | %s | %.0f | %.0f-%.0f | %s | %.1f |\n", durable ? "durable" : "fast",
                way_name(w), median(ns[i]), *lo, *hi, w == PWRITE ? "1" : ratio_text(ratio).c_str(), median(between[i]),
                *blo, *bhi, w == PWRITE ? "1" : ratio_text(between_ratio).c_str(), median(ckpt[i]) / 1e6);
  }
  for (auto& x : t) {
    if (x.map != nullptr) munmap(x.map, RESERVE);
    close(x.fd);
    close(x.journal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_bench_args(
          "write_mode_bench", argc, argv,
          {int_flag("--rounds=", opt.rounds),
           int_flag("--fast-ops=", opt.fast_ops),
           int_flag("--durable-ops=", opt.durable_ops),
           {"--file-mib=", [](const char* v) { opt.file_bytes = static_cast<std::size_t>(std::atoi(v)) << 20; }}}))
    return 2;
  if (opt.rounds < 1 || opt.fast_ops < 1 || opt.durable_ops < 1 || opt.file_bytes < GROW) return 2;
  const std::string dir = make_bench_dir("write-mode");
  std::printf(
      "| pairing | way | ns/change: median | range | other/pwrite (range) | without the checkpoints: ns/change "
      "| range | other/pwrite (range) | checkpoint ms |\n|---|---|--:|--:|--:|--:|--:|--:|--:|\n");
  run(dir, false);
  run(dir, true);
  std::printf("Load (1, 5, 15 min) at the end: %s\n", load().c_str());
  remove_bench_dir(dir);
  return 0;
}
