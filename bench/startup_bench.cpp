// Start-up of the real program to its first drawn menu, in a
// pseudo-terminal, in a directory that already holds its six files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tests/e2e/pty_session.h"

static void BM_StartupToFirstMenu(benchmark::State& state) {
  char tmpl[] = "/tmp/videoshop-startup-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    pty_session first(VIDEOSHOP_BINARY, dir);  // creates the files
    first.wait_text(6, 12, "Videos");
    first.send("\x1b");
    first.wait_exit();
  }
  for (auto _ : state) {
    pty_session s(VIDEOSHOP_BINARY, dir);
    if (!s.wait_text(6, 12, "Videos", 5000)) state.SkipWithError("no menu");
    state.PauseTiming();
    s.send("\x1b");
    s.wait_exit();
    state.ResumeTiming();
  }
  const std::string rm = "rm -rf " + dir;
  if (std::system(rm.c_str()) != 0) state.SkipWithError("cleanup");
}
BENCHMARK(BM_StartupToFirstMenu)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
