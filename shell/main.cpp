// videoshop: runs a video-rental shop from a text terminal.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "shell/arguments.h"
#include "shell/startup.h"

namespace {

const char usage_text[] =
    "Usage: videoshop [DIR]\n"
    "       videoshop --help | --version\n"
    "Runs the video-rental shop kept in DIR, or in the current directory when no\n"
    "DIR is given: videos, customers and their rentals, in the files video.dat,\n"
    "video.idx, customer.dat, customer.idx, transaction.dat and misc.dat (created\n"
    "there when missing, as is DIR itself). It needs a terminal of at least 80x24.\n"
    "\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Any other option, more than one DIR or an empty one is refused, even beside\n"
    "these, with status 2.\n"
    "The keys and files are described in videoshop(1).\n";

const char version_text[] = "videoshop " VIDEOSHOP_VERSION "\n";

// Prints text and reports whether it reached standard output: a --help
// piped into a full disk must not claim success, nor fail unexplained.
int print_and_exit_status(const char* text) {
  errno = 0;
  std::fputs(text, stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  const int err = errno;
  std::fprintf(stderr, "videoshop: cannot write to standard output: %s\n",
               err != 0 ? std::strerror(err) : "write error");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before any file is opened or the terminal is set up, so that
  // asking for help, or mistyping an option, never creates a shop.
  const arguments args = parse_arguments(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  switch (args.what) {
    case arguments::action::help: return print_and_exit_status(usage_text);
    case arguments::action::version: return print_and_exit_status(version_text);
    case arguments::action::refuse:
      std::fprintf(stderr, "videoshop: %s\n%s", args.problem.c_str(), USAGE_LINE);
      return 2;
    case arguments::action::run: break;
  }
  return run_program(args.dir);
}
