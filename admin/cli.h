#pragma once
// Command-line words of one subcommand: positionals, --flags and options
// with a value (--format csv, --format=csv, -o FILE).
#include <map>
#include <optional>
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

// The words of a command that reads a shop beside the running program:
// its own flags and options, and --force, which that once needed and which
// is still accepted and changes nothing.  FORCE_ACCEPTED is what the
// command's help says of it, a literal to be joined to the help's own.
cli_args parse_reader_args(const std::vector<std::string>& words, std::set<std::string> flags,
                           const std::set<std::string>& valued);
#define FORCE_ACCEPTED "(--force, once needed for this, is accepted and changes nothing.)\n"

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
  // The shop directory of a command whose only word is that ("." when it
  // is not given).  Nothing when the command is answered already: its
  // help shown or a usage error said, with the status in answered.
  std::optional<std::string> only_dir(const cli_args& a, int& answered) const;
};
