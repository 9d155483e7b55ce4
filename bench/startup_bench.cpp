// Start-up of the real program to its first drawn menu, in a
// pseudo-terminal, in a directory that already holds its six files, beside
// a bare ncurses program (bare_curses.cpp) that draws the same word at the
// same place, the same bare program with the C++ runtime loaded from the
// shared libraries, and the shop's program with the C++ runtime loaded
// (the build links it in: -static-libstdc++ -static-libgcc): all started
// the same way and timed the same way (from the fork to the word on the
// emulated screen), in interleaved rounds (the one that goes first
// turning), the first round a warm-up reported apart.
//
//   startup_bench [ROUNDS]   timed rounds (default 21)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/pty_session.h"

namespace {

using clock_type = std::chrono::steady_clock;

double children_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

struct timing {
  double wall = 0, cpu = 0;
};

timing start_ms(const char* program, const std::string& dir) {
  const double cpu0 = children_cpu_ms();
  const auto t0 = clock_type::now();
  pty_session s(program, dir);
  if (!s.wait_text(6, 12, "Videos", 10000)) {
    std::fprintf(stderr, "startup_bench: %s drew no menu\n", program);
    std::exit(1);
  }
  const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  s.send("\x1b");
  if (s.wait_exit(10000) != 0) {
    std::fprintf(stderr, "startup_bench: %s did not end cleanly\n", program);
    std::exit(1);
  }
  return {ms, children_cpu_ms() - cpu0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  const char* base = std::getenv("VIDEOSHOP_BENCH_DIR");
  std::string dir = std::string(base != nullptr ? base : "/tmp") + "/videoshop-startup-XXXXXX";
  if (rounds < 1 || mkdtemp(dir.data()) == nullptr) return 2;
  start_ms(VIDEOSHOP_BINARY, dir);  // creates the files
  constexpr std::size_t N = 4;
  const std::array<const char*, N> programs = {VIDEOSHOP_BINARY, BARE_CURSES_BINARY, BARE_CURSES_CXX_BINARY,
                                               VIDEOSHOP_SHARED_CXX_BINARY};
  const std::array<const char*, N> names = {"videoshop", "bare ncurses", "bare ncurses + C++ runtime loaded",
                                            "videoshop, C++ runtime loaded"};
  std::array<std::vector<double>, N> wall, cpu, wall_ratio, cpu_ratio;
  for (int r = 0; r <= rounds; ++r) {
    std::array<timing, N> t;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const std::size_t p = (i + static_cast<std::size_t>(r)) % programs.size();
      t[p] = start_ms(programs[p], dir);
    }
    if (r == 0) {
      std::printf("warm-up:");
      for (std::size_t p = 0; p < programs.size(); ++p) std::printf(" %s %.2f ms", names[p], t[p].wall);
      std::printf("\n");
      continue;
    }
    for (std::size_t p = 0; p < programs.size(); ++p) {
      wall[p].push_back(t[p].wall);
      cpu[p].push_back(t[p].cpu);
      wall_ratio[p].push_back(t[0].wall / t[p].wall);
      cpu_ratio[p].push_back(t[p].cpu > 0 ? t[0].cpu / t[p].cpu : 0);
    }
  }
  const auto range = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f-%.2f", *lo, *hi);
    return std::string(buf);
  };
  std::printf("%d rounds; medians (range); videoshop over each:\n", rounds);
  std::printf(
      "| program | to the first menu, ms | videoshop / it | processor time of the run, ms | videoshop / it |\n");
  std::printf("|---|--:|--:|--:|--:|\n");
  for (std::size_t p = 0; p < programs.size(); ++p)
    std::printf("| %s | %.2f (%s) | %.2fx (%s) | %.2f (%s) | %.2fx (%s) |\n", names[p], median(wall[p]),
                range(wall[p]).c_str(), median(wall_ratio[p]), range(wall_ratio[p]).c_str(), median(cpu[p]),
                range(cpu[p]).c_str(), median(cpu_ratio[p]), range(cpu_ratio[p]).c_str());
  std::string rm = "rm -rf '";
  rm += dir;
  rm += "'";
  if (std::system(rm.c_str()) != 0) std::perror("cleanup");
  return 0;
}
