#pragma once
// The rows `videoshop-admin sync` keeps in PostgreSQL, made from a view
// of the shop as lines of COPY's text format, and what changed since the
// rows the database holds.
//
// Every row is keyed within its shop by a number that a change at the
// counter does not move: a video or live customer by its record's
// position in its file, a transaction by its record's position in
// transaction.dat, and the list a removed customer left by -1 minus the
// position of that list's first transaction (a removed customer has no
// record of its own any more, and its former record may hold another
// customer).  Beside its values each row carries a hash of them: the
// database's copy of the hashes says which rows a sync must write again,
// so that a sync sends only what changed.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "admin/sync/sync_keys.h"
#include "admin/view/shop_records.h"

class changed_records;

struct sync_table_info {
  const char* name;     // the table
  const char* key;      // its key column beside shop
  const char* columns;  // the columns a line holds, in order (shop first, sync_hash last)
};
extern const std::array<sync_table_info, SYNC_TABLES> SYNC_TABLE_INFO;

// Key -> hash of the row's values, per table: what a database holds for
// one shop.
using sync_hashes = std::array<std::unordered_map<std::int64_t, std::uint64_t>, SYNC_TABLES>;

// What one sync writes: per table, the keys of rows to delete (gone, or
// changed and written again) and the lines of the rows to copy in.
struct sync_batch {
  std::array<std::vector<std::int64_t>, SYNC_TABLES> gone;
  std::array<std::string, SYNC_TABLES> lines;
  std::array<std::size_t, SYNC_TABLES> written{}, changed{},
      rows{};                         // rows written (of them changed); rows the shop has
  std::vector<std::string> problems;  // rows left out (a key met twice in damaged files)
  bool empty() const;
};

sync_keys keys_of(const sync_hashes& rows);

// Walks the shop (videos, then the rental book) into the rows for shop
// `name`, with dates read in `year`; `held` is what the database holds
// for the shop, `now` receives what it holds after the batch.
sync_batch diff_shop(shop_reader& reader, const std::string& name, int year, const sync_hashes& held, sync_hashes& now);

// The rows a sync builds again when it knows which records changed
// (sync_pages.h): every row is still walked to, which is cheap, but only
// the rows that a changed record can alter are built and hashed: a video
// on a changed page; a customer whose record, or any of whose list's
// transactions, lies on a changed page, with its whole list (one row
// removed or put in moves the place of every row after it); a removed
// customer's list also when removed.dat gained an entry for its record.
struct sync_delta {
  struct row {
    std::int64_t key;
    std::uint64_t hash;
    std::string line;  // as COPY takes it, without the shop's name
  };
  std::array<std::vector<row>, SYNC_TABLES> built;
  // Records on changed pages that are no row now: to be deleted if the
  // database holds them.
  std::array<std::vector<std::int64_t>, SYNC_TABLES> not_rows;
  std::unordered_set<std::int64_t> customer_keys;  // of every customers row
  sync_keys keys{};                                // of every row
  std::array<std::size_t, SYNC_TABLES> rows{};
  // false when the files are damaged (a walk met a bad link, an index names
  // a record twice): what a row depends on is then more than its records,
  // and only a walk of every row is exact.
  bool exact = true;
};
sync_delta delta_of_shop(shop_reader& reader, const shop_snapshot& files, int year, const changed_records& changed);

// The batch that makes the database's rows for shop `name` equal to the
// shop, from a delta and held: the database's hashes of the rows the
// delta names (and of the customers rows its transactions rows named).
// false when the rows added and deleted do not account for the change
// of the keys from `before` (what the database held) to the delta's.
bool batch_of_delta(sync_delta& delta, const std::string& name, const sync_hashes& held, const sync_keys& before,
                    sync_batch& batch);

// Text for COPY's text format: backslash, tab, newline and carriage
// return escaped; a NUL (which PostgreSQL's text cannot hold) as U+FFFD.
void append_copy_text(std::string& out, std::string_view text);
