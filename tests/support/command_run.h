#pragma once
// A videoshop-admin subcommand run in this process, as main() runs it:
// its exit status and what it wrote on each stream.
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using command_fn = int (*)(const std::vector<std::string>&, std::ostream&, std::ostream&);

struct run_result {
  int status;
  std::string out, err;
};

inline run_result run(command_fn command, std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = command(args, out, err);
  return {status, out.str(), err.str()};
}
