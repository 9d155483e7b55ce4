#pragma once
// One shop's rows in PostgreSQL made equal to its files, in one
// transaction: the schema (made by the first sync), the shop's row in
// `shops` locked for the sync (two syncs of one shop wait for each
// other), the rows that changed deleted and copied in again, and the
// `shops` row brought up to date.  A sync that fails or is killed leaves
// the database as it was.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/pg_link.h"
#include "admin/sync_rows.h"

inline constexpr int SYNC_SCHEMA_VERSION = 1;

// What a sync did.
struct sync_report {
  bool unchanged = false;  // the files were as the last sync found them: nothing read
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
  // following: syncs will follow one another (--follow), so the hashes the
  // database holds are learnt at the first, even when nothing changed.
  shop_sync(std::string name, std::string dir, bool following = false)
      : name_(std::move(name)), dir_(std::move(dir)), following_(following) {}
  // false, with the reason in error; database_failed tells whether it was
  // the database's (to be tried again) rather than the shop's files'.
  bool run(pg_link& db, const files_look& look, sync_report& report, std::string& error, bool& database_failed);

 private:
  // The schema's version, made when there is none; nothing on a database error.
  std::optional<std::string> ensure_schema(pg_link& db);
  bool load_hashes(pg_link& db);
  std::string name_, dir_;
  bool following_;
  // What the database holds for the shop after this object's last sync,
  // good while the shops row's sync_generation is still the one it wrote.
  sync_hashes held_;
  std::optional<std::int64_t> generation_;
};
