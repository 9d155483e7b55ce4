#include "admin/export_command.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/cli.h"
#include "admin/out/output_file.h"
#include "admin/out/progress.h"
#include "admin/view/rental_book.h"
#include "admin/view/shop_dates.h"
#include "admin/view/shop_reading.h"
#include "admin/out/sqlite_export.h"
#include "admin/out/table_out.h"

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

void export_videos(shop_reader& shop, text_out& out, table_format f, int year) {
  table_writer w(out, f, "video",
                 {{"", "title", 0},
                  {"", "category", 0},
                  {"", "copies", 0},
                  {"", "in_stock", 0},
                  {"", "rental_charge", 0},
                  {"", "release_date", 0}});
  shop.each_video_fields([&](const video_fields& v) {
    w.row()
        .stored(v.title)
        .stored(v.category)
        .number(v.copies)
        .number(v.in_stock)
        .amount(v.charge)
        .date(v.released, year)
        .end();
  });
  w.finish();
}

void export_customers(shop_reader& shop, text_out& out, table_format f, int) {
  table_writer w(
      out, f, "customer",
      {{"", "account_name", 0}, {"", "full_name", 0}, {"", "address1", 0}, {"", "address2", 0}, {"", "address3", 0}});
  shop.each_customer_fields([&](const customer_fields& c) {
    w.row().stored(c.account).stored(c.full_name).stored(c.address1).stored(c.address2).stored(c.address3).end();
  });
  w.finish();
}

void export_transactions(shop_reader& shop, text_out& out, table_format f, int year) {
  table_writer w(out, f, "transaction",
                 {{"", "account_name", 0},
                  {"", "film_title", 0},
                  {"", "type", 0},
                  {"", "date", 0},
                  {"", "removed_customer", 0},
                  {"", "customer_record", 0}});
  // A live customer's rows end alike.
  const ready_cell live = w.ready(flag_cell(false)), no_record = w.ready(null_cell());
  each_account(
      shop,
      [&](const account_rows& a) {
        const ready_cell account = w.ready(a.removed && a.account.empty() ? null_cell() : text_cell(a.account));
        const ready_cell removed = a.removed ? w.ready(flag_cell(true)) : live;
        const ready_cell record = a.removed ? w.ready(number_cell(a.pos)) : no_record;
        for (const transaction_record& t : a.rows)
          w.row()
              .value(account)
              .stored(t.film_field)
              .stored(t.type_field)
              .date(t.date, year)
              .value(removed)
              .value(record)
              .end();
      },
      false);
  w.finish();
}

using exporter = void (*)(shop_reader&, text_out&, table_format, int);

}  // namespace

int export_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"export", help_text, out, err};
  const cli_args a = parse_reader_args(args, {}, {"--format", "-o"});
  if (a.help) return cmd.show_help();
  const std::string format = a.values.count("--format") ? a.values.at("--format") : "json";
  const bool sqlite = format == "sqlite";
  std::string dir = ".", what = "all", target = a.values.count("-o") ? a.values.at("-o") : "";
  bool dir_given = false, what_given = false;
  std::string error = a.error;
  std::vector<std::string> positional = a.positional;
  // The database file may be given without -o, as the last word.
  if (sqlite && target.empty() && !positional.empty()) {
    target = positional.back();
    positional.pop_back();
  }
  for (const auto& p : positional) {
    if (!what_given && (p == "videos" || p == "customers" || p == "transactions" || p == "all")) {
      what = p;
      what_given = true;
    } else if (!dir_given) {
      dir = p;
      dir_given = true;
    } else {
      error = "too many arguments";
    }
  }
  if (error.empty() && format != "csv" && format != "json" && !sqlite) error = "--format is csv, json or sqlite";
  const bool csv = format == "csv";
  if (error.empty() && csv && what == "all" && target.empty()) error = "csv of all needs -o DIR (one file per kind)";
  if (error.empty() && sqlite && target.empty()) error = "--format sqlite needs the database FILE";
  if (error.empty() && sqlite && what != "all") error = "--format sqlite writes the whole shop";
  if (!error.empty()) return cmd.usage(error);
  const auto shop = open_for_reading(dir, error);
  if (!shop) return cmd.fail(error);
  // The export goes beside the shop, never over one of its files.
  std::vector<std::string> targets;
  if (csv && what == "all" && !target.empty()) {
    for (const char* name : {"videos", "customers", "transactions"}) targets.push_back(target + "/" + name + ".csv");
  } else if (!target.empty()) {
    targets.push_back(target);
  }
  for (const std::string& t : targets)
    if (const std::string clash = shop_file_at(shop->dir, t); !clash.empty()) return cmd.fail(clash);
  const int year = today().year;
  shop_reader& reader = shop->reader;
  terminal_progress bar("exporting", !target.empty() || !isatty(STDOUT_FILENO));
  reader.progress = bar.updater();
  if (sqlite) {
    if (!export_sqlite(reader, target, year, error)) return cmd.fail(error);
  } else {
    const table_format f = csv ? table_format::csv : table_format::json;
    const std::vector<std::pair<std::string, exporter>> kinds = {
        {"videos", export_videos}, {"customers", export_customers}, {"transactions", export_transactions}};
    auto body = [&](std::ostream& o, const std::string& only) {
      text_out t(o);
      // A terminal is shown stored control bytes as the screens show
      // them; a file or a pipe gets every byte.
      t.terminal = is_terminal(o);
      for (const auto& [name, run] : kinds)
        if (only == "all" || only == name) run(reader, t, f, year);
    };
    if (target.empty()) {
      body(out, what);
    } else if (csv && what == "all") {
      ::mkdir(target.c_str(), 0777);
      for (std::size_t k = 0; k < kinds.size(); ++k)
        if (!write_whole_file(
                targets[k], [&](std::ostream& o) { body(o, kinds[k].first); }, error)) {
          return cmd.fail(error);
        }
    } else if (!write_whole_file(
                   target, [&](std::ostream& o) { body(o, what); }, error)) {
      return cmd.fail(error);
    }
  }
  out.flush();
  bar.finish();
  for (const auto& p : reader.problems) cmd.say() << p << "\n";
  return reader.problems.empty() ? 0 : 1;
}
