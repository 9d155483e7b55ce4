/*
 * Parses a subcommand's words and gives every subcommand the same way to answer. parse_args sorts
 * words into positionals, known flags and valued options, and stops at the first unknown or
 * valueless option with error set. command_voice then turns help, usage errors and failures into
 * output and an exit status.
 */
#include "admin/cli.h"

cli_args parse_args(const std::vector<std::string>& words, const std::set<std::string>& flags,
                    const std::set<std::string>& valued) {
  cli_args a;
  bool options_end = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-", an empty word and everything after "--" are positionals.
    if (options_end || w.empty() || w[0] != '-' || w == "-") {
      a.positional.push_back(w);
      continue;
    }
    if (w == "--") {
      options_end = true;
      continue;
    }
    if (w == "--help" || w == "-h") {
      a.help = true;
      continue;
    }
    const auto eq = w.find('=');
    const std::string name = w.substr(0, eq);
    // A flag written as --flag=x falls through and is refused as unknown, unless the same name is
    // also valued.
    if (flags.count(name) != 0 && eq == std::string::npos) {
      a.flags.insert(name);
    } else if (valued.count(name) != 0) {
      if (eq != std::string::npos) {
        a.values[name] = w.substr(eq + 1);
      } else if (i + 1 < words.size()) {
        // The next word is taken even if it starts with '-': "-o -x" sets -o to "-x".
        a.values[name] = words[++i];
      } else {
        a.error = name + " needs a value";
        return a;
      }
    } else {
      a.error = "unknown option " + w;
      return a;
    }
  }
  return a;
}

cli_args parse_reader_args(const std::vector<std::string>& words, std::set<std::string> flags,
                           const std::set<std::string>& valued) {
  flags.insert("--force");
  return parse_args(words, flags, valued);
}

std::optional<std::string> command_voice::only_dir(const cli_args& a, int& answered) const {
  if (a.help) {
    answered = show_help();
  } else if (!a.error.empty() || a.positional.size() > 1) {
    answered = usage(a.error.empty() ? "too many arguments" : a.error);
  } else {
    return a.positional.empty() ? "." : a.positional[0];
  }
  return std::nullopt;
}

int command_voice::show_help() const {
  out << help;
  return 0;
}

std::ostream& command_voice::say() const { return err << "videoshop-admin " << name << ": "; }

int command_voice::usage(const std::string& error) const {
  say() << error << "\n" << help;
  return 2;
}

int command_voice::fail(const std::string& error) const {
  say() << error << "\n";
  return 2;
}
