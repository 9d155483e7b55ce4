#include "shell/arguments.h"

#include <string_view>

arguments parse_arguments(std::span<const char* const> args) {
  arguments out;
  bool options_done = false;
  int operands = 0;
  std::string unknown_option;
  auto asked = arguments::action::run;  // the first --help, -h or --version
  for (const char* raw : args) {
    const std::string_view arg = raw;
    if (!options_done) {
      if (arg == "--help" || arg == "-h" || arg == "--version") {
        if (asked == arguments::action::run)
          asked = arg == "--version" ? arguments::action::version : arguments::action::help;
        continue;
      }
      if (arg == "--") {
        options_done = true;
        continue;
      }
      if (arg.size() > 1 && arg[0] == '-') {
        if (unknown_option.empty()) unknown_option = "unknown option '" + std::string(arg) + "'";
        continue;
      }
    }
    if (arg.empty() && out.problem.empty()) out.problem = "an empty directory name";
    if (++operands == 1)
      out.dir = arg;
    else if (out.problem.empty())
      out.problem = "more than one directory given";
  }
  // A mistyped option, a second directory or an empty name is refused
  // even beside --help or --version: the command line as a whole was not
  // what its writer meant.
  if (!unknown_option.empty()) return {arguments::action::refuse, "", unknown_option};
  if (!out.problem.empty()) return {arguments::action::refuse, "", out.problem};
  if (asked != arguments::action::run) return {asked, "", ""};
  return out;
}
