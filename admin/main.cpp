// videoshop-admin: the shop's files from the command line.
#include <algorithm>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "admin/backup_command.h"
#include "admin/check_command.h"
#include "admin/export_command.h"
#include "admin/import_command.h"
#include "admin/repair_command.h"
#include "admin/report_command.h"
#include "admin/restore_command.h"
#include "admin/search_command.h"
#include "admin/sync_command.h"
#include "storage/messages.h"

namespace {

const char* const usage =
    "usage: videoshop-admin <command> [DIR] [options]\n"
    "\n"
    "Works on the six files of a videoshop directory (default: the current\n"
    "directory).  Commands:\n"
    "\n"
    "  check    check that the files are sound (read-only)\n"
    "  repair   mend damaged files, after a backup\n"
    "  export   write the records as CSV, JSON or a SQLite database\n"
    "  report   tables of videos, customers, titles out, overdue loans, a\n"
    "           title's history, the takings per day, one day's business\n"
    "           and the rows of a type other than L or R\n"
    "  search   find videos and customers by part of a title or name\n"
    "  backup   copy the shop into one archive file, also while it is open\n"
    "  restore  put a backup back as the shop of a directory\n"
    "  sync     keep the shop's rows in a PostgreSQL database current\n"
    "  import   add videos, customers or transactions from CSV or JSON lines\n"
    "\n"
    "videoshop-admin <command> --help describes each; videoshop-admin\n"
    "--version (or -V) prints the version.\n";

const char* const version_text = "videoshop-admin " VIDEOSHOP_VERSION "\n";

using command = int (*)(const std::vector<std::string>&, std::ostream&, std::ostream&);
// Searched in order by exact name; the command gets the words after its name and both streams.
const std::pair<const char*, command> COMMANDS[] = {
    {"check", check_command},     {"repair", repair_command}, {"export", export_command},
    {"report", report_command},   {"search", search_command}, {"backup", backup_command},
    {"restore", restore_command}, {"sync", sync_command},     {"import", import_command}};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  // No words at all is a usage error: the text goes to stderr with status 2. Asking for help
  // prints it to stdout with status 0.
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    (words.empty() ? std::cerr : std::cout) << usage;
    return words.empty() ? 2 : 0;
  }
  if (words[0] == "--version" || words[0] == "-V") {
    std::cout << version_text;
    std::cout.flush();
    // Status 2 when the version could not be written.
    return std::cout ? 0 : 2;
  }
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // Kept when the command is unknown.
  int status = 2;
  try {
    const auto found =
        std::find_if(std::begin(COMMANDS), std::end(COMMANDS), [&](const auto& c) { return words[0] == c.first; });
    if (found != std::end(COMMANDS))
      status = found->second(rest, std::cout, std::cerr);
    else
      std::cerr << "videoshop-admin: unknown command '" << words[0] << "'\n" << usage;
  } catch (const storage_fatal& e) {
    // A fatal error of the files, as the program itself reports it.
    (fatal_stream_of(e) == fatal_stream::output ? std::cout : std::cerr) << fatal_text(e) << std::flush;
    // A storage_fatal thrown anywhere in a command ends it with status 1, after its text goes to
    // the stream fatal_stream_of names; exceptions other than these two are not caught here.
    return 1;
  } catch (const std::bad_alloc&) {
    // A shop read beside the running program is copied into memory.
    std::cout.flush();
    // The flush just before lets what the command had printed reach stdout ahead of this message
    // on stderr.
    std::cerr << "videoshop-admin " << words[0] << ": not enough memory for the files of the shop\n";
    return 2;
  }
  // Flushing here shows a failed write, such as a closed pipe or a full disk, which then overrides
  // the command's status with 2.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "videoshop-admin: writing the output failed\n";
    return 2;
  }
  return status;
}
