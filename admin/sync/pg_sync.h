#pragma once
// One shop's rows in PostgreSQL made equal to its files, in one
// transaction: the schema (made by the first sync), the shop's row in
// `shops` locked for the sync (two syncs of one shop wait for each
// other), the rows that changed deleted and copied in again, and the
// `shops` row brought up to date.  A sync that fails or is killed leaves
// the database as it was.
//
// Beside the rows, `sync_state` keeps what the sync saw of the files
// (sync_pages.h), written in the same transaction: the next sync, of this
// or any other process, builds again only the rows of the records on
// pages that changed since.  Without it (the first sync, another year,
// damaged files) a sync walks every row and compares it with the hashes
// the database holds.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/sync/pg_link.h"
#include "admin/sync/sync_pages.h"
#include "admin/sync/sync_rows.h"

inline constexpr int SYNC_SCHEMA_VERSION = 2;

// What a sync did.
struct sync_report {
  bool unchanged = false;     // the files were as the last sync found them: nothing read
  bool from_changes = false;  // only the rows of changed records were built
  std::array<std::size_t, SYNC_TABLES> rows{}, written{}, changed{}, deleted{};  // deleted: changed ones too
  std::vector<std::string> problems;                                             // from reading damaged files
};

// What the files looked like before they were read (sync_command.cpp).
struct files_look {
  std::string fingerprint;
  std::optional<std::uint32_t> journal_salt;
};

class shop_sync {
 public:
  shop_sync(std::string name, std::string dir) : name_(std::move(name)), dir_(std::move(dir)) {}
  // false, with the reason in error; database_failed tells whether it was
  // the database's (to be tried again) rather than the shop's files'.
  bool run(pg_link& db, const files_look& look, sync_report& report, std::string& error, bool& database_failed);

 private:
  // The schema's version, made when there is none; nothing on a database error.
  std::optional<std::string> ensure_schema(pg_link& db);
  bool load_hashes(pg_link& db, sync_hashes& held);
  bool load_state(pg_link& db);
  bool store_state(pg_link& db, const sync_state& state);
  // The database's hashes of the rows a delta names.
  bool held_of(pg_link& db, const sync_delta& delta, sync_hashes& held);
  std::string name_, dir_;
  // What the last sync saw (sync_state), good while the shops row's
  // sync_generation is still the one it was read or written with: a
  // --follow does not read it back from the database at every sync.
  std::optional<sync_state> state_;
  std::optional<std::int64_t> generation_;
};
