/*
 * Lists the videos whose title, and the customers whose account or full name, contains a search
 * text. Both sides are passed through fold_text, so case and accents do not matter. Every argument
 * is checked before the shop is opened for reading. Video records and then customer records are
 * streamed through the reader's callbacks into a single table_writer. Problems the reader met are
 * printed after the table and make the exit status 1.
 */
#include "admin/search_command.h"

#include <unistd.h>

#include "admin/cli.h"
#include "admin/out/progress.h"
#include "admin/view/shop_reading.h"
#include "admin/out/table_out.h"
#include "admin/out/text_fold.h"

namespace {

const char* const help_text =
    "usage: videoshop-admin search [DIR] TEXT [--format table|csv|json]\n"
    "\n"
    "Lists the videos whose title, and the customers whose account name or\n"
    "full name, contains TEXT, ignoring the case of letters and their\n"
    "accents (e finds é, CAFE finds Café): videos by title, then customers\n"
    "by account name.  DIR defaults to the current directory.  While\n"
    "videoshop runs in DIR, search reads beside it, in the shop as some\n"
    "finished change left it.\n" FORCE_ACCEPTED
    "\n"
    "Stored text is shown as the program's screens show it: a control code\n"
    "in a title or name is shown as its code page 437 symbol in the table,\n"
    "and in CSV and JSON written to a terminal; CSV and JSON written to a\n"
    "file or a pipe keep every byte.\n"
    "\n"
    "Exit status: 0 done (also when nothing matched), 1 some records could\n"
    "not be reached (see videoshop-admin check), 2 usage or I/O error.\n";

}  // namespace

int search_command(const std::vector<std::string>& args, std::ostream& os, std::ostream& err) {
  const command_voice cmd{"search", help_text, os, err};
  const cli_args a = parse_reader_args(args, {}, {"--format"});
  if (a.help) return cmd.show_help();
  std::string error = a.error;
  std::string dir = ".", text;
  // One positional is TEXT alone, and two are DIR then TEXT. An earlier parse error is kept in
  // preference to a count message.
  if (a.positional.size() == 1) {
    text = a.positional[0];
  } else if (a.positional.size() == 2) {
    dir = a.positional[0];
    text = a.positional[1];
  } else if (error.empty()) {
    error = a.positional.empty() ? "say what to search for" : "too many arguments";
  }
  // Text that is not UTF-8 is refused here, before it would be folded and searched.
  if (error.empty() && !is_utf8(text))
    error = "the search text is not UTF-8 (is the terminal set to another encoding?)";
  const std::string wanted = fold_text(text);
  // Text that folds to nothing is refused, because find with an empty needle returns 0 and every
  // record would match.
  if (error.empty() && wanted.empty()) error = "say what to search for";
  // Without --format the output is a table.
  const auto format = table_format_named(a.values.count("--format") ? a.values.at("--format") : "table");
  if (error.empty() && !format) error = "--format is table, csv or json";
  if (!error.empty()) return cmd.usage(error);
  const auto shop = open_for_reading(dir, error);
  if (!shop) return cmd.fail(error);
  // wanted is folded only once, while each field is folded on every call.
  auto has = [&](const std::string& s) { return fold_text(s).find(wanted) != std::string::npos; };
  {
    terminal_progress bar("searching", !isatty(STDOUT_FILENO));
    // Attaching the bar's updater to the reader lets the bar advance as records are read.
    shop->reader.progress = bar.updater();
    text_out out(os);
    // Whether the output is a terminal decides how control codes in titles and names are shown, as
    // the help text describes.
    out.terminal = is_terminal(os);
    table_writer w(out, *format, "match",
                   {{"Kind", "kind", 8},
                    {"Title or account", "key", 20},
                    {"Category or name", "name", 20},
                    {"Address", "address1", 20}});
    std::size_t videos = 0, customers = 0;
    shop->reader.each_video_fields([&](const video_fields& v) {
      const std::string title = field_text(v.title);
      if (!has(title)) return;
      ++videos;
      // A video fills only three columns, and its address cell is left empty.
      w.row({text_cell("video"), text_cell(title), text_cell(field_text(v.category)), text_cell("")});
    });
    shop->reader.each_customer_fields([&](const customer_fields& c) {
      const std::string account = field_text(c.account), name = field_text(c.full_name);
      // A customer matches on either field and is listed only once, even when both fields match.
      if (!has(account) && !has(name)) return;
      ++customers;
      w.row({text_cell("customer"), text_cell(account), text_cell(name), text_cell(field_text(c.address1))});
    });
    w.finish();
    // The count line is added only to the text table, so CSV and JSON output stay pure data.
    if (*format == table_format::text)
      out << std::to_string(videos) << (videos == 1 ? " video, " : " videos, ") << std::to_string(customers)
          << (customers == 1 ? " customer\n" : " customers\n");
  }
  for (const auto& p : shop->reader.problems) cmd.say() << p << "\n";
  // Problems met while reading make the status 1 even when matches were listed.
  return shop->reader.problems.empty() ? 0 : 1;
}
