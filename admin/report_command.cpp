#include "admin/report_command.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "admin/cli.h"
#include "admin/cp437_utf8.h"
#include "admin/shop_dir.h"
#include "admin/shop_records.h"

namespace {

const char* const help_text =
    "usage: videoshop-admin report [DIR] videos|customers|out\n"
    "\n"
    "Prints a table of the shop in DIR (default: the current directory), 80\n"
    "columns wide, for reading or paging (videoshop-admin report out | less):\n"
    "\n"
    "  videos     every video by title: category, copies, copies in stock,\n"
    "             rental charge and release date\n"
    "  customers  every customer by account name: full name, first address\n"
    "             line and the number of transactions\n"
    "  out        for each customer, the titles that are out: a title is out\n"
    "             when its most recent transaction of type L or R (in either\n"
    "             case) is an L, i.e. a loan with no later return.  Most\n"
    "             recent means the latest date; on the same date, the one\n"
    "             further down the customer's list.  Titles are matched as\n"
    "             keys are, ignoring the case of letters.  Other types are\n"
    "             ignored.  Shows the date of that loan.\n"
    "\n"
    "Dates are shown as the program shows them (dd.mm.yy).  Exit status: 0\n"
    "done, 1 some records could not be reached (see videoshop-admin check),\n"
    "2 usage or I/O error.\n";

// A column: its width and whether it is right-aligned.
struct column {
  const char* heading;
  std::size_t width;
  bool right = false;
};

void put_row(std::ostream& out, const std::vector<column>& cols, const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::string& s = cells[i];
    const std::size_t n = utf8_length(s);
    const std::string pad(n < cols[i].width ? cols[i].width - n : 0, ' ');
    if (i) line += ' ';
    line += cols[i].right ? pad + s : s + pad;
  }
  line.erase(line.find_last_not_of(' ') + 1);
  out << line << "\n";
}

void put_heading(std::ostream& out, const std::vector<column>& cols) {
  std::vector<std::string> names, rules;
  for (const auto& c : cols) {
    names.emplace_back(c.heading);
    rules.emplace_back(c.width, '-');
  }
  put_row(out, cols, names);
  put_row(out, cols, rules);
}

std::string two_decimals(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void report_videos(shop_reader& shop, std::ostream& out) {
  const std::vector<column> cols = {{"Title", 20},         {"Category", 20},     {"Copies", 6, true},
                                    {"In stock", 8, true}, {"Charge", 8, true}, {"Released", 8}};
  put_heading(out, cols);
  std::size_t n = 0;
  shop.each_video([&](const video_record& v) {
    put_row(out, cols, {v.title, v.category, std::to_string(v.copies), std::to_string(v.in_stock), two_decimals(v.charge),
                        shop_date(v.released)});
    ++n;
  });
  out << plural(n, "video", "videos") << "\n";
}

void report_customers(shop_reader& shop, std::ostream& out) {
  const std::vector<column> cols = {{"Account", 20}, {"Name", 20}, {"Address", 20}, {"Transactions", 12, true}};
  put_heading(out, cols);
  std::size_t n = 0;
  shop.each_customer([&](const customer_record& c) {
    std::size_t count = 0;
    shop.each_transaction(c, [&](const transaction_record&) { ++count; });
    put_row(out, cols, {c.account, c.full_name, c.address1, std::to_string(count)});
    ++n;
  });
  out << plural(n, "customer", "customers") << "\n";
}

std::string folded(const std::array<u8, 20>& k) {
  std::string s(k.begin(), k.end());
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void report_out(shop_reader& shop, std::ostream& out) {
  const std::vector<column> cols = {{"Account", 20}, {"Film Title", 20}, {"Out since", 9}};
  put_heading(out, cols);
  std::size_t n = 0;
  shop.each_customer([&](const customer_record& c) {
    // Per title: the most recent L or R so far, and where it was in the
    // list (titles in the order they first appear).
    struct latest {
      std::size_t first_seen;
      transaction_record t;
    };
    std::map<std::string, latest> titles;
    std::size_t order = 0;
    shop.each_transaction(c, [&](const transaction_record& t) {
      if (t.type != "L" && t.type != "l" && t.type != "R" && t.type != "r") return;
      const std::string key = folded(t.film_key);
      auto it = titles.find(key);
      if (it == titles.end()) titles.emplace(key, latest{order++, t});
      else if (t.date >= it->second.t.date) it->second.t = t;
    });
    std::vector<const latest*> rows;
    for (const auto& [key, l] : titles)
      if (l.t.type == "L" || l.t.type == "l") rows.push_back(&l);
    std::sort(rows.begin(), rows.end(), [](const latest* a, const latest* b) { return a->first_seen < b->first_seen; });
    for (const latest* l : rows) put_row(out, cols, {c.account, l->t.film, shop_date(l->t.date)});
    n += rows.size();
  });
  out << plural(n, "title out", "titles out") << "\n";
}

}  // namespace

int report_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const cli_args a = parse_args(args, {}, {});
  if (a.help) {
    out << help_text;
    return 0;
  }
  std::string dir = ".", what;
  bool dir_given = false;
  std::string error = a.error;
  for (const auto& p : a.positional) {
    if (what.empty() && (p == "videos" || p == "customers" || p == "out")) {
      what = p;
    } else if (!dir_given) {
      dir = p;
      dir_given = true;
    } else {
      error = "too many arguments";
    }
  }
  if (error.empty() && what.empty()) error = "say which report: videos, customers or out";
  if (!error.empty()) {
    err << "videoshop-admin report: " << error << "\n" << help_text;
    return 2;
  }
  const auto shop = shop_dir::open(dir, shop_access::read, error);
  if (!shop) {
    err << "videoshop-admin report: " << error << "\n";
    return 2;
  }
  shop_reader reader(shop->fds());
  if (what == "videos") report_videos(reader, out);
  else if (what == "customers") report_customers(reader, out);
  else report_out(reader, out);
  for (const auto& p : reader.problems) err << "videoshop-admin report: " << p << "\n";
  return reader.problems.empty() ? 0 : 1;
}
