#include "admin/import_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "admin/cli.h"
#include "admin/view/cp437_utf8.h"
#include "admin/import/import_source.h"
#include "admin/out/progress.h"
#include "admin/view/shop_dates.h"
#include "admin/view/shop_dir.h"
#include "admin/view/shop_reading.h"
#include "storage/chain.h"
#include "storage/check.h"
#include "storage/file_set.h"
#include "storage/btree.h"
#include "storage/record_templates.h"
#include "storage/shop_replace.h"

namespace {

const char* const help_text =
    "usage: videoshop-admin import [DIR] videos|customers|transactions FILE [--dry-run]\n"
    "\n"
    "Adds the rows of FILE to the shop in DIR (default: the current directory;\n"
    "made, with an empty shop, when missing), each stored as the program stores\n"
    "a video, customer or transaction typed at the counter: keys are found\n"
    "whatever the case of A-Z, a key the shop holds already is refused, the\n"
    "index is kept, a transaction goes last on its customer's list.\n"
    "\n"
    "FILE is what videoshop-admin export writes: CSV with its header row, or\n"
    "JSON lines (lines of other records are passed over, so one export of\n"
    "everything feeds each kind); or a plain CSV whose first line names the\n"
    "columns, in any order (other columns are ignored, with a notice):\n"
    "\n"
    "  videos        title, category, copies, in_stock, rental_charge, release_date\n"
    "  customers     account_name, full_name, address1, address2, address3\n"
    "  transactions  account_name, film_title, type, date\n"
    "\n"
    "The first is needed; a column left out takes what a new record holds at\n"
    "the counter (blank, 0, 01.01.80).  Text is UTF-8 of at most 20 characters\n"
    "that code page 437 holds; copies and in_stock 0-99; rental_charge\n"
    "0.00-99.99; dates YYYY-MM-DD (or dd.mm.yy, dd.mm.yyyy) whose year the\n"
    "files' two digits give back (see YEARS in the manual), empty or null for\n"
    "no date; type one character.  A transaction's account_name must be a\n"
    "customer of the shop; rows of removed customers (removed_customer true)\n"
    "are not imported.\n"
    "\n"
    "A row that breaks any of this is reported with its line, and nothing of\n"
    "it is stored; the others are.  Rows are stored in steps of 1024, each\n"
    "all or nothing: an import stopped part-way leaves whole rows.\n"
    "\n"
    "  --dry-run   read and check every row against the shop, store nothing\n"
    "\n"
    "Refused while videoshop runs in DIR, and on a shop with faults (see\n"
    "videoshop-admin check).  Exit status: 0 every row stored, 1 some rows\n"
    "were refused, 2 usage or I/O error, or refused.\n";

enum class value_kind { text, count, amount, date, type_char, flag, ignored };

struct column {
  const char* name;
  value_kind kind;
  int off;  // in the record; -1: not stored there
};

struct kind_spec {
  const char* word;    // videos
  const char* record;  // video: JSON's "record", and in messages
  std::vector<column> columns;
  const data_layout* layout;
  std::span<const u8> blank;  // a new record, as the counter starts one
};

const kind_spec VIDEOS{"videos",
                       "video",
                       {{"title", value_kind::text, V_TITLE},
                        {"category", value_kind::text, V_CATEGORY},
                        {"copies", value_kind::count, V_COPIES},
                        {"in_stock", value_kind::count, V_COPIES_IN_STOCK},
                        {"rental_charge", value_kind::amount, V_RENTAL_CHARGE},
                        {"release_date", value_kind::date, V_RELEASE_DATE}},
                       &VIDEO_LAYOUT,
                       VIDEO_TEMPLATE_BYTES};
const kind_spec CUSTOMERS{"customers",
                          "customer",
                          {{"account_name", value_kind::text, C_ACCOUNT_NAME},
                           {"full_name", value_kind::text, C_FULL_NAME},
                           {"address1", value_kind::text, C_ADDRESS1},
                           {"address2", value_kind::text, C_ADDRESS2},
                           {"address3", value_kind::text, C_ADDRESS3}},
                          &CUSTOMER_LAYOUT,
                          CUSTOMER_TEMPLATE_BYTES};
const kind_spec TRANSACTIONS{"transactions",
                             "transaction",
                             {{"account_name", value_kind::text, -1},
                              {"film_title", value_kind::text, T_FILM_TITLE},
                              {"type", value_kind::type_char, T_TYPE},
                              {"date", value_kind::date, T_DATE},
                              {"removed_customer", value_kind::flag, -1},
                              {"customer_record", value_kind::ignored, -1}},
                             &TRANSACTION_LAYOUT,
                             TRANSACTION_TEMPLATE_BYTES};

// A text value as the program stores it, blank-padded to n bytes; "" or the
// reason it cannot be.
std::string stored_text(const std::string& text, u8* out, int n, const char* name) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::optional<std::string> cp;
  if (!ascii) {
    cp = utf8_to_cp437(text);
    if (!cp) return std::string(name) + " holds a character code page 437 does not have";
  }
  const std::string& bytes = ascii ? text : *cp;
  if (bytes.size() > static_cast<std::size_t>(n))
    return std::string(name) + " is " + std::to_string(bytes.size()) + " characters long; the files keep " +
           std::to_string(n);
  std::memcpy(out, bytes.data(), bytes.size());
  std::memset(out + bytes.size(), ' ', static_cast<std::size_t>(n) - bytes.size());
  return "";
}

// A whole number 0-99, as the screens take one.
std::string stored_count(const std::string& text, u8* out, const char* name) {
  if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return std::string(name) + " is '" + text + "', not a whole number 0-99";
  *out = static_cast<u8>(text.size() == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0'));
  return "";
}

// An amount 0.00-99.99 with at most two decimals.
std::string stored_amount(const std::string& text, u8* out, const char* name) {
  const std::size_t dot = text.find('.');
  const std::string_view all(text);
  const std::string_view whole = all.substr(0, dot), part = dot == std::string::npos ? "" : all.substr(dot + 1);
  const auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), ::isdigit); };
  if (whole.size() > 2 || part.size() > 2 || (whole.empty() && part.empty()) || !digits(whole) || !digits(part) ||
      (dot != std::string::npos && part.empty()))
    return std::string(name) + " is '" + text + "', not an amount 0.00-99.99 with at most two decimals";
  // In cents, then divided: both exact, the quotient rounded once, to the
  // double nearest the decimal, as strtod reads it.
  int cents = 0;
  for (char c : whole) cents = cents * 10 + (c - '0');
  for (std::size_t i = 0; i < 2; ++i) cents = cents * 10 + (i < part.size() ? part[i] - '0' : 0);
  put_f64(out, static_cast<double>(cents) / 100.0);
  return "";
}

// A date as the files keep it: the year's last two digits, which must read
// back as the same year; null or empty: no date (stored 0, 00.00.00).
std::string stored_date(const import_cell& c, u8* out, const char* name, int year) {
  if (c.null || c.text.empty()) {
    put_u16(out, 0);
    return "";
  }
  const auto d = parse_date_arg(c.text, year);
  if (!d) return std::string(name) + " is '" + c.text + "', not a date YYYY-MM-DD of the calendar";
  const int yy = d->year % 100;
  if (full_year(yy, year) != d->year)
    return std::string(name) + " " + c.text + ": the files keep two digits of the year, read back as " +
           std::to_string(full_year(yy, year));
  put_u16(out, static_cast<std::uint16_t>(yy * 512 + d->month * 32 + d->day));
  return "";
}

// What a row holds, made into the record; the account of a transaction
// in account.  "" or the reason the row is refused.
std::string make_record(const kind_spec& kind, const import_row& row, std::span<u8> rec,
                        std::array<u8, KEY_LEN>& account, bool& removed, int year) {
  removed = false;
  for (std::size_t k = 0; k < kind.columns.size(); ++k) {
    const column& col = kind.columns[k];
    const import_cell& c = row.cells[k];
    if (k == 0 && !c.present) return std::string("no ") + col.name;
    if (!c.present) continue;
    std::string why;
    u8* at = col.off >= 0 ? rec.data() + col.off : nullptr;
    switch (col.kind) {
      case value_kind::text:
        why = stored_text(c.null ? std::string() : c.text, at != nullptr ? at : account.data(), TEXT_LEN, col.name);
        break;
      case value_kind::count:
        if (!c.null) why = stored_count(c.text, at, col.name);
        break;
      case value_kind::amount:
        if (!c.null) why = stored_amount(c.text, at, col.name);
        break;
      case value_kind::date: why = stored_date(c, at, col.name, year); break;
      case value_kind::type_char: {
        std::array<u8, 1> t{' '};
        if (!c.null && !c.text.empty()) why = stored_text(c.text, t.data(), 1, col.name);
        if (why.find("long") != std::string::npos)
          why = std::string(col.name) + " is '" + c.text + "', not one character";
        *at = t[0];
        break;
      }
      case value_kind::flag:
        if (c.null || c.text == "false") break;
        if (c.text == "true") {
          removed = true;
          break;
        }
        why = std::string(col.name) + " is '" + c.text + "', not true or false";
        break;
      case value_kind::ignored: break;
    }
    if (!why.empty()) return why;
  }
  return "";
}

struct bad_row {
  long line;
  std::string why;
};

// The stores of one kind, through the storage code the screens use: a
// video or customer by the same insertion and linking as one typed at the
// counter, but a step's worth at a time (index_batch, record_batch), so
// that each node and record page a step changes is written once.
class storer {
 public:
  storer(file_set& fs, const kind_spec& kind) : fs_(fs), spec_(kind) {}
  // "" or why the row was refused (nothing of it written).
  std::string store(std::span<u8> rec, const std::array<u8, KEY_LEN>& account) {
    if (spec_.layout != &TRANSACTION_LAYOUT) {
      const keyed_file f = keyed_file_of(fs_, *spec_.layout);
      if (!index_) {
        index_.emplace(f);
        records_.emplace(f.data);
      }
      const u8* key = rec.data() + spec_.layout->key_off;
      if (index_->insert(records_->next_position(), key) != 0)
        return std::string("a ") + spec_.record + " " + key_for_message({key, KEY_LEN}) + " is in the shop already";
      records_->store(rec);
      return "";
    }
    const keyed_file customers = keyed_file_of(fs_, CUSTOMER_LAYOUT);
    if (is_nil(owner_) || compare_keys(owner_key_.data(), account.data()) != 0) {
      recpos p = NIL;
      btree_search(customers, p, owner_rec_, account.data());
      if (is_nil(p)) return "no customer " + key_for_message(account) + " in the shop";
      owner_ = p;
      owner_key_ = account;
    }
    store_child_last(record_file_of(fs_, TRANSACTION_LAYOUT), rec, T_OWNER, customers.data, owner_,
                     owner_rec_.data() + C_FIRST_TRANSACTION, C_FIRST_TRANSACTION);
    return "";
  }
  // The step's stores written into it, before it ends.
  void end_step() {
    if (!index_) return;
    index_->flush();
    records_->flush();
    index_.reset();
    records_.reset();
  }

 private:
  file_set& fs_;
  const kind_spec& spec_;
  // The customer of the last transaction: rows of one customer follow
  // each other, and its record (chain ends) is kept up to date here.
  recpos owner_ = NIL;
  std::array<u8, KEY_LEN> owner_key_{};
  std::array<u8, CUSTOMER_LEN> owner_rec_{};
  std::optional<index_batch> index_;
  std::optional<record_batch> records_;
};

// The dry run's look at the shop: the keys it holds, folded.
std::unordered_set<std::string> keys_in(const std::string& dir, const data_layout& l, std::string& error) {
  std::unordered_set<std::string> keys;
  struct stat st {};
  if (::stat(shop_path(dir, FILE_NAMES[MISC_DAT]).c_str(), &st) != 0) return keys;  // no shop yet
  const auto shop = open_for_reading(dir, error);
  if (!shop) return keys;
  const auto add = [&](std::span<const u8> r, recpos) { keys.insert(folded_key(r.data() + l.key_off)); };
  if (&l == &VIDEO_LAYOUT)
    shop->reader.each_keyed<VIDEO_LAYOUT>(add);
  else
    shop->reader.each_keyed<CUSTOMER_LAYOUT>(add);
  return keys;
}

// A file set over the shop's files for writing: its own descriptors
// (dups, sharing the lock the shop_dir holds).
std::unique_ptr<file_set> writable_set(const shop_dir& shop, std::string& error) {
  shop_fds fds{};
  for (std::size_t i = 0; i < FILE_COUNT; ++i) fds[i] = ::fcntl(shop.fds()[i], F_DUPFD_CLOEXEC, 0);
  const int dir_fd = ::open(shop.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || std::any_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) {
    error = "cannot open " + shop.path() + ": " + std::strerror(errno);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
    return nullptr;
  }
  file_set_options opt;
  // Bulk work: the files and the directory are synced once at the end;
  // a killed import still loses no step.
  opt.sync = false;
  return std::make_unique<file_set>(fds, dir_fd, opt);
}

}  // namespace

int import_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"import", help_text, out, err};
  const cli_args a = parse_args(args, {"--dry-run"}, {});
  if (a.help) return cmd.show_help();
  if (!a.error.empty()) return cmd.usage(a.error);
  const std::vector<std::string>& p = a.positional;
  if (p.size() < 2 || p.size() > 3)
    return cmd.usage(p.size() < 2 ? "which kind, and which FILE?" : "too many arguments");
  const std::string dir = p.size() == 3 ? p[0] : ".";
  const std::string& word = p[p.size() - 2];
  const std::string& file = p.back();
  const kind_spec* kind = nullptr;
  for (const kind_spec* s : {&VIDEOS, &CUSTOMERS, &TRANSACTIONS})
    if (word == s->word) kind = s;
  if (kind == nullptr) return cmd.usage("'" + word + "': import videos, customers or transactions");
  const bool dry = a.flags.count("--dry-run") != 0;

  std::vector<u8> raw;
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cmd.fail("cannot open " + file + ": " + std::strerror(errno));
    const bool ok = read_whole(fd, raw);
    ::close(fd);
    if (!ok) return cmd.fail("cannot read " + file + ": " + std::strerror(errno));
  }
  const std::span<const char> bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::vector<std::string> names;
  for (const column& c : kind->columns) names.emplace_back(c.name);
  std::string error;
  auto source = import_source::open(bytes, names, kind->record, error);
  if (!source) return cmd.fail(file + ": " + error);
  for (const std::string& c : source->ignored()) cmd.say() << file << ": column '" << c << "' ignored\n";

  // The shop, locked for writing (or, in a dry run, its keys).
  std::optional<shop_dir> shop;
  std::unique_ptr<file_set> fs;
  std::unordered_set<std::string> dry_keys;
  if (dry) {
    dry_keys = keys_in(dir, kind->layout == &TRANSACTION_LAYOUT ? CUSTOMER_LAYOUT : *kind->layout, error);
    if (!error.empty()) return cmd.fail(error);
  } else {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return cmd.fail("cannot create " + dir + ": " + std::strerror(errno));
    auto opened = shop_dir::open(dir, shop_access::write, error);
    if (!opened) return cmd.fail(error);
    shop.emplace(std::move(*opened));
    fs = writable_set(*shop, error);
    if (!fs) return cmd.fail(error);
    fs->recover();
    if (fs->size(MISC_DAT) < MISC_SIZE) {
      bool empty = true;
      for (int f = 0; f < MISC_DAT; ++f) empty = empty && fs->size(f) == 0;
      if (!empty) return cmd.fail("misc.dat is short beside records: videoshop-admin repair first; nothing imported");
      // A new shop: the control file as the program's first start writes it.
      step s(*fs);
      for (recpos at = 0; at < MISC_SIZE; at += 4) fs->write_recpos(MISC_DAT, at, NIL);
      s.commit();
    }
    fs->checkpoint();
    check_options options;
    options.max_faults = 1;
    const check_result r = check_shop(shop->fds(), options);
    if (!r.clean())
      return cmd.fail(
          "the shop in " + dir + " has " + std::to_string(r.fault_count) + (r.fault_count == 1 ? " fault" : " faults") +
          " (" + (r.faults.empty() ? std::string("a file cannot be read") : describe(r.faults[0], key_for_message)) +
          "): videoshop-admin repair first; nothing imported");
  }

  const int year = today().year;
  std::optional<storer> store;
  if (fs) store.emplace(*fs, *kind);
  std::vector<bad_row> bad;
  long stored = 0, removed_rows = 0;
  constexpr long BATCH = 1024;
  terminal_progress bar(dry ? "checking" : "importing");
  std::optional<step> batch;
  std::vector<u8> rec(kind->blank.size());
  import_row row;
  std::array<u8, KEY_LEN> account{};
  for (long n = 0; source->next(row); ++n) {
    if (n % 4096 == 0) bar.update(kind->word, source->position(), bytes.size());
    if (!row.error.empty()) {
      bad.push_back({row.line, row.error});
      continue;
    }
    std::copy(kind->blank.begin(), kind->blank.end(), rec.begin());
    bool removed = false;
    std::string why = make_record(*kind, row, rec, account, removed, year);
    if (!why.empty()) {
      bad.push_back({row.line, why});
      continue;
    }
    if (removed) {
      ++removed_rows;
      continue;
    }
    if (dry) {
      if (kind == &TRANSACTIONS) {
        if (dry_keys.count(folded_key(account.data())) == 0)
          why = "no customer " + key_for_message(account) + " in the shop";
      } else if (const u8* key = rec.data() + kind->layout->key_off; !dry_keys.insert(folded_key(key)).second) {
        why = std::string("a ") + kind->record + " " + key_for_message({key, KEY_LEN}) + " is in the shop already";
      }
    } else {
      if (!batch) batch.emplace(*fs);
      why = store->store(rec, account);
    }
    if (!why.empty()) {
      bad.push_back({row.line, why});
      continue;
    }
    if (++stored % BATCH == 0 && batch) {
      store->end_step();
      batch->commit();
      batch.reset();
    }
  }
  if (batch) {
    store->end_step();
    batch->commit();
  }
  if (fs) {
    fs->close();
    bool synced = true;
    for (int fd : shop->fds()) synced = ::fsync(fd) == 0 && synced;
    synced = sync_dir(dir) && synced;
    if (!synced) cmd.say() << "warning: syncing the files of " << dir << " failed: " << std::strerror(errno) << "\n";
  }
  bar.finish();
  constexpr std::size_t SHOWN = 100;
  for (std::size_t i = 0; i < bad.size() && i < SHOWN; ++i)
    out << file << ":" << bad[i].line << ": " << bad[i].why << "\n";
  if (bad.size() > SHOWN) out << "... and " << bad.size() - SHOWN << " more rows refused\n";
  out << (dry ? "would import " : "imported ") << stored << " " << (stored == 1 ? kind->record : kind->word) << " into "
      << dir;
  if (!bad.empty())
    out << "; " << bad.size() << (bad.size() == 1 ? " row" : " rows") << " refused, nothing of them stored";
  if (removed_rows > 0) out << "; " << removed_rows << " of removed customers passed over";
  if (source->passed_over() > 0) out << "; " << source->passed_over() << " lines of other records passed over";
  out << "\n";
  return bad.empty() ? 0 : 1;
}
