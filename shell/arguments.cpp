#include "shell/arguments.h"

#include <string_view>

arguments parse_arguments(std::span<const char* const> args) {
  arguments out;
  bool options_done = false;
  int operands = 0;
  for (const char* raw : args) {
    const std::string_view arg = raw;
    if (!options_done) {
      if (arg == "--help" || arg == "-h") return {arguments::action::help, "", ""};
      if (arg == "--version") return {arguments::action::version, "", ""};
      if (arg == "--") {
        options_done = true;
        continue;
      }
      if (arg.size() > 1 && arg[0] == '-') {
        if (out.problem.empty()) out.problem = "unknown option '" + std::string(arg) + "'";
        continue;
      }
    }
    if (arg.empty() && out.problem.empty()) out.problem = "an empty directory name";
    if (++operands == 1) out.dir = arg;
    else if (out.problem.empty()) out.problem = "more than one directory given";
  }
  if (!out.problem.empty()) out.what = arguments::action::refuse;
  return out;
}
