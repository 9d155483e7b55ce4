// Schema:
//   videos(id, title, category, copies, in_stock, rental_charge, release_date)
//   customers(id, account_name, full_name, address1, address2, address3,
//             removed, record)
//   transactions(id, customer_id -> customers, seq, video_id -> videos,
//                film_title, type, date)
// Text is UTF-8 with trailing blanks removed, dates ISO 8601 text (NULL
// for a stored date that is no calendar date), rental_charge NULL for
// stored bytes that are no number (NaN or infinity).  A removed customer whose
// transactions are still on file is a customer row with removed = 1 and
// its former record position in record; its account name is NULL when
// that record has been reused.  seq numbers each customer's list from 1 in
// its order (the order of events).  video_id is the video whose title is
// the transaction's under the indexes' rule (letters in either case),
// NULL when there is none any more.
#include "admin/out/sqlite_export.h"

#include "admin/out/output_file.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <unordered_map>

#include "admin/view/rental_book.h"
#include "admin/view/shop_dates.h"

namespace {

const char* const schema =
    "CREATE TABLE videos ("
    "  id INTEGER PRIMARY KEY,"
    "  title TEXT NOT NULL,"
    "  category TEXT NOT NULL,"
    "  copies INTEGER NOT NULL,"
    "  in_stock INTEGER NOT NULL,"
    "  rental_charge REAL,"
    "  release_date TEXT);"
    "CREATE TABLE customers ("
    "  id INTEGER PRIMARY KEY,"
    "  account_name TEXT,"
    "  full_name TEXT NOT NULL,"
    "  address1 TEXT NOT NULL,"
    "  address2 TEXT NOT NULL,"
    "  address3 TEXT NOT NULL,"
    "  removed INTEGER NOT NULL DEFAULT 0,"
    "  record INTEGER);"
    "CREATE TABLE transactions ("
    "  id INTEGER PRIMARY KEY,"
    "  customer_id INTEGER NOT NULL REFERENCES customers(id),"
    "  seq INTEGER NOT NULL,"
    "  video_id INTEGER REFERENCES videos(id),"
    "  film_title TEXT NOT NULL,"
    "  type TEXT NOT NULL,"
    "  date TEXT,"
    "  UNIQUE (customer_id, seq));";
// Made once the rows are in: one sort each instead of an index kept up
// row by row.
const char* const indexes =
    "CREATE INDEX videos_title ON videos(title COLLATE NOCASE);"
    "CREATE INDEX customers_account ON customers(account_name COLLATE NOCASE);"
    "CREATE INDEX transactions_video ON transactions(video_id);";

struct db_closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct stmt_closer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, stmt_closer>;

class writer {
 public:
  explicit writer(sqlite3* db) : db_(db) {}
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  bool exec(const char* sql) {
    if (!ok()) return false;
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) fail(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return ok();
  }
  statement prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (ok() && sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db_));
    return statement(s);
  }
  void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void text_or_null(sqlite3_stmt* s, int i, const std::string& v) {
    if (v.empty())
      sqlite3_bind_null(s, i);
    else
      text(s, i, v);
  }
  void step(sqlite3_stmt* s) {
    if (!ok()) return;
    if (sqlite3_step(s) != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }

 private:
  void fail(const std::string& why) {
    if (error_.empty()) error_ = why;
  }
  sqlite3* db_;
  std::string error_;
};

}  // namespace

bool export_sqlite(shop_reader& shop, const std::string& path, int year, std::string& error) {
  // SQLite opens the file by its name: a killed export's is removed at the next.
  remove_stale_temporaries(path);
  const std::string temp = temporary_path_beside(path);
  ::unlink(temp.c_str());
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, db_closer> db(raw);
  if (opened != SQLITE_OK) {
    error = "cannot create " + temp + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory");
    ::unlink(temp.c_str());
    return false;
  }
  writer w(db.get());
  // Built in one transaction without a rollback journal: the file is new
  // and is renamed into place only when it is whole.
  w.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;");
  w.exec(schema);
  w.exec("BEGIN");
  std::unordered_map<std::string, sqlite3_int64> video_ids;
  {
    statement s = w.prepare("INSERT INTO videos VALUES (?,?,?,?,?,?,?)");
    sqlite3_int64 id = 0;
    shop.each_video_fields([&](const video_fields& v) {
      if (!w.ok()) return;
      sqlite3_bind_int64(s.get(), 1, ++id);
      w.text(s.get(), 2, field_text(v.title));
      w.text(s.get(), 3, field_text(v.category));
      sqlite3_bind_int(s.get(), 4, v.copies);
      sqlite3_bind_int(s.get(), 5, v.in_stock);
      if (std::isfinite(v.charge))
        sqlite3_bind_double(s.get(), 6, v.charge);
      else
        sqlite3_bind_null(s.get(), 6);
      w.text_or_null(s.get(), 7, iso_date(v.released, year));
      w.step(s.get());
      video_ids.emplace(folded_key(v.title.data()), id);
    });
  }
  {
    statement c = w.prepare("INSERT INTO customers VALUES (?,?,?,?,?,?,?,?)");
    statement t = w.prepare("INSERT INTO transactions VALUES (NULL,?,?,?,?,?,?)");
    sqlite3_int64 id = 0;
    each_account(shop, [&](const account_rows& a) {
      if (!w.ok()) return;
      sqlite3_bind_int64(c.get(), 1, ++id);
      w.text_or_null(c.get(), 2, a.account);
      w.text(c.get(), 3, a.full_name);
      w.text(c.get(), 4, a.address1);
      w.text(c.get(), 5, a.address2);
      w.text(c.get(), 6, a.address3);
      sqlite3_bind_int(c.get(), 7, a.removed ? 1 : 0);
      if (a.removed)
        sqlite3_bind_int64(c.get(), 8, a.pos);
      else
        sqlite3_bind_null(c.get(), 8);
      w.step(c.get());
      sqlite3_int64 seq = 0;
      for (const transaction_record& r : a.rows) {
        sqlite3_bind_int64(t.get(), 1, id);
        sqlite3_bind_int64(t.get(), 2, ++seq);
        const auto v = video_ids.find(folded_key(r.film_key()));
        if (v == video_ids.end())
          sqlite3_bind_null(t.get(), 3);
        else
          sqlite3_bind_int64(t.get(), 3, v->second);
        w.text(t.get(), 4, r.film());
        w.text(t.get(), 5, r.type());
        w.text_or_null(t.get(), 6, iso_date(r.date, year));
        w.step(t.get());
      }
    });
  }
  w.exec(indexes);
  w.exec("COMMIT");
  const bool closed = w.ok() && sqlite3_close(db.release()) == SQLITE_OK;
  if (!closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "writing " + path + " failed" + (w.ok() ? std::string() : ": " + w.error());
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}
