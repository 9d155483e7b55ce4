#pragma once
// One shop's rows in PostgreSQL made equal to its files, in one
// transaction: the schema (made by the first sync), the shop's row in
// `shops` locked for the sync (two syncs of one shop wait for each
// other), the rows that changed deleted and copied in again, and the
// `shops` row brought up to date.  A sync that fails or is killed leaves
// the database as it was.
//
// A name is one shop's: the first sync records the shop's directory and
// machine in `shops`, and a sync of another shop under that name is
// refused unless its owner says the shop moved.  A shop whose check finds
// faults is not synced: its rows stay as its last good sync left them.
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

#include "admin/sync/files_look.h"
#include "admin/sync/pg_link.h"
#include "admin/sync/shop_identity.h"
#include "admin/sync/sync_pages.h"
#include "admin/sync/sync_rows.h"

inline constexpr int SYNC_SCHEMA_VERSION = 3;

// What a sync did.
struct sync_report {
  bool unchanged = false;     // the files were as the last sync found them: nothing read
  bool from_changes = false;  // only the rows of changed records were built
  std::array<std::size_t, SYNC_TABLES> rows{}, written{}, changed{}, deleted{};  // deleted: changed ones too
  std::vector<std::string> problems;                                             // from reading damaged files
};

// Why a sync did not happen; in each case the database is as it was.
enum class sync_trouble {
  database,    // the database failed or went away: to be tried again
  files,       // the shop's files could not be read
  damaged,     // the shop's check finds faults: its last good rows are kept
  name_taken,  // the name belongs to another shop in the database
};

class shop_sync {
 public:
  // moved: the owner says the shop moved here, and takes its name along.
  shop_sync(std::string name, std::string dir, bool moved = false);
  // false, with the reason in error and its kind in trouble.
  bool run(pg_link& db, const files_look& look, sync_report& report, std::string& error, sync_trouble& trouble);

 private:
  // The schema's version, made when there is none; nothing on a database error.
  std::optional<std::string> ensure_schema(pg_link& db);
  // The shop's row, locked for the sync, made when the name is new and
  // refused when it is another shop's.
  struct shop_row {
    std::int64_t generation = 0;
    std::optional<std::string> fingerprint;
  };
  std::optional<shop_row> claim(pg_link& db, std::string& error, sync_trouble& trouble);
  // The rows the files hold now, against what the database holds.
  bool build(pg_link& db, sync_batch& batch, sync_state& seen, sync_report& report, std::string& error,
             sync_trouble& trouble);
  void send(pg_link& db, sync_batch& batch, sync_report& report);
  bool load_hashes(pg_link& db, sync_hashes& held);
  bool load_state(pg_link& db);
  bool store_state(pg_link& db, const sync_state& state);
  // The database's hashes of the rows a delta names.
  bool held_of(pg_link& db, const sync_delta& delta, sync_hashes& held);
  std::string name_, dir_;
  shop_identity here_;
  bool moved_;
  // What the last sync saw (sync_state), good while the shops row's
  // sync_generation is still the one it was read or written with: a
  // --follow does not read it back from the database at every sync.
  std::optional<sync_state> state_;
  std::optional<std::int64_t> generation_;
};

// The line a sync's report is said in.
std::string sync_summary(const std::string& shop, const sync_report& r);

// One shop's rows taken out of the database, in one transaction: its
// videos, customers and transactions, what the last sync saw, and its
// row in shops (so that the name is free for another shop).
struct drop_report {
  bool found = false;
  std::array<std::size_t, SYNC_TABLES> rows{};
  std::vector<std::string> others;  // when not found: the shops the database holds
};
bool drop_shop(pg_link& db, const std::string& name, drop_report& report, std::string& error);
