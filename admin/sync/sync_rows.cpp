/*
 * Turns a view of the shop into the lines PostgreSQL's COPY takes for the videos, customers and
 * transactions tables, and works out which rows the database must delete and copy in again.
 * row_line builds a row one value at a time and hashes its whole line. diff_shop walks every row
 * and compares each hash with the held ones through table_diff. delta_of_shop builds only the rows
 * that changed_records marks, and batch_of_delta turns them into the same kind of sync_batch, then
 * checks the keys' digest. Both ways make rows with the same video_row, customer_row and
 * transaction_row, so a row's hash does not depend on which way built it.
 */
#include "admin/sync/sync_rows.h"

#include <cmath>
#include <functional>
#include <string_view>

#include "admin/view/rental_book.h"
#include "admin/view/shop_dates.h"
#include "admin/sync/sync_pages.h"
#include "admin/out/table_out.h"

// Each columns list must match, in order, what a line holds: the shop prefix, then the key begin()
// writes, then the values the matching *_row function adds, then the hash append_row adds.
const std::array<sync_table_info, SYNC_TABLES> SYNC_TABLE_INFO = {{
    {"videos", "record", "shop, record, title, category, copies, in_stock, rental_charge, release_date, sync_hash"},
    {"customers", "customer_id",
     "shop, customer_id, record, account_name, full_name, address1, address2, address3, removed, sync_hash"},
    {"transactions", "record",
     "shop, record, customer_id, seq, account_name, film_title, type, date, removed_customer, customer_record, "
     "sync_hash"},
}};

// A batch with no key to delete and no line to copy in, in any table, needs no write; the counters
// are not looked at.
bool sync_batch::empty() const {
  for (std::size_t t = 0; t < SYNC_TABLES; ++t)
    if (!gone[t].empty() || !lines[t].empty()) return false;
  return true;
}

void append_copy_text(std::string& out, std::string_view text) {
  // plain marks where the current run of unescaped bytes starts, and each run is copied in one
  // append: for "a", a tab, "b" the output is "a", the escape, then "b".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* escaped = nullptr;
    switch (c) {
      case '\\': escaped = "\\\\"; break;
      case '\t': escaped = "\\t"; break;
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      case '\0': escaped = "\xEF\xBF\xBD"; break;
      // Any other byte stays in the current run, unchanged.
      default: continue;
    }
    out.append(text.data() + plain, i - plain);
    out.append(escaped);
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

namespace {

// COPY's text format reads this as NULL, which is distinct from the empty text that text() writes
// for an empty value.
constexpr std::string_view NULL_VALUE = "\\N";

// One row's line as it is made: its key, then its values in COPY's text
// format; its hash is of that line.
class row_line {
 public:
  // Starts a row: the line is cleared and begins with the key, so the key is part of what hash()
  // covers.
  void begin(std::int64_t key) {
    key_ = key;
    line_.clear();
    line_ += std::to_string(key);
  }
  void text(std::string_view v) {
    line_ += '\t';
    append_copy_text(line_, v);
  }
  // put_utf8_field writes the field as UTF-8 into a stack buffer sized for TEXT_LEN bytes at
  // MAX_UTF8_PER_BYTE each, with slack, and returns where it stopped; the text is then escaped
  // like any other.
  void stored(std::span<const u8> field) {
    char b[TEXT_LEN * MAX_UTF8_PER_BYTE + 8];
    text(std::string_view(b, static_cast<std::size_t>(put_utf8_field(field, b) - b)));
  }
  void null() {
    line_ += '\t';
    line_ += NULL_VALUE;
  }
  void number(std::int64_t v) {
    line_ += '\t';
    line_ += std::to_string(v);
  }
  void flag(bool v) { line_ += v ? "\tt" : "\tf"; }
  // A value that is not finite (NaN or infinity) goes in as NULL; any other value goes in as the
  // text two_decimals gives.
  void amount(double v) {
    if (!std::isfinite(v)) return null();
    line_ += '\t';
    line_ += two_decimals(v);
  }
  // unpack_date reads the packed date in the given year; when it gives no date, the column is
  // NULL.
  void date(std::uint16_t packed, int year) {
    const auto d = unpack_date(packed, year);
    if (!d) return null();
    char b[16];
    line_ += '\t';
    line_.append(b, static_cast<std::size_t>(put_iso_text(*d, b) - b));
  }
  std::int64_t key() const { return key_; }
  const std::string& line() const { return line_; }
  // The hash covers the key and every value exactly as written, so a change of text, escaping or
  // NULL gives another hash, barring collisions.
  std::uint64_t hash() const { return std::hash<std::string_view>{}(line_); }

 private:
  std::int64_t key_ = 0;
  std::string line_;
};

// The rows, made the same way by a walk of every row and by a delta.
void video_row(row_line& l, std::span<const u8> r, recpos pos, int year) {
  const video_fields v = video_fields_of(r);
  l.begin(pos);
  l.stored(v.title);
  l.stored(v.category);
  l.number(v.copies);
  l.number(v.in_stock);
  l.amount(v.charge);
  l.date(v.released, year);
}

// A customers row's key: a live customer's record, or for the list a
// removed customer left, -1 minus the position of its first transaction.
std::int64_t customer_key(const account_rows& a) {
  // A live customer's key is its record position, which is 0 or more; a removed customer's list
  // whose first transaction is at 640 gets -641, so the two kinds never share a key. front() needs
  // a list that is not empty, and both callers skip removed accounts with no rows.
  return a.removed ? -1 - static_cast<std::int64_t>(a.rows.front().pos) : a.pos;
}

void customer_row(row_line& l, const account_rows& a) {
  l.begin(customer_key(a));
  l.number(a.pos);
  // A removed customer with an empty account name gets NULL here rather than empty text.
  if (a.removed && a.account.empty())
    l.null();
  else
    l.text(a.account);
  l.text(a.full_name);
  l.text(a.address1);
  l.text(a.address2);
  l.text(a.address3);
  l.flag(a.removed);
}

void transaction_row(row_line& l, const account_rows& a, std::int64_t seq, const transaction_record& r, int year) {
  l.begin(r.pos);
  l.number(customer_key(a));
  l.number(seq);
  if (a.removed && a.account.empty())
    l.null();
  else
    l.text(a.account);
  l.stored(r.film_field);
  l.stored(r.type_field);
  l.date(r.date, year);
  l.flag(a.removed);
  // customer_record holds the former record only for a removed customer's list; a live customer's
  // key already is its record, so the column is NULL.
  if (a.removed)
    l.number(a.pos);
  else
    l.null();
}

// Appends a row to the lines COPY takes: the shop's name first, the hash last.
void append_row(std::string& out, const std::string& prefix, std::string_view line, std::uint64_t hash) {
  out += prefix;
  out += line;
  out += '\t';
  // The unsigned hash is written as a signed 64-bit number, so a hash of 2^63 or more appears
  // negative.
  out += std::to_string(static_cast<std::int64_t>(hash));
  out += '\n';
}

std::string prefix_of(const std::string& name) {
  std::string prefix;
  append_copy_text(prefix, name);
  prefix += '\t';
  return prefix;
}

// One table's rows as they are made: each row's hash is compared with the
// one the database holds, and its line kept only when the row is new or
// changed.
class table_diff {
 public:
  // held_ and now_ refer to table t's maps in the caller's arrays; now_ is reserved to held_'s
  // size, so a shop with about as many rows as before does not rehash.
  table_diff(sync_batch& batch, sync_table t, const std::string& shop_prefix, const sync_hashes& held, sync_hashes& now)
      : batch_(batch), t_(t), prefix_(shop_prefix), held_(held[t]), now_(now[t]) {
    now_.reserve(held_.size());
  }
  row_line& row() { return line_; }
  // Ends the row; false when its key was met already (damaged files).
  bool end() {
    const std::int64_t key = line_.key();
    const std::uint64_t h = line_.hash();
    // A key already in now_ means the row was met twice: it is neither counted nor written, and
    // the first row's hash stays.
    if (!now_.emplace(key, h).second) return false;
    ++batch_.rows[t_];
    const auto was = held_.find(key);
    // Same key and same hash: the database's row is already right, so nothing is sent.
    if (was != held_.end() && was->second == h) return true;
    // A changed row is deleted by key and then copied in again; a new key is only copied in.
    if (was != held_.end()) {
      batch_.gone[t_].push_back(key);
      ++batch_.changed[t_];
    }
    append_row(batch_.lines[t_], prefix_, line_.line(), h);
    ++batch_.written[t_];
    return true;
  }
  // After the last row: the rows the database holds that the shop no
  // longer has.
  void finish() {
    // Must run after the table's last end(), because a held key counts as gone only when no row of
    // this walk had it.
    for (const auto& [key, hash] : held_)
      if (now_.find(key) == now_.end()) batch_.gone[t_].push_back(key);
  }

 private:
  sync_batch& batch_;
  sync_table t_;
  const std::string& prefix_;
  const std::unordered_map<std::int64_t, std::uint64_t>& held_;
  std::unordered_map<std::int64_t, std::uint64_t>& now_;
  row_line line_;
};

}  // namespace

// Builds each table's key digest from a key-to-hash map; the hashes are not used.
sync_keys keys_of(const sync_hashes& rows) {
  sync_keys k{};
  for (std::size_t t = 0; t < SYNC_TABLES; ++t)
    for (const auto& [key, hash] : rows[t]) k[t].add(key);
  return k;
}

sync_batch diff_shop(shop_reader& reader, const std::string& name, int year, const sync_hashes& held,
                     sync_hashes& now) {
  sync_batch batch;
  // now is filled from empty, so it ends holding exactly the rows this walk met.
  for (auto& m : now) m.clear();
  const std::string prefix = prefix_of(name);
  {
    table_diff d(batch, SYNC_VIDEOS, prefix, held, now);
    reader.each_keyed<VIDEO_LAYOUT>([&](std::span<const u8> r, recpos pos) {
      video_row(d.row(), r, pos, year);
      if (!d.end())
        batch.problems.push_back("video record " + std::to_string(pos) + " is named twice by video.idx; synced once");
    });
    d.finish();
  }
  // Customers and transactions are diffed in one walk over the accounts, because a transactions
  // row carries its customer's key and name.
  table_diff c(batch, SYNC_CUSTOMERS, prefix, held, now);
  table_diff t(batch, SYNC_TRANSACTIONS, prefix, held, now);
  each_account(reader, [&](const account_rows& a) {
    // A removed customer with no transactions left gives no row, since its key needs a first
    // transaction.
    if (a.removed && a.rows.empty()) return;
    customer_row(c.row(), a);
    if (!c.end()) {
      batch.problems.push_back("customer record " + std::to_string(a.pos) +
                               " is named twice by customer.idx; synced once");
      // The duplicate customer's list is skipped as well, so it gives no transactions rows.
      return;
    }
    // seq numbers the transactions of one list from 1, so a row put in or removed moves every row
    // after it.
    std::int64_t seq = 0;
    for (const transaction_record& r : a.rows) {
      transaction_row(t.row(), a, ++seq, r, year);
      if (!t.end())
        batch.problems.push_back("transaction record " + std::to_string(r.pos) +
                                 " is on two lists; synced on the first");
    }
  });
  c.finish();
  t.finish();
  return batch;
}

sync_delta delta_of_shop(shop_reader& reader, const shop_snapshot& files, int year, const changed_records& changed) {
  sync_delta delta;
  row_line l;
  const auto keep = [&](sync_table t) { delta.built[t].push_back({l.key(), l.hash(), l.line()}); };
  // Which records gave a row, by record number: a record met twice is damage.
  const auto meet = [&delta](std::vector<u8>& met, std::int64_t pos, std::int64_t len) {
    const auto i = static_cast<std::size_t>(pos / len);
    if (i >= met.size() || met[i]) {
      delta.exact = false;
      return;
    }
    met[i] = 1;
  };
  // The records on a file's changed pages that gave no row: no row now.
  const auto not_rows = [&](sync_table t, shop_file f, std::int64_t len, const std::vector<u8>& met) {
    // A record on a changed page that no row reached is reported by its position, which is the key
    // a videos row, a live customers row or a transactions row would have.
    for (const std::int64_t pos :
         changed.records_on_changed_pages(f, len, static_cast<std::int64_t>(files.file(f).size())))
      if (!met[static_cast<std::size_t>(pos / len)]) delta.not_rows[t].push_back(pos);
  };
  std::vector<u8> videos(files.file(VIDEO_DAT).size() / VIDEO_LEN, 0);
  reader.each_keyed<VIDEO_LAYOUT>([&](std::span<const u8> r, recpos pos) {
    meet(videos, pos, VIDEO_LEN);
    // Every row adds its key and is counted, built or not, so delta.keys ends as the digest of the
    // shop's whole key set.
    delta.keys[SYNC_VIDEOS].add(pos);
    ++delta.rows[SYNC_VIDEOS];
    if (!changed.record(VIDEO_DAT, pos, VIDEO_LEN)) return;
    video_row(l, r, pos, year);
    keep(SYNC_VIDEOS);
  });
  not_rows(SYNC_VIDEOS, VIDEO_DAT, VIDEO_LEN, videos);

  std::vector<u8> customers(files.file(CUSTOMER_DAT).size() / CUSTOMER_LEN, 0);
  std::vector<u8> transactions(files.file(TRANSACTION_DAT).size() / TRANSACTION_LEN, 0);
  each_account(reader, [&](const account_rows& a) {
    if (a.removed && a.rows.empty()) return;
    // Only live customers are met in customers: a removed customer's pos is its former record,
    // which may now hold another customer.
    if (!a.removed) meet(customers, a.pos, CUSTOMER_LEN);
    const std::int64_t key = customer_key(a);
    delta.keys[SYNC_CUSTOMERS].add(key);
    delta.customer_keys.insert(key);
    ++delta.rows[SYNC_CUSTOMERS];
    // A removed customer's names come from its former record too, while
    // it is not reused.
    bool dirty = changed.record(CUSTOMER_DAT, a.pos, CUSTOMER_LEN) || (a.removed && changed.removed_names(a.pos));
    for (const transaction_record& r : a.rows) {
      meet(transactions, r.pos, TRANSACTION_LEN);
      delta.keys[SYNC_TRANSACTIONS].add(r.pos);
      dirty = dirty || changed.record(TRANSACTION_DAT, r.pos, TRANSACTION_LEN);
    }
    delta.rows[SYNC_TRANSACTIONS] += a.rows.size();
    // A list with nothing changed builds nothing; its keys and counts were taken above.
    if (!dirty) return;
    // A dirty list is built whole, the customer first and then every transaction with its seq,
    // because a change anywhere in the list can move seq.
    customer_row(l, a);
    keep(SYNC_CUSTOMERS);
    std::int64_t seq = 0;
    for (const transaction_record& r : a.rows) {
      transaction_row(l, a, ++seq, r, year);
      keep(SYNC_TRANSACTIONS);
    }
  });
  not_rows(SYNC_CUSTOMERS, CUSTOMER_DAT, CUSTOMER_LEN, customers);
  not_rows(SYNC_TRANSACTIONS, TRANSACTION_DAT, TRANSACTION_LEN, transactions);
  // Any problem the reader met during the walks also makes the delta inexact.
  delta.exact = delta.exact && reader.problems.empty();
  return delta;
}

bool batch_of_delta(sync_delta& delta, const std::string& name, const sync_hashes& held, const sync_keys& before,
                    sync_batch& batch) {
  batch = {};
  const std::string prefix = prefix_of(name);
  // after follows the held key set through this batch: new keys are added and gone keys removed,
  // and it must end equal to the delta's keys.
  sync_keys after = before;
  for (std::size_t t = 0; t < SYNC_TABLES; ++t) {
    std::unordered_set<std::int64_t> built;
    built.reserve(delta.built[t].size());
    for (sync_delta::row& r : delta.built[t]) {
      built.insert(r.key);
      const auto was = held[t].find(r.key);
      if (was != held[t].end() && was->second == r.hash) continue;
      if (was != held[t].end()) {
        batch.gone[t].push_back(r.key);
        ++batch.changed[t];
      } else {
        after[t].add(r.key);
      }
      append_row(batch.lines[t], prefix, r.line, r.hash);
      // The line is freed once it is copied into the batch, so the built rows and the batch do not
      // both hold every line.
      std::string().swap(r.line);
      ++batch.written[t];
    }
    // Held rows not built again: gone when the shop has no such row (a
    // customers row not built may be one whose list did not change).
    for (const auto& [key, hash] : held[t]) {
      if (built.count(key) != 0) continue;
      // A customers row the walk saw but did not build is unchanged, not gone.
      if (t == SYNC_CUSTOMERS && delta.customer_keys.count(key) != 0) continue;
      // Any other held key that was not built again is deleted, so held must name only rows that
      // are built again or gone.
      batch.gone[t].push_back(key);
      after[t].remove(key);
    }
    batch.rows[t] = delta.rows[t];
  }
  // false when the rows added and deleted do not explain the change from the keys in before to the
  // delta's keys.
  return after == delta.keys;
}
