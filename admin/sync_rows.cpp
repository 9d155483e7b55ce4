/*
 * Turns one shop's videos, customers and transactions into tab-separated COPY lines and works out
 * which of them the database must write or delete. diff_shop walks the videos, then each account,
 * and feeds every value through a table_diff for its table. The table_diff builds the line and
 * records its hash in `now`. It adds the line to the batch only when the key is new or its hash
 * differs, and a changed key is also queued for deletion. Each table's finish() must run after its
 * last row, so that keys the shop no longer has are queued as gone.
 */
#include "admin/sync_rows.h"

#include <cmath>
#include <functional>
#include <string_view>

#include "admin/rental_book.h"
#include "admin/shop_dates.h"
#include "admin/table_out.h"

// Each column list is the order in which diff_shop appends values: the shop from the prefix, the
// key from begin(), then the values, then the hash from end(). A change here needs the same change
// there.
const std::array<sync_table_info, SYNC_TABLES> SYNC_TABLE_INFO = {{
    {"videos", "record", "shop, record, title, category, copies, in_stock, rental_charge, release_date, sync_hash"},
    {"customers", "customer_id",
     "shop, customer_id, record, account_name, full_name, address1, address2, address3, removed, sync_hash"},
    {"transactions", "record",
     "shop, record, customer_id, seq, account_name, film_title, type, date, removed_customer, customer_record, "
     "sync_hash"},
}};

// Only the keys to delete and the lines to copy decide emptiness; the counters and problems are
// not looked at.
bool sync_batch::empty() const {
  for (std::size_t t = 0; t < SYNC_TABLES; ++t)
    if (!gone[t].empty() || !lines[t].empty()) return false;
  return true;
}

// `plain` marks where the pending run of unescaped bytes starts, so each run goes out in one
// append. For example, "a\tb" appends "a" when the tab is met, then the escape, and "b" after the
// loop.
void append_copy_text(std::string& out, std::string_view text) {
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
      default: continue;
    }
    out.append(text.data() + plain, i - plain);
    out.append(escaped);
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

namespace {

// COPY reads this as NULL. Because append_copy_text doubles every backslash, no text value can
// come out as these two characters.
constexpr std::string_view NULL_VALUE = "\\N";

// One table's rows as they are made: each row's values go into a line,
// its hash is compared with the one the database holds, and the line is
// kept only when the row is new or changed.
class table_diff {
 public:
  // The object keeps references to the batch, the prefix and this table's two maps, so all of them
  // must outlive it. Reserving the held count spares rehashing when the shop has about as many
  // rows as the database.
  table_diff(sync_batch& batch, sync_table t, const std::string& shop_prefix, const sync_hashes& held, sync_hashes& now)
      : batch_(batch), t_(t), prefix_(shop_prefix), held_(held[t]), now_(now[t]) {
    now_.reserve(held_.size());
  }
  // Starts a row: values are appended to line() after the key.
  std::string& begin(std::int64_t key) {
    key_ = key;
    line_.clear();
    line_ += std::to_string(key);
    return line_;
  }
  void text(std::string_view v) {
    line_ += '\t';
    append_copy_text(line_, v);
  }
  // The buffer allows MAX_UTF8_PER_BYTE bytes for each of up to TEXT_LEN stored bytes.
  // put_utf8_field returns the end of what it wrote.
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
  void amount(double v) {
    // NaN or infinity becomes NULL rather than the "?" that two_decimals would give.
    if (!std::isfinite(v)) return null();
    line_ += '\t';
    line_ += two_decimals(v);
  }
  void date(std::uint16_t packed, int year) {
    const auto d = unpack_date(packed, year);
    // A packed value that unpack_date cannot read in `year` becomes NULL.
    if (!d) return null();
    char b[16];
    line_ += '\t';
    line_.append(b, static_cast<std::size_t>(put_iso_text(*d, b) - b));
  }
  // Ends the row; false when its key was met already (damaged files).
  bool end() {
    // The hash covers the key and every value but not the shop name. It is also sent as the
    // sync_hash column, printed as a signed 64-bit number.
    const std::uint64_t h = std::hash<std::string_view>{}(line_);
    // A key already in now_ is a record met twice. The first row stands, and this one is neither
    // counted nor written.
    if (!now_.emplace(key_, h).second) return false;
    ++batch_.rows[t_];
    const auto was = held_.find(key_);
    if (was != held_.end() && was->second == h) return true;
    // Example: held holds key 5 with hash h1 and this line hashes to h2. Key 5 goes to gone,
    // changed rises by one, and the new line is copied in after the old row is deleted.
    if (was != held_.end()) {
      batch_.gone[t_].push_back(key_);
      ++batch_.changed[t_];
    }
    std::string& out = batch_.lines[t_];
    out += prefix_;
    out += line_;
    out += '\t';
    out += std::to_string(static_cast<std::int64_t>(h));
    out += '\n';
    ++batch_.written[t_];
    return true;
  }
  // After the last row: the rows the database holds that the shop no
  // longer has.
  void finish() {
    // Changed keys are in now_, so end() alone queued them, and no key enters gone twice.
    for (const auto& [key, hash] : held_)
      if (now_.find(key) == now_.end()) batch_.gone[t_].push_back(key);
  }

 private:
  sync_batch& batch_;
  sync_table t_;
  const std::string& prefix_;
  const std::unordered_map<std::int64_t, std::uint64_t>& held_;
  std::unordered_map<std::int64_t, std::uint64_t>& now_;
  std::int64_t key_ = 0;
  std::string line_;
};

}  // namespace

sync_batch diff_shop(shop_reader& reader, const std::string& name, int year, const sync_hashes& held,
                     sync_hashes& now) {
  sync_batch batch;
  // Each map in `now` is cleared so that it ends up holding only what this walk finds.
  for (auto& m : now) m.clear();
  std::string prefix;
  append_copy_text(prefix, name);
  prefix += '\t';
  {
    table_diff d(batch, SYNC_VIDEOS, prefix, held, now);
    reader.each_keyed<VIDEO_LAYOUT>([&](std::span<const u8> r, recpos pos) {
      const video_fields v = video_fields_of(r);
      d.begin(pos);
      d.stored(v.title);
      d.stored(v.category);
      d.number(v.copies);
      d.number(v.in_stock);
      d.amount(v.charge);
      d.date(v.released, year);
      if (!d.end())
        batch.problems.push_back("video record " + std::to_string(pos) + " is named twice by video.idx; synced once");
    });
    // The videos are finished before the accounts are walked. Customers and transactions share one
    // pass, so their finish waits until each_account returns.
    d.finish();
  }
  table_diff c(batch, SYNC_CUSTOMERS, prefix, held, now);
  table_diff t(batch, SYNC_TRANSACTIONS, prefix, held, now);
  each_account(reader, [&](const account_rows& a) {
    // A removed account with no transactions leaves no row.
    if (a.removed && a.rows.empty()) return;
    // Example: a removed customer whose list starts at transaction position 7 gets key -8.
    const std::int64_t id = a.removed ? -1 - static_cast<std::int64_t>(a.rows.front().pos) : a.pos;
    c.begin(id);
    c.number(a.pos);
    if (a.removed && a.account.empty())
      c.null();
    else
      c.text(a.account);
    c.text(a.full_name);
    c.text(a.address1);
    c.text(a.address2);
    c.text(a.address3);
    c.flag(a.removed);
    if (!c.end()) {
      batch.problems.push_back("customer record " + std::to_string(a.pos) +
                               " is named twice by customer.idx; synced once");
      // The transactions of a duplicate customer are skipped too, so none is written under a key
      // already used.
      return;
    }
    // seq numbers an account's transactions from 1 in list order. Because it is part of each line,
    // moving a transaction within its list rewrites that row.
    std::int64_t seq = 0;
    for (const transaction_record& r : a.rows) {
      t.begin(r.pos);
      t.number(id);
      t.number(++seq);
      if (a.removed && a.account.empty())
        t.null();
      else
        t.text(a.account);
      t.stored(r.film_field);
      t.stored(r.type_field);
      t.date(r.date, year);
      t.flag(a.removed);
      // A removed customer's customer_id is its negative key, so its former record position is
      // carried here instead. Live ones leave it NULL.
      if (a.removed)
        t.number(a.pos);
      else
        t.null();
      if (!t.end())
        batch.problems.push_back("transaction record " + std::to_string(r.pos) +
                                 " is on two lists; synced on the first");
    }
  });
  c.finish();
  t.finish();
  return batch;
}
