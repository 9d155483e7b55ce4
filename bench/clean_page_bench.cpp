// What one 512-byte write costs in a large file whose pages are all in the
// system's page cache, by how the page stands: written back since its last
// write (clean, and read-only in a mapping until its next write faults),
// or written a moment before (dirty).  A change to a large shop writes a
// leaf and a record among pages the system has mostly written back, where
// an engine that writes into pages it freed a moment before meets dirty
// ones; this gives the two costs, through a writable shared mapping and
// by pwrite.
//
// Each round: fsync (every page clean), then N writes at random pages
// through the mapping, N by pwrite at other random pages, and N through
// the mapping again at the pages pwrite just dirtied.  Round 0 comes
// straight after the mapping is made and the file filled.
//
//   clean_page_bench [--file-mib=N (1024)] [--writes=N (20000)] [--rounds=N (3)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"

namespace {
long minor_faults() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

double ns_per(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b, int n) {
  return std::chrono::duration<double, std::nano>(b - a).count() / n;
}
}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int writes = 20000, rounds = 3;
  if (!parse_bench_args("clean_page_bench", argc, argv,
                        {{"--file-mib=", [&mib](const char* v) { mib = std::strtoul(v, nullptr, 10); }},
                         int_flag("--writes=", writes),
                         int_flag("--rounds=", rounds)}))
    return 2;
  const std::size_t size = mib << 20;
  const std::string dir = make_bench_dir("clean_page");
  const std::string path = dir + "/file";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  std::vector<char> fill(1 << 20, 'x');
  for (std::size_t at = 0; at < size; at += fill.size())
    if (pwrite(fd, fill.data(), fill.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(fill.size())) return 1;
  auto* m = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (m == MAP_FAILED) return 1;
  std::printf("file %zu MiB, %d writes of 512 bytes per way and round, load %s\n", mib, writes, load().c_str());
  std::printf(
      "| round | mapping, page clean: ns/write | faults/write | pwrite, page clean: ns/write | mapping, "
      "page just dirtied by pwrite: ns/write | faults/write |\n|---|--:|--:|--:|--:|--:|\n");
  std::mt19937_64 rng(1);
  const char page[512] = {'y'};
  std::vector<std::size_t> at(static_cast<std::size_t>(writes));
  const auto pick = [&] {
    for (std::size_t& o : at) o = rng() % (size / 512) * 512;
  };
  for (int r = 0; r < rounds; ++r) {
    fsync(fd);
    pick();
    const long f0 = minor_faults();
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::size_t o : at) std::memcpy(m + o, page, 512);
    const auto t1 = std::chrono::steady_clock::now();
    const long f1 = minor_faults();
    pick();
    const auto t2 = std::chrono::steady_clock::now();
    for (const std::size_t o : at)
      if (pwrite(fd, page, 512, static_cast<off_t>(o)) != 512) return 1;
    const auto t3 = std::chrono::steady_clock::now();
    const long f2 = minor_faults();
    for (const std::size_t o : at) std::memcpy(m + o, page, 512);
    const auto t4 = std::chrono::steady_clock::now();
    const long f3 = minor_faults();
    std::printf("| %d | %.0f | %.2f | %.0f | %.0f | %.2f |\n", r, ns_per(t0, t1, writes),
                static_cast<double>(f1 - f0) / writes, ns_per(t2, t3, writes), ns_per(t3, t4, writes),
                static_cast<double>(f3 - f2) / writes);
  }
  std::printf("load at the end %s\n", load().c_str());
  munmap(m, size);
  close(fd);
  remove_bench_dir(dir);
}
