// Start-up of the real program to its first drawn menu, in a
// pseudo-terminal, in a directory that already holds its six files, beside
// a bare ncurses program (bare_curses.cpp) that draws the same word at the
// same place: both started the same way and timed the same way (from the
// fork to the word on the emulated screen), in interleaved rounds (the one
// that goes first alternating), the first round a warm-up reported apart.
//
//   startup_bench [ROUNDS]   timed rounds (default 21)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/e2e/pty_session.h"

namespace {

using clock_type = std::chrono::steady_clock;

double start_ms(const char* program, const std::string& dir) {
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
  return ms;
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
  std::vector<double> ours, bare, ratio;
  for (int r = 0; r <= rounds; ++r) {
    double o = 0, b = 0;
    if (r % 2 == 0) {
      o = start_ms(VIDEOSHOP_BINARY, dir);
      b = start_ms(BARE_CURSES_BINARY, dir);
    } else {
      b = start_ms(BARE_CURSES_BINARY, dir);
      o = start_ms(VIDEOSHOP_BINARY, dir);
    }
    if (r == 0) {
      std::printf("warm-up: videoshop %.2f ms, bare ncurses %.2f ms\n", o, b);
      continue;
    }
    ours.push_back(o);
    bare.push_back(b);
    ratio.push_back(o / b);
  }
  const auto range = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f-%.2f", *lo, *hi);
    return std::string(buf);
  };
  std::printf("%d rounds: videoshop %.2f ms (%s), bare ncurses %.2f ms (%s), videoshop / bare %.2fx (%s)\n", rounds,
              median(ours), range(ours).c_str(), median(bare), range(bare).c_str(), median(ratio),
              range(ratio).c_str());
  const std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::perror("cleanup");
  return 0;
}
