#pragma once
// Command-line words of one subcommand: positionals, --flags and options
// with a value (--format csv, --format=csv, -o FILE).
#include <map>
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
