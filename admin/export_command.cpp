#include "admin/export_command.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include "admin/cli.h"
#include "admin/shop_dir.h"
#include "admin/shop_records.h"

namespace {

const char* const help_text =
    "usage: videoshop-admin export [DIR] [--format csv|json] [videos|customers|transactions|all] [-o FILE]\n"
    "\n"
    "Writes the records of the shop in DIR (default: the current directory):\n"
    "videos by title and customers by account name, in the indexes' order;\n"
    "transactions grouped by customer (in account order), each customer's in\n"
    "the order of its list.  Text is converted from code page 437 to UTF-8\n"
    "with trailing blanks removed; dates are ISO 8601, the two-digit years\n"
    "00-99 read as 1900-1999 as the program reads them (26.11.42 is\n"
    "1942-11-26); amounts have two decimals.\n"
    "\n"
    "  --format json   one JSON object per line, with a \"record\" member naming\n"
    "                  its kind (the default)\n"
    "  --format csv    CSV (RFC 4180) with a header row; 'all' then needs -o DIR\n"
    "                  and writes videos.csv, customers.csv and transactions.csv\n"
    "                  into DIR\n"
    "  -o FILE         write to FILE instead of standard output\n"
    "\n"
    "What to export defaults to all.  A directory named like one of the four\n"
    "words is given as ./videos and so on.  Exit status: 0 done, 1 some\n"
    "records could not be reached (damaged files: see videoshop-admin check),\n"
    "2 usage or I/O error.\n";

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string json_string(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (u < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", u);
      q += b;
    } else {
      q += c;
    }
  }
  return q + "\"";
}

std::string amount(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// One output table: its CSV header and rows, or JSON members.
struct table_writer {
  std::ostream& out;
  bool csv;
  const char* record;
  std::vector<const char*> names;
  bool header_done = false;

  // Each value: its text, and whether JSON writes it as a string.
  void row(const std::vector<std::pair<std::string, bool>>& values) {
    if (csv) {
      finish();
      for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << csv_field(values[i].first);
      out << "\r\n";
      return;
    }
    out << "{\"record\":\"" << record << "\"";
    for (std::size_t i = 0; i < values.size(); ++i)
      out << ",\"" << names[i] << "\":" << (values[i].second ? json_string(values[i].first) : values[i].first);
    out << "}\n";
  }
  // The CSV header, once; a table without rows still has it.
  void finish() {
    if (!csv || header_done) return;
    for (std::size_t i = 0; i < names.size(); ++i) out << (i ? "," : "") << names[i];
    out << "\r\n";
    header_done = true;
  }
};

void export_videos(shop_reader& shop, std::ostream& out, bool csv) {
  table_writer w{out, csv, "video", {"title", "category", "copies", "in_stock", "rental_charge", "release_date"}};
  shop.each_video([&](const video_record& v) {
    w.row({{v.title, true}, {v.category, true}, {std::to_string(v.copies), false}, {std::to_string(v.in_stock), false},
           {amount(v.charge), false}, {iso_date(v.released), true}});
  });
  w.finish();
}

void export_customers(shop_reader& shop, std::ostream& out, bool csv) {
  table_writer w{out, csv, "customer", {"account_name", "full_name", "address1", "address2", "address3"}};
  shop.each_customer([&](const customer_record& c) {
    w.row({{c.account, true}, {c.full_name, true}, {c.address1, true}, {c.address2, true}, {c.address3, true}});
  });
  w.finish();
}

void export_transactions(shop_reader& shop, std::ostream& out, bool csv) {
  table_writer w{out, csv, "transaction", {"account_name", "film_title", "type", "date"}};
  shop.each_customer([&](const customer_record& c) {
    shop.each_transaction(c, [&](const transaction_record& t) {
      w.row({{c.account, true}, {t.film, true}, {t.type, true}, {iso_date(t.date), true}});
    });
  });
  w.finish();
}

using exporter = void (*)(shop_reader&, std::ostream&, bool);

bool write_to(const std::string& path, const std::function<void(std::ostream&)>& f, std::ostream& err) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    err << "videoshop-admin export: cannot write " << path << "\n";
    return false;
  }
  f(file);
  file.flush();
  if (!file) {
    err << "videoshop-admin export: writing " << path << " failed\n";
    return false;
  }
  return true;
}

}  // namespace

int export_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const cli_args a = parse_args(args, {}, {"--format", "-o"});
  if (a.help) {
    out << help_text;
    return 0;
  }
  std::string dir = ".", what = "all";
  bool dir_given = false, what_given = false;
  std::string error = a.error;
  for (const auto& p : a.positional) {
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
  const std::string format = a.values.count("--format") ? a.values.at("--format") : "json";
  if (error.empty() && format != "csv" && format != "json") error = "--format is csv or json";
  const bool csv = format == "csv";
  const std::string target = a.values.count("-o") ? a.values.at("-o") : "";
  if (error.empty() && csv && what == "all" && target.empty()) error = "csv of all needs -o DIR (one file per kind)";
  if (!error.empty()) {
    err << "videoshop-admin export: " << error << "\n" << help_text;
    return 2;
  }
  const auto shop = shop_dir::open(dir, shop_access::read, error);
  if (!shop) {
    err << "videoshop-admin export: " << error << "\n";
    return 2;
  }
  shop_reader reader(shop->fds());
  const std::vector<std::pair<std::string, exporter>> kinds = {
      {"videos", export_videos}, {"customers", export_customers}, {"transactions", export_transactions}};
  bool ok = true;
  for (const auto& [name, run] : kinds) {
    if (what != "all" && what != name) continue;
    auto body = [&, run = run](std::ostream& o) { run(reader, o, csv); };
    if (target.empty()) {
      body(out);
    } else if (csv && what == "all") {
      ::mkdir(target.c_str(), 0777);
      ok = write_to(target + "/" + name + ".csv", body, err) && ok;
    } else {
      // Several JSON kinds go to one file: the first truncates it.
      std::ofstream file(target, std::ios::binary | (name == "videos" || what != "all" ? std::ios::trunc : std::ios::app));
      if (!file) ok = false;
      body(file);
      file.flush();
      ok = ok && static_cast<bool>(file);
      if (!ok) err << "videoshop-admin export: writing " << target << " failed\n";
    }
    if (!ok) return 2;
  }
  out.flush();
  for (const auto& p : reader.problems) err << "videoshop-admin export: " << p << "\n";
  return reader.problems.empty() ? 0 : 1;
}
