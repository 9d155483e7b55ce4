/*
 * Runs the export subcommand. request_of turns the parsed arguments into an export_request or a
 * usage error. export_command then opens the shop for reading, refuses any output path that lands
 * on a shop file, and hands the shop_reader to export_sqlite or export_tables. Problems the reader
 * meets on damaged files are gathered on it and printed only after all output is flushed, and they
 * turn the exit status to 1.
 */
#include "admin/export_command.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/cli.h"
#include "admin/out/output_file.h"
#include "admin/out/progress.h"
#include "admin/view/shop_dates.h"
#include "admin/view/shop_reading.h"
#include "admin/out/sqlite_export.h"
#include "admin/out/export_tables.h"

namespace {

const char* const help_text =
    "usage: videoshop-admin export [DIR] [--format csv|json] [videos|customers|transactions|all] [-o FILE]\n"
    "       videoshop-admin export [DIR] --format sqlite FILE\n"
    "\n"
    "Writes the records of the shop in DIR (default: the current directory):\n"
    "videos by title and customers by account name, in the indexes' order;\n"
    "transactions grouped by customer (in account order), each customer's in\n"
    "the order of its list, which is the order of events.  Then the\n"
    "transactions of removed customers, which stay on file: removed_customer\n"
    "is true, account_name is the name their freed record still holds (null\n"
    "when the record has been reused) and customer_record its position.\n"
    "Text is converted from code page 437 to UTF-8 with trailing blanks\n"
    "removed; amounts have two decimals; dates are ISO 8601, the two-digit\n"
    "year yy read as the latest year ending in yy that is not after the\n"
    "current year (in 2026: 26.11.42 is 1942-11-26, 13.12.26 is 2026-12-13),\n"
    "and a stored date that is no calendar date (00.00.00) is null (empty in\n"
    "CSV).\n"
    "\n"
    "  --format json   one JSON object per line, with a \"record\" member naming\n"
    "                  its kind (the default)\n"
    "  --format csv    CSV (RFC 4180) with a header row; 'all' then needs -o DIR\n"
    "                  and writes videos.csv, customers.csv and transactions.csv\n"
    "                  into DIR\n"
    "  --format sqlite the whole shop as a new SQLite database FILE (replaced if\n"
    "                  it exists): tables videos, customers and transactions,\n"
    "                  with foreign keys from transactions to customers and to\n"
    "                  the video of the same title; seq numbers each customer's\n"
    "                  list in its order\n"
    "  -o FILE         write to FILE instead of standard output\n"
    "\n"
    "While videoshop runs in DIR, export reads beside it: what it writes is\n"
    "the shop as some finished change left it, never half of a change.\n" FORCE_ACCEPTED
    "\n"
    "A file or a pipe gets every byte of the stored text.  On a terminal a\n"
    "control code stored in a title or name (which the terminal would obey)\n"
    "is shown as its code page 437 symbol, as the program's screens show it.\n"
    "\n"
    "What to export defaults to all.  A directory named like one of the four\n"
    "words is given as ./videos and so on.  Exit status: 0 done, 1 some\n"
    "records could not be reached (damaged files: see videoshop-admin check),\n"
    "2 usage or I/O error.\n";

// What export was asked for.
struct export_request {
  // Defaults give the bare command its meaning: the shop in the current directory, every kind,
  // JSON lines on standard output.
  std::string dir = ".", what = "all", target, format = "json";
  bool csv() const { return format == "csv"; }
  bool sqlite() const { return format == "sqlite"; }
  // The files written: none (standard output), the one named, or for CSV
  // of all one a kind in the directory named.
  std::vector<std::string> targets() const {
    // An empty target means standard output, and the caller then writes to out.
    if (target.empty()) return {};
    // For CSV of all, target names a directory, not a file; for any other request it is the single
    // output file.
    if (!csv() || what != "all") return {target};
    std::vector<std::string> t;
    for (const char* name : {"videos", "customers", "transactions"}) t.push_back(target + "/" + name + ".csv");
    return t;
  }
};

// The request the arguments make; the usage error, if any.
std::string request_of(const cli_args& a, export_request& r) {
  if (a.values.count("--format")) r.format = a.values.at("--format");
  if (a.values.count("-o")) r.target = a.values.at("-o");
  bool dir_given = false, what_given = false;
  std::string error = a.error;
  std::vector<std::string> positional = a.positional;
  // The database file may be given without -o, as the last word.
  if (r.sqlite() && r.target.empty() && !positional.empty()) {
    // The last positional word is the database file only when --format sqlite was given and -o was
    // not, so 'export shop --format sqlite out.db' leaves 'shop' as the directory.
    r.target = positional.back();
    positional.pop_back();
  }
  // The first of the four kind words is taken as what, and any other word is the directory. So in
  // 'export videos videos' the second 'videos' is the directory. A third word is a usage error.
  for (const auto& p : positional) {
    if (!what_given && (p == "videos" || p == "customers" || p == "transactions" || p == "all")) {
      r.what = p;
      what_given = true;
    } else if (!dir_given) {
      r.dir = p;
      dir_given = true;
    } else {
      error = "too many arguments";
    }
  }
  // A parse error from the command line, or too many words, is reported before the format checks
  // below.
  if (!error.empty()) return error;
  if (!r.csv() && r.format != "json" && !r.sqlite()) return "--format is csv, json or sqlite";
  // CSV writes one table per file, so all three kinds cannot share one stream.
  if (r.csv() && r.what == "all" && r.target.empty()) return "csv of all needs -o DIR (one file per kind)";
  if (r.sqlite() && r.target.empty()) return "--format sqlite needs the database FILE";
  // The SQLite export links transactions to customers and videos, so it only writes all three
  // tables together.
  if (r.sqlite() && r.what != "all") return "--format sqlite writes the whole shop";
  return "";
}

}  // namespace

int export_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"export", help_text, out, err};
  // Only --format and -o take a value; every other word stays positional for request_of.
  const cli_args a = parse_reader_args(args, {}, {"--format", "-o"});
  if (a.help) return cmd.show_help();
  export_request r;
  std::string error = request_of(a, r);
  if (!error.empty()) return cmd.usage(error);
  const auto shop = open_for_reading(r.dir, error);
  if (!shop) return cmd.fail(error);
  // The export goes beside the shop, never over one of its files.
  const std::vector<std::string> targets = r.targets();
  // Each output path is checked against the shop's own files before anything is created, so an
  // export cannot overwrite a file the shop reads.
  for (const std::string& t : targets)
    if (const std::string clash = shop_file_at(shop->dir, t); !clash.empty()) return cmd.fail(clash);
  shop_reader& reader = shop->reader;
  terminal_progress bar("exporting", !r.target.empty() || !isatty(STDOUT_FILENO));
  reader.progress = bar.updater();
  // The directory for the three CSV files is created after the clash check. If it already exists,
  // the call leaves it as it is.
  if (r.csv() && r.what == "all") ::mkdir(r.target.c_str(), 0777);
  // The current year decides how the stored two-digit years are widened to ISO dates.
  const int year = today().year;
  // export_tables gets the computed targets, so CSV of all opens the three files and an empty list
  // writes to out.
  const bool written = r.sqlite() ? export_sqlite(reader, r.target, year, error)
                                  : export_tables(reader, r.what, r.csv() ? table_format::csv : table_format::json,
                                                  year, targets, out, error);
  if (!written) return cmd.fail(error);
  out.flush();
  bar.finish();
  // Problems reported on unreadable records do not stop the export. They are listed after the data
  // and give exit status 1 instead of 0.
  for (const auto& p : reader.problems) cmd.say() << p << "\n";
  return reader.problems.empty() ? 0 : 1;
}
