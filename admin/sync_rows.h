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
#include <vector>

#include "admin/shop_records.h"

enum sync_table : std::size_t { SYNC_VIDEOS, SYNC_CUSTOMERS, SYNC_TRANSACTIONS, SYNC_TABLES };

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

// Walks the shop (videos, then the rental book) into the rows for shop
// `name`, with dates read in `year`; `held` is what the database holds
// for the shop, `now` receives what it holds after the batch.
sync_batch diff_shop(shop_reader& reader, const std::string& name, int year, const sync_hashes& held, sync_hashes& now);

// Text for COPY's text format: backslash, tab, newline and carriage
// return escaped; a NUL (which PostgreSQL's text cannot hold) as U+FFFD.
void append_copy_text(std::string& out, std::string_view text);
