/*
 * Implements the report subcommand. report_command checks the arguments, opens the shop in DIR for
 * reading and passes a report_context to one report function per KIND. Each report walks the
 * customers' lists with each_account, or the videos with each_keyed or each_video_fields, and
 * builds cells. It writes them through table_writer, which gives the same columns as a text table,
 * CSV or JSON; counts and notes are added only for the text table. Titles out come from loans_out
 * over a customer's rows in list order, and titles are compared by their folded keys. Problems the
 * reader met are printed after the report and make the exit status 1.
 */
#include "admin/report_command.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <unistd.h>
#include <unordered_map>

#include "admin/cli.h"
#include "admin/view/cp437_utf8.h"
#include "admin/out/progress.h"
#include "admin/view/rental_book.h"
#include "admin/view/shop_dates.h"
#include "admin/view/shop_reading.h"
#include "admin/out/table_out.h"
#include "admin/out/text_fold.h"
#include "storage/disk/layout.h"

namespace {

// Handed to command_voice for --help. FORCE_ACCEPTED is a string literal from an included header,
// spliced in by literal concatenation.
const char* const help_text =
    "usage: videoshop-admin report [DIR] KIND [--format table|csv|json]\n"
    "\n"
    "Prints a table of the shop in DIR (default: the current directory), 80\n"
    "columns wide, for reading or paging (videoshop-admin report out | less);\n"
    "--format csv or json gives the same rows as data (as export writes them,\n"
    "dates as YYYY-MM-DD).  KIND is one of:\n"
    "\n"
    "  videos       every video by title: category, copies, copies in stock,\n"
    "               the copies the transactions have out (Out: loans not\n"
    "               returned), rental charge and release date; ! after Out\n"
    "               marks a title whose Copies less In stock (kept by hand)\n"
    "               is not that count (CSV and JSON: out_by_book, disagrees)\n"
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
    "  title TEXT   every title holding TEXT, found as search finds it\n"
    "               (ignoring case and accents: amelie finds Amélie), among\n"
    "               the videos and the transactions: for each, who has it out\n"
    "               now, then its history: every row of it, newest first\n"
    "               (within one customer's list the list's order, between\n"
    "               customers the later date first).  No title holding TEXT:\n"
    "               \"no such title\", exit status 1.  (JSON records \"out\"\n"
    "               then \"history\", each with film_title; no CSV: two tables)\n"
    "  takings [--from DATE] [--to DATE]\n"
    "               per day: the loans and the sum of the rental charges of\n"
    "               the titles loaned.  The files keep no charge per loan: each\n"
    "               loan is priced at its title's rental charge today, so a\n"
    "               charge changed today changes past days too.  A title that\n"
    "               is no longer a video cannot be priced: its loans count 0,\n"
    "               under \"Not found\", and are listed by name after the table\n"
    "               (JSON records \"not_priced\").  DATE is YYYY-MM-DD or\n"
    "               dd.mm.yy\n"
    "  day [DATE]   one day (default today) on one screen: its loans, returns\n"
    "               and takings (at today's charges), the customers whose list\n"
    "               starts on it, the titles overdue now (more than 3 days),\n"
    "               then the day's rows (CSV: the summary row alone)\n"
    "  other        the rows whose type is neither L nor R (in either case),\n"
    "               which no count above holds: a blank row (no type, no\n"
    "               title, as a new row of the list starts) is marked so.\n"
    "               report out lists them too, after the titles out\n"
    "\n"
    "While videoshop runs in DIR, report reads beside it: the report is of the\n"
    "shop as some finished change left it, never half of a change.\n" FORCE_ACCEPTED
    "\n"
    "Transactions of removed customers stay on file and are in every report:\n"
    "their account shows in parentheses, (NAME), or (record N) when the\n"
    "removed customer's record has been reused.\n"
    "\n"
    "Dates are shown as the program shows them (dd.mm.yy).  Where a report\n"
    "counts days or orders days, and in CSV and JSON, the two-digit year yy is\n"
    "the latest year ending in yy that is not after the current year (in 2026:\n"
    "26 is 2026, 42 is 1942).\n"
    "\n"
    "Stored text is shown as the program's screens show it: a control code\n"
    "in a title or name (which a terminal would obey) is shown as its code\n"
    "page 437 symbol in the text table, and in CSV and JSON written to a\n"
    "terminal; CSV and JSON written to a file or a pipe keep every byte.\n"
    "\n"
    "Exit status: 0 done, 1 some records could not be reached (see\n"
    "videoshop-admin check) or report title found no such title, 2 usage\n"
    "or I/O error.\n";

// Days after which a title out is overdue, unless --days says otherwise.
constexpr int OVERDUE_DAYS = 3;

// Puts day in bits 0 to 4, month in bits 5 to 8 and the year's last two digits above them. For 14
// March 2026 that is 26*512 + 3*32 + 14 = 13422. report_day uses it so shop_date can show a
// civil_date as the shop's screens do.
std::uint16_t packed_date_of(const civil_date& d) {
  return static_cast<std::uint16_t>((d.year % 100) * 512 + d.month * 32 + d.day);
}

// Printed once, at the end of a text report that showed at least one removed customer's account in
// parentheses.
const char* const removed_note = "(...): a removed customer, whose transactions are still on file\n";

// plural(1, "video", "videos") gives "1 video"; 0 and 2 both take the many form, "0 videos" and "2
// videos".
std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Where a removed customer's rows are marked in CSV and JSON.
cell removed_cell(const account_rows& a) { return flag_cell(a.removed); }

// A customer's account and full name: the table shows a removed
// customer's in parentheses, CSV and JSON carry them as stored (null when
// the freed record no longer holds them), removed_customer beside.
cell label_cell(const std::string& raw, bool removed, std::string label) {
  if (!removed) return text_cell(raw);
  // The freed record holds no text any more, so CSV and JSON get null and the table gets the
  // label.
  if (raw.empty()) return null_cell(std::move(label));
  cell c = text_cell(raw);
  // own_shown replaces only what the text table shows; the cell's data stays the stored text.
  c.own_shown = std::move(label);
  return c;
}
cell account_cell(const account_rows& a) { return label_cell(a.account, a.removed, account_label(a)); }
cell name_cell(const account_rows& a) { return label_cell(a.full_name, a.removed, name_label(a)); }

// Every report function takes this by reference, so all of them read one shop_reader and write to
// one text_out.
struct report_context {
  shop_reader& shop;
  text_out& out;
  table_format format;
  int year;  // the current year, for the centuries of dates
  civil_date today;
  bool text() const { return format == table_format::text; }
};

// The titles of the copies that the book has out: its loans with no
// return further down their customer's list, live customers' and removed
// ones', each title folded as keys are, sorted: a million of them are
// sorted and matched as numbers, with no string or hash per row.
std::vector<ordered_key> titles_out_by_book(shop_reader& shop) {
  std::vector<ordered_key> out;
  each_account(
      shop,
      [&](const account_rows& a) {
        for (std::size_t i : loans_out(a.rows)) out.push_back(ordered_key_of(a.rows[i].film_key()));
      },
      false);
  // Kept with one entry per loan out, duplicates included. Once sorted, the number of copies of a
  // title out is the length of its run of equal keys.
  std::sort(out.begin(), out.end());
  return out;
}

void report_videos(report_context& r) {
  // Read once for the whole shop, then merged with the videos below, so no per-video lookup is
  // needed.
  const std::vector<ordered_key> out_by_book = titles_out_by_book(r.shop);
  // The videos come in the index's order, which is the titles' order: the
  // count is found by walking on from the last title (from the start again
  // should a damaged index go back).
  auto at = out_by_book.begin();
  ordered_key last{};
  table_writer w(r.out, r.format, "video",
                 {{"Title", "title", 20},
                  {"Category", "category", 20},
                  {"Copies", "copies", 6, true},
                  {"In stock", "in_stock", 8, true},
                  {"Out", "out_by_book", 5, true},
                  {"", "disagrees", 0},
                  {"Charge", "rental_charge", 7, true},
                  {"Released", "release_date", 8}});
  std::size_t disagreeing = 0;
  // Built once and reused for every row.
  const cell agree = flag_cell(false), disagree = flag_cell(true);
  r.shop.each_keyed<VIDEO_LAYOUT>([&](std::span<const u8> rec, recpos) {
    const video_fields v = video_fields_of(rec);
    const ordered_key title = ordered_key_of(rec.data() + V_TITLE);
    if (title < last) at = out_by_book.begin();
    last = title;
    while (at != out_by_book.end() && *at < title) ++at;
    auto end = at;
    while (end != out_by_book.end() && *end == title) ++end;
    const std::int64_t out = end - at;
    // The hand-kept count says copies less in stock are out.
    const bool disagrees = v.copies - v.in_stock != out;
    disagreeing += disagrees;
    // The mark after the number, the numbers kept in line.
    cell out_cell = number_cell(out);
    // The two spaces give both marks the same width, so the digits stay aligned in the
    // right-aligned column.
    out_cell.own_shown = std::to_string(out) + (disagrees ? " !" : "  ");
    w.row()
        .stored(v.title)
        .stored(v.category)
        .number(v.copies)
        .number(v.in_stock)
        .value(out_cell)
        .value(disagrees ? disagree : agree)
        .amount(v.charge)
        .date(v.released, r.year)
        .end();
  });
  // finish comes before the footer so the count follows the whole table; CSV and JSON get no
  // footer.
  w.finish();
  if (!r.text()) return;
  r.out << plural(w.rows(), "video", "videos") << "\n";
  r.out << "Out: the copies the transactions have out (loans not returned)\n";
  if (disagreeing > 0)
    r.out << "!: " << plural(disagreeing, "title whose", "titles whose") << " Copies less In stock is not Out\n";
}

// Rows whose type is neither L nor R (in either case): no loan or return
// count holds them, so they are listed on their own, never dropped.  A
// row with neither type nor title (the blank row a new line of the
// browser starts as, left behind) is shown as such.
struct other_row {
  // Cells are built when a row is collected, so write_other_rows can output them later under any
  // heading.
  cell account, film, date, type, blank, removed;
};
bool is_blank_row(const transaction_record& t) {
  // A space or a NUL in the first type byte both count as no type. The title counts as empty when
  // trimmed_field leaves nothing.
  return (t.type_field[0] == ' ' || t.type_field[0] == 0) && trimmed_field(t.film_field).empty();
}
void collect_other_rows(report_context& r, const account_rows& a, std::vector<other_row>& into,
                        std::optional<std::uint16_t> on = std::nullopt) {
  // Rows are taken in list order. When on is given, only rows whose packed date equals it exactly
  // are kept.
  for (const transaction_record& t : a.rows) {
    if (is_loan(t) || is_return(t) || (on && t.date != *on)) continue;
    const bool blank = is_blank_row(t);
    into.push_back({account_cell(a), stored_cell(t.film_field), date_cell(t.date, r.year), stored_cell(t.type_field),
                    flag_cell(blank, blank ? "(a blank row)" : ""), removed_cell(a)});
  }
}
// The rows as a table; with a heading and a count in the text table.
void write_other_rows(report_context& r, const std::vector<other_row>& rows, const char* heading) {
  // In the text table an empty list prints nothing, not even the heading. CSV and JSON still go
  // through table_writer, with no rows.
  if (r.text()) {
    if (rows.empty()) return;
    r.out << heading;
  }
  table_writer w(r.out, r.format, "other_type",
                 {{"Account", "account_name", 20},
                  {"Film Title", "film_title", 20},
                  {"Date", "date", 9},
                  {"Type", "type", 4},
                  {"Note", "blank_row", 13},
                  {"", "removed_customer", 0}});
  for (const auto& o : rows) w.row({o.account, o.film, o.date, o.type, o.blank, o.removed});
  w.finish();
  if (r.text()) r.out << plural(w.rows(), "row of another type", "rows of another type") << " than L or R\n";
}

void report_other(report_context& r) {
  std::vector<other_row> rows;
  bool any_removed = false;
  each_account(r.shop, [&](const account_rows& a) {
    const std::size_t before = rows.size();
    collect_other_rows(r, a, rows);
    // Set only when a removed customer actually added rows, so the note follows only parentheses
    // that were printed.
    any_removed = any_removed || (a.removed && rows.size() > before);
  });
  // write_other_rows then prints nothing more in text, so this line alone says the list is empty.
  if (r.text() && rows.empty()) r.out << "no rows of another type than L or R\n";
  write_other_rows(r, rows, "");
  if (r.text() && any_removed) r.out << removed_note;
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
    // Increments whichever counter the account falls in; every account, live or removed, still
    // gets a row.
    ++(a.removed ? removed : live);
    w.row({account_cell(a), name_cell(a), text_cell(a.address1), number_cell(static_cast<std::int64_t>(a.rows.size())),
           removed_cell(a)});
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
  // Built once from an empty account_rows and shared by every live customer's row; ready cells are
  // reused across rows.
  const ready_cell live = w.ready(removed_cell(account_rows{}));
  std::vector<other_row> others;  // a section of their own, after the titles out
  each_account(
      r.shop,
      [&](const account_rows& a) {
        // Collected for every account, even those with no titles out. CSV skips them because one
        // CSV stream holds one table.
        if (r.format != table_format::csv) collect_other_rows(r, a, others);
        const std::vector<std::size_t> out = loans_out(a.rows);
        if (out.empty()) return;
        // Built once per account, and only for an account that has titles out.
        const ready_cell account = w.ready(account_cell(a));
        const ready_cell removed = a.removed ? w.ready(removed_cell(a)) : live;
        any_removed = any_removed || a.removed;
        for (std::size_t i : out)
          w.row().value(account).stored(a.rows[i].film_field).date(a.rows[i].date, r.year).value(removed).end();
      },
      false);
  w.finish();
  if (r.text()) r.out << plural(w.rows(), "title out", "titles out") << "\n";
  write_other_rows(r, others, "\nRows of another type than L or R, in no title out above:\n");
  // The other rows come from every account, not only from those with titles out. Their flag cells
  // are checked too, so the note is printed whenever any parenthesised row was shown.
  if (r.text() && (any_removed || std::any_of(others.begin(), others.end(),
                                              [](const other_row& o) { return o.removed.data == "true"; })))
    r.out << removed_note;
}

void report_overdue(report_context& r, int days) {
  struct overdue {
    std::optional<std::int64_t> age;  // days since the loan; none for a date that is no calendar date
    // The loan's day number, used as the sort key. It stays 0 for a loan with no calendar date,
    // which sorts first by its missing age anyway.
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
        // A loan must be more than days old. With days 3 and today the 13th, a loan on the 10th
        // (age 3) is skipped and one on the 9th (age 4) is listed. A date after today gives a
        // negative age and is skipped; an undated loan is always kept.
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
    // Loans with no calendar date come before all dated ones.
    if (x.age.has_value() != y.age.has_value()) return !x.age.has_value();
    // Oldest first. Because the sort is stable, loans on the same day keep each_account's order.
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
  // With --days 1 this reads "out more than 1 day".
  r.out << plural(w.rows(), "title", "titles") << " out more than "
        << plural(static_cast<std::size_t>(days), "day", "days") << "\n";
  if (any_removed) r.out << removed_note;
}

// A row's title, matched as search matches: what the user typed, folded
// (no case, no accents), within the title folded so.  Each stored title
// is folded once.
class title_matcher {
 public:
  // wanted must already be folded; report_title passes fold_text of the typed text.
  explicit title_matcher(std::string wanted) : wanted_(std::move(wanted)) {}
  bool operator()(std::span<const u8> field) {
    const std::string stored(reinterpret_cast<const char*>(field.data()), field.size());
    // The cache is keyed by the raw stored bytes. A title repeated across many rows is folded
    // once, and titles differing only in case are each folded once.
    const auto it = seen_.find(stored);
    if (it != seen_.end()) return it->second;
    // report_command rejects typed text that folds to nothing, since an empty wanted is found in
    // every title.
    const bool hit = fold_text(field_text(field)).find(wanted_) != std::string::npos;
    seen_.emplace(stored, hit);
    return hit;
  }

 private:
  std::string wanted_;
  std::unordered_map<std::string, bool> seen_;
};

// One title that matched: who has it out and its rows, newest first.
struct title_found {
  std::string name;  // the video's title, or the film title of its last row
  // When true, name comes from the video and the rows never overwrite it.
  bool is_video = false;
  struct out_row {
    cell account, name, date, removed;
  };
  std::vector<out_row> out_now;
  struct history_row {
    cell account, name;
    bool removed;
    transaction_record t;
    std::optional<std::int64_t> day;
  };
  std::vector<std::vector<history_row>> lists;  // a list per customer, newest first
  // moves counts L and R rows; others counts rows of any other type. Only the text table prints
  // them.
  std::size_t moves = 0, others = 0;
};

// The rows of a title: every row, of whatever type, so that none is left
// out of its history.
void report_one_title(report_context& r, title_found& f, bool several) {
  // One film cell shared by every row of both tables, since they carry the title in film_title.
  const cell film = text_cell(f.name);
  if (r.text() && several) r.out << "Title: " << screen_text(f.name) << "\n";
  if (r.text()) r.out << "Out now:\n";
  table_writer now(r.out, r.format, "out",
                   {{"Account", "account_name", 20},
                    {"Name", "full_name", 20},
                    {"Out since", "date", 9},
                    {"", "removed_customer", 0},
                    {"", "film_title", 0}});
  for (const auto& o : f.out_now) now.row({o.account, o.name, o.date, o.removed, film});
  now.finish();
  if (r.text()) r.out << plural(now.rows(), "copy out", "copies out") << "\n\n";
  if (r.text()) r.out << "History, newest first:\n";
  table_writer history(r.out, r.format, "history",
                       {{"Date", "date", 9},
                        {"Type", "type", 4},
                        {"Account", "account_name", 20},
                        {"Name", "full_name", 20},
                        {"", "removed_customer", 0},
                        {"", "film_title", 0}});
  // Merged newest first: the lists' own order kept, between lists the
  // later date first (a date that is no calendar date counts as oldest).
  auto& lists = f.lists;
  // next[i] is the index of the first row of list i not yet written. The loop ends when every list
  // is used up.
  std::vector<std::size_t> next(lists.size(), 0);
  for (;;) {
    std::size_t best = lists.size();
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (next[i] == lists[i].size()) continue;
      // Only the heads of the lists are compared, so each list keeps its own order. The strict >
      // lets the earlier list win a tie. Example: lists [5 Mar, 2 Mar] and [4 Mar] give 5 Mar, 4
      // Mar, 2 Mar. Each pick scans every list, so the work grows with rows times lists.
      if (best == lists.size() ||
          lists[i][next[i]].day.value_or(INT64_MIN) > lists[best][next[best]].day.value_or(INT64_MIN))
        best = i;
    }
    if (best == lists.size()) break;
    const auto& h = lists[best][next[best]++];
    history.row(
        {date_cell(h.t.date, r.year), stored_cell(h.t.type_field), h.account, h.name, flag_cell(h.removed), film});
  }
  history.finish();
  if (!r.text()) return;
  r.out << plural(f.moves, "loan or return", "loans and returns") << " of " << screen_text(f.name);
  if (f.others > 0) r.out << ", and " << plural(f.others, "row", "rows") << " of another type";
  r.out << "\n";
}

// Every title that holds the text typed (as search finds it), each with
// who has it out now and its history.  false when none does.
bool report_title(report_context& r, const std::string& text) {
  title_matcher matches(fold_text(text));
  // A std::map, so the titles are printed in the order of their folded keys.
  std::map<std::string, title_found> found;  // by the title folded as keys are
  r.shop.each_video_fields([&](const video_fields& v) {
    if (!matches(v.title)) return;
    // Every video whose title matches gets an entry, even with no rows, and is printed with no
    // copies out and an empty history. When two videos fold to the same key, the later one's title
    // is kept.
    title_found& f = found[folded_key(v.title.data())];
    f.name = field_text(v.title);
    f.is_video = true;
  });
  bool any_removed = false;
  each_account(r.shop, [&](const account_rows& a) {
    // This customer's matched rows, grouped by folded title, in list order.
    std::map<std::string, std::vector<title_found::history_row>> mine;
    for (const transaction_record& t : a.rows) {
      if (!matches(t.film_field)) continue;
      const auto d = unpack_date(t.date, r.year);
      mine[folded_key(t.film_key())].push_back(
          {account_cell(a), name_cell(a), a.removed, t, d ? std::optional(day_number(*d)) : std::nullopt});
    }
    if (mine.empty()) return;
    any_removed = any_removed || a.removed;
    // loans_out looks at all of the account's rows, but only titles this account matched are kept.
    for (std::size_t i : loans_out(a.rows)) {
      const std::string key = folded_key(a.rows[i].film_key());
      if (mine.count(key) == 0) continue;
      found[key].out_now.push_back({account_cell(a), name_cell(a), date_cell(a.rows[i].date, r.year), removed_cell(a)});
    }
    for (auto& [key, rows] : mine) {
      title_found& f = found[key];
      // Taken before the reverse, so rows.back() is the row furthest down the list, the most
      // recent one.
      if (!f.is_video) f.name = rows.back().t.film();
      for (const auto& h : rows) ++(is_loan(h.t) || is_return(h.t) ? f.moves : f.others);
      // The end of a list is its newest row, so reversing gives the newest-first order that
      // report_one_title merges.
      std::reverse(rows.begin(), rows.end());
      f.lists.push_back(std::move(rows));
    }
  });
  // The caller then prints "no such title" and returns exit status 1.
  if (found.empty()) return false;
  if (r.text() && found.size() > 1)
    r.out << plural(found.size(), "title holds", "titles hold") << " '" << screen_text(text) << "'\n\n";
  bool first = true;
  for (auto& [key, f] : found) {
    if (r.text() && !first) r.out << "\n";
    first = false;
    report_one_title(r, f, found.size() > 1);
  }
  if (r.text() && any_removed) r.out << removed_note;
  return true;
}

// The loans of a title that is no video any more, which takings cannot
// price: named, not only counted.
struct unpriced_loan {
  cell date, account, film, removed;
};

void report_takings(report_context& r, std::optional<civil_date> from, std::optional<civil_date> to) {
  std::unordered_map<std::string, double> charge;
  // emplace keeps the first video when two titles fold to the same key.
  r.shop.each_video_fields([&](const video_fields& v) { charge.emplace(folded_key(v.title.data()), v.charge); });
  struct day_total {
    std::int64_t loans = 0, not_found = 0;
    double sum = 0;
    std::uint16_t packed = 0;
  };
  // Ordered by day number, so the table comes out in date order.
  std::map<std::int64_t, day_total> days;
  day_total unknown;                                             // loans whose date is no calendar date
  std::vector<std::pair<std::int64_t, unpriced_loan>> unpriced;  // by day, INT64_MIN: no calendar date
  const std::optional<std::int64_t> low = from ? std::optional(day_number(*from)) : std::nullopt;
  const std::optional<std::int64_t> high = to ? std::optional(day_number(*to)) : std::nullopt;
  each_account(r.shop, [&](const account_rows& a) {
    for (const transaction_record& t : a.rows) {
      if (!is_loan(t)) continue;
      const auto d = unpack_date(t.date, r.year);
      day_total* slot = &unknown;
      std::int64_t n = INT64_MIN;
      if (d) {
        n = day_number(*d);
        // Both bounds are inclusive: --from and --to on the same date give exactly that day.
        if ((low && n < *low) || (high && n > *high)) continue;
        slot = &days[n];
      } else if (low || high) {
        continue;
      }
      // Kept only for showing the date. Every loan in one day slot has the same date; the unknown
      // slot's date is never shown.
      slot->packed = t.date;
      ++slot->loans;
      // Looked up by the loan's folded title, as the keys in charge were built.
      const auto it = charge.find(folded_key(t.film_key()));
      if (it != charge.end()) {
        slot->sum += it->second;
        continue;
      }
      // Counted as a loan with no amount, and named in the not_priced table after the totals.
      ++slot->not_found;
      unpriced.push_back({n, {date_cell(t.date, r.year), account_cell(a), stored_cell(t.film_field), removed_cell(a)}});
    }
  });
  // What the files cannot tell: the charge a loan was made at.
  if (r.text())
    r.out << "Priced at today's rental charges: the files keep no charge per loan, so a charge\n"
             "changed since a loan changes what that loan shows here.\n";
  table_writer w(r.out, r.format, "takings",
                 {{"Date", "date", 9},
                  {"Loans", "loans", 6, true},
                  {"Takings", "takings", 10, true},
                  {"Not found", "titles_not_found", 9, true}});
  day_total all;
  // Writes one row and adds it to the totals. Every day, and the ? row, passes through here, so
  // the total covers all of them.
  auto put = [&](const day_total& d, cell date) {
    w.row({std::move(date), number_cell(d.loans), amount_cell(d.sum), number_cell(d.not_found)});
    all.loans += d.loans;
    all.not_found += d.not_found;
    all.sum += d.sum;
  };
  for (const auto& [n, d] : days) put(d, date_cell(d.packed, r.year));
  // The row for undated loans comes after all dated days, and only when there is one.
  if (unknown.loans > 0) put(unknown, null_cell("?"));
  w.finish();
  if (r.text()) {
    r.out << "total: " << plural(static_cast<std::size_t>(all.loans), "loan", "loans") << ", " << two_decimals(all.sum)
          << "\n";
    if (unknown.loans > 0) r.out << "?: loans whose date is no calendar date\n";
  }
  // CSV is the one table; the text table and JSON name the loans counted 0.
  if (unpriced.empty() || r.format == table_format::csv) return;
  // Stable, so loans on the same day keep list order. Undated loans, stored at INT64_MIN, come
  // first.
  std::stable_sort(unpriced.begin(), unpriced.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  if (r.text())
    r.out << "\n"
          << plural(unpriced.size(), "loan", "loans")
          << " of a title that is no longer a video, not priced (counted 0, under Not found):\n";
  table_writer n(r.out, r.format, "not_priced",
                 {{"Date", "date", 9},
                  {"Account", "account_name", 20},
                  {"Film Title", "film_title", 20},
                  {"", "removed_customer", 0}});
  for (const auto& [day, u] : unpriced) n.row({u.date, u.account, u.film, u.removed});
  n.finish();
}

// The day's business on one screen: its loans, returns and takings (at
// today's charges), the customers whose list starts on it (the files
// keep no date a customer was added), and how many titles are overdue
// now; then the day's rows.
void report_day(report_context& r, civil_date day) {
  const std::int64_t wanted = day_number(day);
  const std::int64_t now = day_number(r.today);
  std::unordered_map<std::string, double> charge;
  r.shop.each_video_fields([&](const video_fields& v) { charge.emplace(folded_key(v.title.data()), v.charge); });
  std::int64_t loans = 0, returns = 0, unpriced = 0, first_rows = 0, overdue = 0;
  double takings = 0;
  struct day_row {
    cell account, name, film, type, removed;
  };
  std::vector<day_row> rows;
  std::vector<other_row> others;
  bool any_removed = false;
  const auto on_day = [&](const transaction_record& t) {
    const auto d = unpack_date(t.date, r.year);
    return d && day_number(*d) == wanted;
  };
  each_account(r.shop, [&](const account_rows& a) {
    // Only live customers count, and only by the first row of their list, since the files hold no
    // date a customer was added.
    if (!a.removed && !a.rows.empty() && on_day(a.rows.front())) ++first_rows;
    for (std::size_t i : loans_out(a.rows)) {
      const auto d = unpack_date(a.rows[i].date, r.year);
      // Counts titles out across the whole shop, not only those loaned on this day: more than
      // OVERDUE_DAYS old, or with no calendar date.
      if (!d || now - day_number(*d) > OVERDUE_DAYS) ++overdue;
    }
    for (const transaction_record& t : a.rows) {
      if (!on_day(t)) continue;
      // Set before the type check, because the day's other rows are listed too and may show the
      // parentheses.
      any_removed = any_removed || a.removed;
      if (!is_loan(t) && !is_return(t)) continue;
      rows.push_back(
          {account_cell(a), name_cell(a), stored_cell(t.film_field), stored_cell(t.type_field), removed_cell(a)});
      // Returns are counted but never priced.
      if (is_return(t)) {
        ++returns;
        continue;
      }
      ++loans;
      const auto it = charge.find(folded_key(t.film_key()));
      if (it == charge.end())
        ++unpriced;
      else
        takings += it->second;
    }
    if (r.format != table_format::csv) {
      // collect_other_rows compares packed dates exactly, so it is given the packed date of one of
      // this account's rows that falls on the day.
      const auto packed = std::find_if(a.rows.begin(), a.rows.end(), on_day);
      if (packed != a.rows.end()) collect_other_rows(r, a, others, packed->date);
    }
  });
  table_writer summary(r.out, r.format, "day",
                       {{"Day", "date", 10},
                        {"Loans", "loans", 6, true},
                        {"Returns", "returns", 7, true},
                        {"Takings", "takings", 10, true},
                        {"Not priced", "loans_not_priced", 10, true},
                        {"New", "first_rows", 5, true},
                        {"Overdue", "overdue_now", 7, true}});
  // CSV and JSON get the ISO date; the text table shows the day as dd.mm.yy.
  cell date = text_cell(iso_text(day));
  date.own_shown = shop_date(packed_date_of(day));
  summary.row({date, number_cell(loans), number_cell(returns), amount_cell(takings), number_cell(unpriced),
               number_cell(first_rows), number_cell(overdue)});
  summary.finish();
  // The CSV output is the summary row alone.
  if (r.format == table_format::csv) return;
  if (r.text()) {
    r.out << "Takings at today's rental charges; Not priced: loans of a title that is no\n"
             "longer a video.  New: customers whose list starts on this day (the files\n"
             "keep no date a customer was added).  Overdue: titles out now more than "
          << std::to_string(OVERDUE_DAYS) << " days.\n\n";
  }
  table_writer w(r.out, r.format, "transaction",
                 {{"Account", "account_name", 20},
                  {"Name", "full_name", 20},
                  {"Film Title", "film_title", 20},
                  {"Type", "type", 4},
                  {"", "removed_customer", 0}});
  for (const auto& d : rows) w.row({d.account, d.name, d.film, d.type, d.removed});
  w.finish();
  if (r.text())
    r.out << plural(w.rows(), "loan or return", "loans and returns") << " on " << shop_date(packed_date_of(day))
          << "\n";
  write_other_rows(r, others, "\nRows of another type than L or R on this day:\n");
  if (r.text() && any_removed) r.out << removed_note;
}

bool parse_count(const std::string& s, int& out) {
  // Example: "7" gives 7. "7d" stops early and fails the end check. "-1" parses but fails out >=
  // 0. Empty text is refused too.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() && out >= 0;
}

}  // namespace

int report_command(const std::vector<std::string>& args, std::ostream& os, std::ostream& err) {
  const command_voice cmd{"report", help_text, os, err};
  // The names listed last are options that take a value.
  const cli_args a = parse_reader_args(args, {}, {"--format", "--days", "--from", "--to"});
  if (a.help) return cmd.show_help();
  static const std::vector<std::string> kinds = {"videos", "customers", "out",   "overdue",
                                                 "title",  "takings",   "other", "day"};
  std::string dir = ".", what, title;
  std::string error = a.error;
  std::vector<std::string> rest;
  // The first positional word that names a kind becomes the report. Every other word goes to rest,
  // where one word is taken as the directory.
  for (const auto& p : a.positional) {
    if (what.empty() && std::find(kinds.begin(), kinds.end(), p) != kinds.end())
      what = p;
    else
      rest.push_back(p);
  }
  // A title report's text follows its word, as may a day report's date; a
  // directory comes before them.
  std::optional<std::string> after;
  // For title and day, only the words before the kind word can be the directory, and the single
  // word after it is the title or the date. So "report title out" asks for titles holding "out".
  if (what == "title" || what == "day") {
    const auto at = std::find(a.positional.begin(), a.positional.end(), what);
    rest.assign(a.positional.begin(), at);
    if (at + 1 != a.positional.end()) after = *(at + 1);
    // Two or more words after the kind word are refused.
    if (at + 1 != a.positional.end() && at + 2 != a.positional.end())
      error = "report " + what + " takes one word after it";
    if (what == "title" && !after && error.empty()) error = "report title needs the title, and only that, after it";
    if (what == "title" && after) title = *after;
  }
  // No leftover word keeps the current directory.
  if (rest.size() == 1)
    dir = rest[0];
  else if (rest.size() > 1 && error.empty())
    error = "too many arguments";
  if (error.empty() && what.empty())
    error = "say which report: videos, customers, out, overdue, title, takings, day or other";
  const civil_date now = today();
  const auto format = table_format_named(a.values.count("--format") ? a.values.at("--format") : "table");
  if (error.empty() && !format) error = "--format is table, csv or json";
  int days = OVERDUE_DAYS;
  // --days is refused for any other report, and otherwise must parse with parse_count; 0 lists
  // every dated loan older than today.
  if (error.empty() && a.values.count("--days") && (what != "overdue" || !parse_count(a.values.at("--days"), days)))
    error = what != "overdue" ? "--days is for report overdue" : "--days needs a whole number of days";
  std::optional<civil_date> from, to;
  // Each bound is checked only for takings, and parsed with the current year to settle its
  // century.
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
  civil_date day = now;
  if (error.empty() && what == "day" && after) {
    const auto d = parse_date_arg(*after, now.year);
    if (!d)
      error = "report day needs a date: YYYY-MM-DD or dd.mm.yy";
    else
      day = *d;
  }
  if (error.empty() && what == "title" && !is_utf8(title))
    error = "the title is not UTF-8 (is the terminal set to another encoding?)";
  // Text that folds to nothing would match every title.
  if (error.empty() && what == "title" && fold_text(title).empty()) error = "say which title";
  // Who has it now and its history are two tables with different columns:
  // one CSV stream cannot hold both.
  if (error.empty() && what == "title" && format == table_format::csv)
    error = "report title is two tables (out now, then the history): use --format json or the text table";
  // Any error found above stops here, before the shop is opened.
  if (!error.empty()) return cmd.usage(error);
  const auto shop = open_for_reading(dir, error);
  if (!shop) return cmd.fail(error);
  bool no_title = false;
  {
    // The second argument is whether standard output is not a terminal.
    terminal_progress bar("reading", !isatty(STDOUT_FILENO));
    shop->reader.progress = bar.updater();
    text_out out(os);
    out.terminal = is_terminal(os);
    // Every report takes the current year, so two-digit years get the same century in all of them.
    report_context r{shop->reader, out, *format, now.year, now};
    if (what == "videos")
      report_videos(r);
    else if (what == "customers")
      report_customers(r);
    else if (what == "out")
      report_out(r);
    else if (what == "overdue")
      report_overdue(r, days);
    else if (what == "title")
      no_title = !report_title(r, title);
    else if (what == "other")
      report_other(r);
    else if (what == "day")
      report_day(r, day);
    else
      report_takings(r, from, to);
  }
  // Records the reader could not reach while the report ran.
  for (const auto& p : shop->reader.problems) cmd.say() << p << "\n";
  if (no_title)
    cmd.say() << "no such title: no video and no transaction has a title holding '" << screen_text(title) << "'\n";
  // 1 when some records could not be reached or no title matched; 0 otherwise.
  return shop->reader.problems.empty() && !no_title ? 0 : 1;
}
