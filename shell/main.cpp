// videoshop: runs a video-rental shop from a text terminal.
#include <cstdio>
#include <cstring>

#include "shell/startup.h"

namespace {

const char usage_text[] =
    "Usage: videoshop [--help | --version]\n"
    "Runs the video-rental shop kept in the current directory: videos, customers\n"
    "and their rentals, in the files video.dat, video.idx, customer.dat,\n"
    "customer.idx, transaction.dat and misc.dat (created there when missing).\n"
    "Start it in the shop's data directory, in a terminal of at least 80x25.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Other arguments are ignored. The keys and files are described in videoshop(1).\n";

const char version_text[] = "videoshop " VIDEOSHOP_VERSION "\n";

// Prints text and reports whether it reached standard output: a --help
// piped into a full disk must not claim success.
int print_and_exit_status(const char* text) {
  std::fputs(text, stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before any file is opened or the terminal is set up, so that
  // asking for help never creates a shop in the current directory.  The
  // first of the two wins; every other argument is ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return print_and_exit_status(usage_text);
    if (std::strcmp(argv[i], "--version") == 0) return print_and_exit_status(version_text);
  }
  return run_program();
}
