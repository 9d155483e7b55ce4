#include "admin/report_command.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unistd.h>
#include <unordered_map>

#include "admin/cli.h"
#include "admin/cp437_utf8.h"
#include "admin/progress.h"
#include "admin/rental_book.h"
#include "admin/shop_dates.h"
#include "admin/shop_open.h"
#include "admin/table_out.h"
#include "storage/layout.h"

namespace {

const char* const help_text =
    "usage: videoshop-admin report [DIR] KIND [--format table|csv|json]\n"
    "\n"
    "Prints a table of the shop in DIR (default: the current directory), 80\n"
    "columns wide, for reading or paging (videoshop-admin report out | less);\n"
    "--format csv or json gives the same rows as data (as export writes them,\n"
    "dates as YYYY-MM-DD).  KIND is one of:\n"
    "\n"
    "  videos       every video by title: category, copies, copies in stock,\n"
    "               rental charge and release date\n"
    "  customers    every customer by account name: full name, first address\n"
    "               line and the number of transactions\n"
    "  out          for each customer, the titles that are out: a title is out\n"
    "               when its last transaction of type L or R (in either case)\n"
    "               in the customer's list is an L, i.e. a loan with no return\n"
    "               further down the list.  The list is kept in the order of\n"
    "               events (rows are added at its end or inserted), so the row\n"
    "               further down is the more recent one, whatever dates the rows\n"
    "               carry: dates are shown, never used for this.  Titles are\n"
    "               matched as keys are, ignoring the case of letters; other\n"
    "               types are ignored.  Shows the date of that loan.\n"
    "  overdue [--days N]\n"
    "               the titles out whose loan date is more than N days (default\n"
    "               3) before today, oldest first, with the customer's full name\n"
    "               and first address line; a loan whose date is no calendar\n"
    "               date (00.00.00) comes first, its days shown as ?\n"
    "  title TEXT   who has the title TEXT out now, then its history: every\n"
    "               loan and return, newest first (within one customer's list\n"
    "               the list's order, between customers the later date first)\n"
    "               (JSON records \"out\" then \"history\"; no CSV: two tables)\n"
    "  takings [--from DATE] [--to DATE]\n"
    "               per day: the loans and the sum of the rental charges of\n"
    "               the titles loaned; a title that is no longer a video counts\n"
    "               0 and is counted under \"Not found\".  DATE is YYYY-MM-DD or\n"
    "               dd.mm.yy\n"
    "\n"
    "While videoshop runs in DIR, report reads beside it: the report is of the\n"
    "shop as some finished change left it, never half of a change.  (--force,\n"
    "once needed for this, is accepted and changes nothing.)\n"
    "\n"
    "Transactions of removed customers stay on file and are in every report:\n"
    "their account shows in parentheses, (NAME), or (record N) when the\n"
    "removed customer's record has been reused.\n"
    "\n"
    "Dates are shown as the program shows them (dd.mm.yy).  Where a report\n"
    "counts days or orders days, and in CSV and JSON, the two-digit year yy is\n"
    "the latest year ending in yy that is not after the current year (in 2026:\n"
    "26 is 2026, 42 is 1942).  Exit status: 0 done, 1 some records could not\n"
    "be reached (see videoshop-admin check), 2 usage or I/O error.\n";

const char* const removed_note = "(...): a removed customer, whose transactions are still on file\n";

std::string plural(std::size_t n, const char* one, const char* many) {
  return decimal(static_cast<std::int64_t>(n)) + " " + (n == 1 ? one : many);
}

// Where a removed customer's rows are marked in CSV and JSON.
cell removed_cell(const account_rows& a) { return flag_cell(a.removed); }

// A customer's account and full name: the table shows a removed
// customer's in parentheses, CSV and JSON carry them as stored (null when
// the freed record no longer holds them), removed_customer beside.
cell label_cell(const std::string& raw, bool removed, std::string label) {
  if (!removed) return text_cell(raw);
  if (raw.empty()) return null_cell(std::move(label));
  cell c = text_cell(raw);
  c.own_shown = std::move(label);
  c.has_own_shown = true;
  return c;
}
cell account_cell(const account_rows& a) { return label_cell(a.account, a.removed, account_label(a)); }
cell name_cell(const account_rows& a) { return label_cell(a.full_name, a.removed, name_label(a)); }

struct report_context {
  shop_reader& shop;
  text_out& out;
  table_format format;
  int year;  // the current year, for the centuries of dates
  civil_date today;
  bool text() const { return format == table_format::text; }
};

void report_videos(report_context& r) {
  table_writer w(r.out, r.format, "video",
                 {{"Title", "title", 20},
                  {"Category", "category", 20},
                  {"Copies", "copies", 6, true},
                  {"In stock", "in_stock", 8, true},
                  {"Charge", "rental_charge", 8, true},
                  {"Released", "release_date", 8}});
  r.shop.each_video_fields([&](const video_fields& v) {
    w.row().stored(v.title).stored(v.category).number(v.copies).number(v.in_stock).amount(v.charge).date(
        v.released, r.year).end();
  });
  w.finish();
  if (r.text()) r.out << plural(w.rows(), "video", "videos") << "\n";
}

void report_customers(report_context& r) {
  table_writer w(r.out, r.format, "customer",
                 {{"Account", "account_name", 20},
                  {"Name", "full_name", 20},
                  {"Address", "address1", 20},
                  {"Transactions", "transactions", 12, true},
                  {"", "removed_customer", 0}});
  std::size_t live = 0, removed = 0;
  each_account(r.shop, [&](const account_rows& a) {
    ++(a.removed ? removed : live);
    w.row({account_cell(a), name_cell(a), text_cell(a.address1),
           number_cell(static_cast<std::int64_t>(a.rows.size())), removed_cell(a)});
  });
  w.finish();
  if (!r.text()) return;
  r.out << plural(live, "customer", "customers");
  if (removed > 0) r.out << ", and the transactions of " << plural(removed, "removed customer", "removed customers");
  r.out << "\n";
  if (removed > 0) r.out << removed_note;
}

void report_out(report_context& r) {
  table_writer w(r.out, r.format, "out",
                 {{"Account", "account_name", 20},
                  {"Film Title", "film_title", 20},
                  {"Out since", "date", 9},
                  {"", "removed_customer", 0}});
  bool any_removed = false;
  const ready_cell live = w.ready(removed_cell(account_rows{}));
  each_account(
      r.shop,
      [&](const account_rows& a) {
        const std::vector<std::size_t> out = loans_out(a.rows);
        if (out.empty()) return;
        const ready_cell account = w.ready(account_cell(a));
        const ready_cell removed = a.removed ? w.ready(removed_cell(a)) : live;
        any_removed = any_removed || a.removed;
        for (std::size_t i : out) w.row().value(account).stored(a.rows[i].film_field).date(a.rows[i].date, r.year).value(removed).end();
      },
      false);
  w.finish();
  if (!r.text()) return;
  r.out << plural(w.rows(), "title out", "titles out") << "\n";
  if (any_removed) r.out << removed_note;
}

void report_overdue(report_context& r, int days) {
  struct overdue {
    std::optional<std::int64_t> age;  // days since the loan; none for a date that is no calendar date
    std::int64_t day = 0;
    std::vector<cell> cells;
  };
  std::vector<overdue> found;
  const std::int64_t now = day_number(r.today);
  bool any_removed = false;
  each_account(r.shop, [&](const account_rows& a) {
    for (std::size_t i : loans_out(a.rows)) {
      const transaction_record& t = a.rows[i];
      const auto d = unpack_date(t.date, r.year);
      overdue o;
      if (d) {
        o.day = day_number(*d);
        o.age = now - o.day;
        if (*o.age <= days) continue;
      }
      any_removed = any_removed || a.removed;
      o.cells = {date_cell(t.date, r.year),
                 o.age ? number_cell(*o.age) : null_cell("?"),
                 stored_cell(t.film_field),
                 name_cell(a),
                 text_cell(a.address1),
                 account_cell(a),
                 removed_cell(a)};
      found.push_back(std::move(o));
    }
  });
  std::stable_sort(found.begin(), found.end(), [](const overdue& x, const overdue& y) {
    if (x.age.has_value() != y.age.has_value()) return !x.age.has_value();
    return x.day < y.day;
  });
  table_writer w(r.out, r.format, "overdue",
                 {{"Out since", "date", 9},
                  {"Days", "days", 5, true},
                  {"Film Title", "film_title", 20},
                  {"Customer", "full_name", 20},
                  {"Address", "address1", 20},
                  {"", "account_name", 0},
                  {"", "removed_customer", 0}});
  for (const auto& o : found) w.row(o.cells);
  w.finish();
  if (!r.text()) return;
  r.out << plural(w.rows(), "title", "titles") << " out more than " << plural(static_cast<std::size_t>(days), "day", "days") << "\n";
  if (any_removed) r.out << removed_note;
}

// The title as stored (code page 437, padded), folded as keys are.
std::optional<std::array<u8, 20>> title_key(const std::string& utf8) {
  const auto stored = utf8_to_cp437(utf8);
  if (!stored || stored->size() > 20) return std::nullopt;
  std::array<u8, 20> k;
  k.fill(' ');
  std::copy(stored->begin(), stored->end(), k.begin());
  return k;
}

bool same_title(const u8* a, const std::array<u8, KEY_LEN>& b) { return compare_keys(a, b.data()) == 0; }

void report_title(report_context& r, const std::array<u8, 20>& key) {
  if (r.text()) r.out << "Out now:\n";
  table_writer now(r.out, r.format, "out",
                   {{"Account", "account_name", 20},
                    {"Name", "full_name", 20},
                    {"Out since", "date", 9},
                    {"", "removed_customer", 0}});
  // Each customer's rows of the title, newest (furthest down) first.
  struct history_row {
    cell account, name;
    bool removed;
    transaction_record t;
    std::optional<std::int64_t> day;
  };
  std::vector<std::vector<history_row>> lists;
  std::string film;
  bool any_removed = false;
  each_account(r.shop, [&](const account_rows& a) {
    std::vector<history_row> mine;
    for (const transaction_record& t : a.rows)
      if ((is_loan(t) || is_return(t)) && same_title(t.film_key(), key)) {
        const auto d = unpack_date(t.date, r.year);
        mine.push_back({account_cell(a), name_cell(a), a.removed, t, d ? std::optional(day_number(*d)) : std::nullopt});
      }
    if (mine.empty()) return;
    any_removed = any_removed || a.removed;
    film = mine.back().t.film();
    for (std::size_t i : loans_out(a.rows))
      if (same_title(a.rows[i].film_key(), key))
        now.row({account_cell(a), name_cell(a), date_cell(a.rows[i].date, r.year), removed_cell(a)});
    std::reverse(mine.begin(), mine.end());
    lists.push_back(std::move(mine));
  });
  now.finish();
  if (r.text()) r.out << plural(now.rows(), "copy out", "copies out") << "\n\n";
  if (r.text()) r.out << "History, newest first:\n";
  table_writer history(r.out, r.format, "history",
                       {{"Date", "date", 9},
                        {"Type", "type", 4},
                        {"Account", "account_name", 20},
                        {"Name", "full_name", 20},
                        {"", "removed_customer", 0}});
  // Merged newest first: the lists' own order kept, between lists the
  // later date first (a date that is no calendar date counts as oldest).
  std::vector<std::size_t> next(lists.size(), 0);
  for (;;) {
    std::size_t best = lists.size();
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (next[i] == lists[i].size()) continue;
      if (best == lists.size() || lists[i][next[i]].day.value_or(INT64_MIN) > lists[best][next[best]].day.value_or(INT64_MIN))
        best = i;
    }
    if (best == lists.size()) break;
    const history_row& h = lists[best][next[best]++];
    history.row({date_cell(h.t.date, r.year), stored_cell(h.t.type_field), h.account, h.name,
                 flag_cell(h.removed)});
  }
  history.finish();
  if (!r.text()) return;
  r.out << plural(history.rows(), "loan or return", "loans and returns") << (film.empty() ? "" : " of " + film) << "\n";
  if (any_removed) r.out << removed_note;
}

void report_takings(report_context& r, std::optional<civil_date> from, std::optional<civil_date> to) {
  std::unordered_map<std::string, double> charge;
  r.shop.each_video([&](const video_record& v) {
    charge.emplace(folded_key(v.key.data()), v.charge);
  });
  struct day_total {
    std::int64_t loans = 0, not_found = 0;
    double sum = 0;
    std::uint16_t packed = 0;
  };
  std::map<std::int64_t, day_total> days;
  day_total unknown;  // loans whose date is no calendar date
  const std::optional<std::int64_t> low = from ? std::optional(day_number(*from)) : std::nullopt;
  const std::optional<std::int64_t> high = to ? std::optional(day_number(*to)) : std::nullopt;
  each_account(r.shop, [&](const account_rows& a) {
    for (const transaction_record& t : a.rows) {
      if (!is_loan(t)) continue;
      const auto d = unpack_date(t.date, r.year);
      day_total* slot = &unknown;
      if (d) {
        const std::int64_t n = day_number(*d);
        if ((low && n < *low) || (high && n > *high)) continue;
        slot = &days[n];
      } else if (low || high) {
        continue;
      }
      slot->packed = t.date;
      ++slot->loans;
      const auto it = charge.find(folded_key(t.film_key()));
      if (it == charge.end()) ++slot->not_found;
      else slot->sum += it->second;
    }
  });
  table_writer w(r.out, r.format, "takings",
                 {{"Date", "date", 9},
                  {"Loans", "loans", 6, true},
                  {"Takings", "takings", 10, true},
                  {"Not found", "titles_not_found", 9, true}});
  day_total all;
  auto put = [&](const day_total& d, cell date) {
    w.row({std::move(date), number_cell(d.loans), amount_cell(d.sum), number_cell(d.not_found)});
    all.loans += d.loans;
    all.not_found += d.not_found;
    all.sum += d.sum;
  };
  for (const auto& [n, d] : days) put(d, date_cell(d.packed, r.year));
  if (unknown.loans > 0) put(unknown, null_cell("?"));
  w.finish();
  if (!r.text()) return;
  r.out << "total: " << plural(static_cast<std::size_t>(all.loans), "loan", "loans") << ", " << two_decimals(all.sum) << "\n";
  if (all.not_found > 0)
    r.out << plural(static_cast<std::size_t>(all.not_found), "loan", "loans")
          << " of a title that is no longer a video, counted 0 (Not found)\n";
  if (unknown.loans > 0) r.out << "?: loans whose date is no calendar date\n";
}

bool parse_count(const std::string& s, int& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() && out >= 0;
}

}  // namespace

int report_command(const std::vector<std::string>& args, std::ostream& os, std::ostream& err) {
  const command_voice cmd{"report", help_text, os, err};
  const cli_args a = parse_args(args, {"--force"}, {"--format", "--days", "--from", "--to"});
  if (a.help) return cmd.show_help();
  static const std::vector<std::string> kinds = {"videos", "customers", "out", "overdue", "title", "takings"};
  std::string dir = ".", what, title;
  std::string error = a.error;
  std::vector<std::string> rest;
  for (const auto& p : a.positional) {
    if (what.empty() && std::find(kinds.begin(), kinds.end(), p) != kinds.end()) what = p;
    else rest.push_back(p);
  }
  // A title report's text follows its word; a directory comes before it.
  if (what == "title") {
    const auto at = std::find(a.positional.begin(), a.positional.end(), "title");
    rest.clear();
    for (auto i = a.positional.begin(); i != at; ++i) rest.push_back(*i);
    if (at + 1 != a.positional.end()) title = *(at + 1);
    if (at + 1 == a.positional.end() || at + 2 != a.positional.end()) error = "report title needs the title, and only that, after it";
  }
  if (rest.size() == 1) dir = rest[0];
  else if (rest.size() > 1 && error.empty()) error = "too many arguments";
  if (error.empty() && what.empty()) error = "say which report: videos, customers, out, overdue, title or takings";
  const civil_date now = today();
  const auto format = table_format_named(a.values.count("--format") ? a.values.at("--format") : "table");
  if (error.empty() && !format) error = "--format is table, csv or json";
  int days = 3;
  if (error.empty() && a.values.count("--days") && (what != "overdue" || !parse_count(a.values.at("--days"), days)))
    error = what != "overdue" ? "--days is for report overdue" : "--days needs a whole number of days";
  std::optional<civil_date> from, to;
  for (const char* opt : {"--from", "--to"}) {
    if (!error.empty() || a.values.count(opt) == 0) continue;
    if (what != "takings") {
      error = std::string(opt) + " is for report takings";
      continue;
    }
    const auto d = parse_date_arg(a.values.at(opt), now.year);
    if (!d) error = std::string(opt) + " needs a date: YYYY-MM-DD or dd.mm.yy";
    (std::string(opt) == "--from" ? from : to) = d;
  }
  std::optional<std::array<u8, 20>> key;
  if (error.empty() && what == "title" && !(key = title_key(title)))
    error = "no title can be '" + title + "' (20 characters at most, of the program's character set)";
  // Who has it now and its history are two tables with different columns:
  // one CSV stream cannot hold both.
  if (error.empty() && what == "title" && format == table_format::csv)
    error = "report title is two tables (out now, then the history): use --format json or the text table";
  if (!error.empty()) return cmd.usage(error);
  const auto shop = open_for_reading(dir, error);
  if (!shop) return cmd.fail(error);
  {
    terminal_progress bar("reading", !isatty(STDOUT_FILENO));
    shop->reader.progress = [&](const char* stage, std::uint64_t done, std::uint64_t total) { bar.update(stage, done, total); };
    text_out out(os);
    report_context r{shop->reader, out, *format, now.year, now};
    if (what == "videos") report_videos(r);
    else if (what == "customers") report_customers(r);
    else if (what == "out") report_out(r);
    else if (what == "overdue") report_overdue(r, days);
    else if (what == "title") report_title(r, *key);
    else report_takings(r, from, to);
  }
  for (const auto& p : shop->reader.problems) cmd.say() << p << "\n";
  return shop->reader.problems.empty() ? 0 : 1;
}
