#pragma once
// Command-line words of one subcommand: positionals, --flags and options
// with a value (--format csv, --format=csv, -o FILE).
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

struct cli_args {
  std::vector<std::string> positional;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  bool help = false;
  std::string error;  // non-empty: a usage error, in words
};

cli_args parse_args(const std::vector<std::string>& words, const std::set<std::string>& flags,
                    const std::set<std::string>& valued);

// How a subcommand speaks: every message it gives on standard error starts
// "videoshop-admin NAME: ", and a usage error is followed by its help.
struct command_voice {
  const char* name;
  const char* help;
  std::ostream& out;
  std::ostream& err;
  int show_help() const;                      // the help on out; status 0
  int usage(const std::string& error) const;  // the error, then the help, on err; status 2
  int fail(const std::string& error) const;   // the error on err; status 2
  std::ostream& say() const;                  // the start of a message on err
};
