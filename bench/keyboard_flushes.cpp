// Flushes per change at the keyboard: the real program, in a
// pseudo-terminal, run under strace (fdatasync, fsync and the writes, each
// call's file named), doing a clerk's work and ending normally; once in a
// fresh directory and once more on the shop the first run left.
//
// A change is one step the program commits: counted from the trace as the
// writes to the journal that carry a change (a checkpoint's bare header is
// LOG_HEADER_SIZE bytes at offset 0; a change, or a log's first change with
// its header, is longer).  Every flush of the run counts, start-up's and
// the normal end's checkpoint included.
//
//   keyboard_flushes [ADDS]   ADDS videos added in each run (default 10);
//                             each add is "v", "a", a title, Enter, the
//                             genre, Enter, the rating, Enter, the copies,
//                             Esc (written back), Esc (to the menu): two
//                             changes (the store at Enter, the write-back).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "storage/log/log_format.h"
#include "tests/e2e/pty_session.h"

namespace {

const std::string ESC = "\x1b", ENTER = "\r";

struct tally {
  int changes = 0, headers = 0;
  std::map<std::string, int> flushes;  // by file
  int total() const {
    int t = 0;
    for (const auto& [file, n] : flushes) t += n;
    return t;
  }
};

// "name(fd</path/to/file>, ..." : the file's last path component.
std::string file_of(const std::string& line) {
  const std::size_t lt = line.find('<'), gt = line.find('>', lt);
  if (lt == std::string::npos || gt == std::string::npos) return "?";
  const std::string path = line.substr(lt + 1, gt - lt - 1);
  return path.substr(path.rfind('/') + 1);
}

tally read_trace(const std::string& path) {
  tally t;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) continue;
    const std::string rest = line.substr(call);
    if (rest.rfind("fdatasync(", 0) == 0 || rest.rfind("fsync(", 0) == 0) {
      ++t.flushes[file_of(rest)];
    } else if ((rest.rfind("pwrite64(", 0) == 0 || rest.rfind("write(", 0) == 0) && file_of(rest) == log_format::NAME) {
      // pwrite64(fd<...>, "..."..., LENGTH, OFFSET) = RESULT
      const std::size_t eq = rest.rfind(" = ");
      const long written = std::atol(rest.c_str() + eq + 3);
      const std::size_t comma = rest.rfind(", ", eq);
      const long offset = std::atol(rest.c_str() + comma + 2);
      if (written == static_cast<long>(log_format::LOG_HEADER_SIZE) && offset == 0)
        ++t.headers;
      else if (written > 0)
        ++t.changes;
    }
  }
  return t;
}

bool shows(pty_session& s, int row, int col, const std::string& text) { return s.wait_text(row, col, text, 20000); }

// Types one key and waits until the program has drawn its answer.
void key(pty_session& s, const std::string& k) {
  s.send(k);
  s.settle(150);
}

tally run(const std::string& dir, const std::string& trace, int adds, int first) {
  pty_session s("/usr/bin/strace", dir, "xterm-256color", 25, 80, {},
                {"-f", "-y", "-qq", "-e", "trace=fdatasync,fsync,pwrite64,write", "-o", trace, VIDEOSHOP_BINARY});
  if (!shows(s, 6, 12, "Videos")) {
    std::fprintf(stderr, "keyboard_flushes: no menu\n");
    std::exit(1);
  }
  s.settle(300);
  for (int i = 0; i < adds; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "Film number %d", first + i);
    for (const std::string& k : {std::string("v"), std::string("a"), std::string(title), ENTER, std::string("Drama"),
                                 ENTER, std::string("3"), ENTER, std::string("2"), ESC, ESC})
      key(s, k);
  }
  for (int i = 0; i < 4 && s.running(); ++i) key(s, ESC);
  const int status = s.wait_exit(20000);
  if (status != 0) {
    std::fprintf(stderr, "keyboard_flushes: the program ended with %d\n%s\n", status, s.raw.c_str());
    std::exit(1);
  }
  return read_trace(trace);
}

void report(const char* what, const tally& t, int adds, const std::string& dir_name) {
  std::printf(
      "%s: %d videos added (%d changes at the keyboard), %d changes committed, %d flushes: %.2f per change "
      "committed, %.2f per change at the keyboard",
      what, adds, 2 * adds, t.changes, t.total(), t.changes > 0 ? static_cast<double>(t.total()) / t.changes : 0.0,
      static_cast<double>(t.total()) / (2 * adds));
  std::printf("; by file:");
  for (const auto& [file, n] : t.flushes) std::printf(" %s %d", file == dir_name ? "(the directory)" : file.c_str(), n);
  std::printf("; journal headers written alone (checkpoints): %d\n", t.headers);
}

}  // namespace

int main(int argc, char** argv) {
  const int adds = argc > 1 ? std::atoi(argv[1]) : 10;
  const char* base = std::getenv("VIDEOSHOP_BENCH_DIR");
  std::string dir = std::string(base != nullptr ? base : "/tmp") + "/videoshop-keys-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const tally fresh = run(dir, dir + ".trace1", adds, 1);
  const std::string dir_name = dir.substr(dir.rfind('/') + 1);
  report("fresh directory", fresh, adds, dir_name);
  const tally existing = run(dir, dir + ".trace2", adds, adds + 1);
  report("existing shop", existing, adds, dir_name);
  const std::string rm = "rm -rf '" + dir + "' '" + dir + ".trace1' '" + dir + ".trace2'";
  if (std::system(rm.c_str()) != 0) std::perror("cleanup");
  return 0;
}
