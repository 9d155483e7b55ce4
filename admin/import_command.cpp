/*
 * Carries out the import command: reads FILE whole into memory, opens it as an import_source for
 * the kind's column names and labels, then either gathers the shop's folded keys (dry run) or
 * opens the shop locked for writing. import_rows makes each row a record, then checks it or stores
 * it through a storer, in steps of 1024 stored rows. close_files syncs the files once, and
 * say_tally prints the refused rows and the totals; its result is the exit status unless an
 * earlier failure returned first.
 */
#include "admin/import_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "admin/cli.h"
#include "admin/import/import_record.h"
#include "admin/import/import_source.h"
#include "admin/import/import_store.h"
#include "admin/out/progress.h"
#include "admin/view/cp437_utf8.h"
#include "admin/view/shop_dates.h"
#include "storage/disk/io.h"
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
    "columns, in any order:\n"
    "\n"
    "  videos        title, category, copies, in_stock, rental_charge, release_date\n"
    "  customers     account_name, full_name, address1, address2, address3\n"
    "  transactions  account_name, film_title, type, date\n"
    "\n"
    "A CSV's names are matched ignoring case, blanks and _ (Rental Charge),\n"
    "and the screens' labels are taken too (Copies in Stock or In Stock;\n"
    "Address; Transaction Date, Type (L/R)).  Other columns are ignored, with\n"
    "a notice, but one whose name starts with a known one (Rental Charge\n"
    "(EUR)) refuses the file whole.  A header line holding more ; than , is\n"
    "a ;-separated file, as spreadsheets write where the decimal sign is a\n"
    "comma: there an amount may be 2,50.  A byte order mark is passed over.\n"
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

// stored counts rows stored, or in a dry run rows that passed every check; removed_rows counts
// rows of removed customers left out; bad holds each refused row with its line and reason, in file
// order.
struct import_tally {
  long stored = 0, removed_rows = 0;
  std::vector<bad_row> bad;
};

bool read_file(const std::string& file, std::vector<u8>& raw, std::string& error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = read_whole(fd, raw);
  // errno is kept before close, which may set it anew, so the message gives the read's own
  // failure.
  const int e = errno;
  ::close(fd);
  if (!ok) error = "cannot read " + file + ": " + std::strerror(e);
  return ok;
}

// "" when the row may be stored: a dry run's look at the keys.
std::string dry_look(const kind_spec& kind, std::span<const u8> rec, const std::array<u8, KEY_LEN>& account,
                     std::unordered_set<std::string>& keys) {
  // For transactions, keys holds the shop's customer keys (gathered with CUSTOMER_LAYOUT in
  // import_command), so a row is refused when its account is not among them; nothing is added to
  // the set.
  if (&kind == &TRANSACTIONS)
    return keys.count(folded_key(account.data())) == 0 ? "no customer " + key_for_message(account) + " in the shop"
                                                       : "";
  const u8* key = rec.data() + kind.layout->key_off;
  // The key is added on success, so a later row of the same file with the same folded key is
  // refused, as the storer's index would refuse it in a real run.
  if (keys.insert(folded_key(key)).second) return "";
  return std::string("a ") + kind.record + " " + key_for_message({key, KEY_LEN}) + " is in the shop already";
}

// Every row of source made into a record and stored (fs) or looked at
// against the shop's keys (a dry run), in steps of BATCH rows.
import_tally import_rows(import_source& source, const kind_spec& kind, file_set* fs,
                         std::unordered_set<std::string> keys, std::size_t size) {
  constexpr long BATCH = 1024;
  const int year = today().year;
  std::optional<storer> store;
  if (fs) store.emplace(*fs, kind);
  import_tally t;
  terminal_progress bar(fs ? "importing" : "checking");
  std::optional<step> batch;
  std::vector<u8> rec(kind.blank.size());
  import_row row;
  std::array<u8, KEY_LEN> account{};
  for (long n = 0; source.next(row); ++n) {
    // n counts every row read, refused ones too, so the bar moves every 4096 rows, measured in
    // bytes read so far.
    if (n % 4096 == 0) bar.update(kind.word, source.position(), size);
    std::string why = row.error;
    bool removed = false;
    if (why.empty()) {
      // rec is reset to the kind's blank record before each row, so a column left out takes what a
      // new record holds and nothing carries over from the row before.
      std::copy(kind.blank.begin(), kind.blank.end(), rec.begin());
      why = make_record(kind, row, rec, account, removed, year, source.semicolons());
    }
    // Rows of removed customers are counted and skipped before any key check, so they are neither
    // stored nor refused.
    if (why.empty() && removed) {
      ++t.removed_rows;
      continue;
    }
    if (why.empty() && !fs) why = dry_look(kind, rec, account, keys);
    if (why.empty() && fs) {
      // The step opens only when a row is about to be stored, so a run whose rows are all refused
      // opens none.
      if (!batch) batch.emplace(*fs);
      why = store->store(rec, account);
    }
    if (!why.empty()) {
      t.bad.push_back({row.line, why});
      continue;
    }
    // Only stored rows count toward a step. After the 1024th, end_step writes the batched index
    // nodes and record pages into the open step before commit makes it whole, and the next stored
    // row opens a new one. Example: 2500 stored rows commit at 1024 and 2048, and the last 452
    // after the loop. In a dry run batch is never set, so stored only counts.
    if (++t.stored % BATCH == 0 && batch) {
      store->end_step();
      batch->commit();
      batch.reset();
    }
  }
  if (batch) {
    store->end_step();
    batch->commit();
  }
  bar.finish();
  return t;
}

void close_files(const command_voice& cmd, import_target& target, const std::string& dir) {
  target.fs->close();
  bool synced = true;
  // fsync comes before && so each descriptor is synced even after one fails; this is the run's one
  // sync, as the file set was opened with sync off.
  for (int fd : target.shop->fds()) synced = ::fsync(fd) == 0 && synced;
  synced = sync_dir(dir) && synced;
  if (!synced) cmd.say() << "warning: syncing the files of " << dir << " failed: " << std::strerror(errno) << "\n";
}

int say_tally(std::ostream& out, const import_tally& t, const import_source& source, const kind_spec& kind,
              const std::string& file, const std::string& dir, bool dry) {
  constexpr std::size_t SHOWN = 100;
  // At most 100 refused rows are printed, as file:line: reason; the rest are only counted.
  for (std::size_t i = 0; i < t.bad.size() && i < SHOWN; ++i)
    out << file << ":" << t.bad[i].line << ": " << t.bad[i].why << "\n";
  if (t.bad.size() > SHOWN) out << "... and " << t.bad.size() - SHOWN << " more rows refused\n";
  out << (dry ? "would import " : "imported ") << t.stored << " " << (t.stored == 1 ? kind.record : kind.word)
      << " into " << dir;
  if (!t.bad.empty())
    out << "; " << t.bad.size() << (t.bad.size() == 1 ? " row" : " rows") << " refused, nothing of them stored";
  if (t.removed_rows > 0) out << "; " << t.removed_rows << " of removed customers passed over";
  if (source.passed_over() > 0) out << "; " << source.passed_over() << " lines of other records passed over";
  out << "\n";
  return t.bad.empty() ? 0 : 1;
}

}  // namespace

int import_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"import", help_text, out, err};
  const cli_args a = parse_args(args, {"--dry-run"}, {});
  if (a.help) return cmd.show_help();
  if (!a.error.empty()) return cmd.usage(a.error);
  const std::vector<std::string>& p = a.positional;
  // Two or three words: [DIR] kind FILE, so DIR is taken only when three are given.
  if (p.size() < 2 || p.size() > 3)
    return cmd.usage(p.size() < 2 ? "which kind, and which FILE?" : "too many arguments");
  const std::string dir = p.size() == 3 ? p[0] : ".";
  const std::string& word = p[p.size() - 2];
  const std::string& file = p.back();
  const kind_spec* kind = kind_named(word);
  if (kind == nullptr) return cmd.usage("'" + word + "': import videos, customers or transactions");
  const bool dry = a.flags.count("--dry-run") != 0;

  std::vector<u8> raw;
  std::string error;
  if (!read_file(file, raw, error)) return cmd.fail(error);
  // source reads through this view of raw, so raw must live until the rows are done.
  const std::span<const char> bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  auto source = import_source::open(bytes, column_names(*kind), kind->record, error, column_labels(*kind));
  if (!source) return cmd.fail(file + ": " + error);
  for (const std::string& c : source->ignored()) cmd.say() << file << ": column '" << c << "' ignored\n";

  // The shop, locked for writing (or, in a dry run, its keys).
  import_target target;
  std::unordered_set<std::string> dry_keys;
  if (dry) {
    // A dry run only reads the shop. For transactions it gathers the customer keys that account
    // names are checked against, for other kinds the kind's own keys. With no shop yet the set is
    // empty and error stays empty.
    dry_keys = keys_in(dir, kind->layout == &TRANSACTION_LAYOUT ? CUSTOMER_LAYOUT : *kind->layout, error);
    if (!error.empty()) return cmd.fail(error);
  } else if (!open_for_import(dir, target, error)) {
    return cmd.fail(error);
  }
  // target.fs is null in a dry run, which makes import_rows check rather than store; dry_keys is
  // copied in, as dry_look adds to it.
  const import_tally tally = import_rows(*source, *kind, target.fs.get(), dry_keys, bytes.size());
  if (target.fs) close_files(cmd, target, dir);
  return say_tally(out, tally, *source, *kind, file, dir, dry);
}
