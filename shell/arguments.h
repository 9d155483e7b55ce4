#pragma once
// The command line: `videoshop [DIR]`, or `--help` (`-h`) or `--version`.
// Anything else is refused with a usage line and status 2, so that a
// mistyped option never opens a shop where none was meant.
#include <span>
#include <string>

struct arguments {
  enum class action { run, help, version, refuse };
  action what = action::run;
  // run: the shop's directory, empty for the current one.
  std::string dir;
  // refuse: what was wrong, for the message.
  std::string problem;
};

// An unknown option, more than one directory or an empty one is refused
// wherever it stands, even beside --help; otherwise the first of --help,
// -h and --version wins wherever it stands.  "--" ends the options, so a directory may be named "-x".
arguments parse_arguments(std::span<const char* const> args);

inline constexpr const char* USAGE_LINE = "Usage: videoshop [DIR] | --help | --version\n";
