#include "admin/sync/pg_sync.h"

#include <libpq-fe.h>

#include "admin/archive/image_io.h"
#include "admin/view/cp437_utf8.h"
#include "admin/view/shop_dates.h"
#include "admin/view/shop_reading.h"

namespace {

// Version 1 of the schema.  Each row carries its shop's name; the columns
// are named and formed as `videoshop-admin export` writes them.  Letters
// A-Z folded to a-z is how the shop's indexes compare titles.
const char* const schema_v1 = R"SQL(
CREATE TABLE videoshop_schema (version integer NOT NULL);
INSERT INTO videoshop_schema VALUES (1);
CREATE TABLE shops (
  shop text PRIMARY KEY,
  directory text,
  synced_at timestamptz,
  sync_generation bigint NOT NULL DEFAULT 0,
  journal_salt bigint,
  files_fingerprint text,
  videos bigint NOT NULL DEFAULT 0,
  customers bigint NOT NULL DEFAULT 0,
  transactions bigint NOT NULL DEFAULT 0);
CREATE TABLE videos (
  shop text NOT NULL,
  record bigint NOT NULL,
  title text NOT NULL,
  category text NOT NULL,
  copies integer NOT NULL,
  in_stock integer NOT NULL,
  rental_charge numeric,
  release_date date,
  sync_hash bigint NOT NULL,
  PRIMARY KEY (shop, record));
CREATE INDEX videos_title ON videos
  (shop, translate(title, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'));
CREATE TABLE customers (
  shop text NOT NULL,
  customer_id bigint NOT NULL,
  record bigint NOT NULL,
  account_name text,
  full_name text NOT NULL,
  address1 text NOT NULL,
  address2 text NOT NULL,
  address3 text NOT NULL,
  removed boolean NOT NULL,
  sync_hash bigint NOT NULL,
  PRIMARY KEY (shop, customer_id));
CREATE INDEX customers_account ON customers (shop, account_name);
CREATE TABLE transactions (
  shop text NOT NULL,
  record bigint NOT NULL,
  customer_id bigint NOT NULL,
  seq bigint NOT NULL,
  account_name text,
  film_title text NOT NULL,
  type text NOT NULL,
  date date,
  removed_customer boolean NOT NULL,
  customer_record bigint,
  sync_hash bigint NOT NULL,
  PRIMARY KEY (shop, record));
CREATE INDEX transactions_list ON transactions (shop, customer_id, seq);
CREATE INDEX transactions_loans_by_date ON transactions (shop, date) WHERE type IN ('L', 'l');
CREATE VIEW titles_out AS
  SELECT shop, customer_id, account_name, film_title, date AS loan_date, removed_customer, customer_record, seq
  FROM (SELECT t.*, row_number() OVER (
          PARTITION BY shop, customer_id,
                       translate(film_title, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')
          ORDER BY seq DESC) AS latest
        FROM transactions t WHERE type IN ('L', 'l', 'R', 'r')) moves
  WHERE latest = 1 AND type IN ('L', 'l');
CREATE VIEW overdue AS
  SELECT o.*, current_date - o.loan_date AS days_out FROM titles_out o
  WHERE o.loan_date IS NULL OR current_date - o.loan_date > 3;
CREATE VIEW takings_per_day AS
  SELECT t.shop, t.date, count(*) AS loans, coalesce(sum(v.rental_charge), 0) AS takings,
         count(*) FILTER (WHERE v.record IS NULL) AS titles_not_found
  FROM transactions t LEFT JOIN videos v ON v.shop = t.shop
    AND translate(v.title, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')
      = translate(t.film_title, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')
  WHERE t.type IN ('L', 'l')
  GROUP BY t.shop, t.date;
)SQL";

// Version 2: what each shop's last sync saw of its files, to tell the
// next one which records changed.  One row per shop, gone with it.
const char* const schema_v2 = R"SQL(
CREATE TABLE sync_state (
  shop text PRIMARY KEY REFERENCES shops ON DELETE CASCADE,
  state bytea NOT NULL);
UPDATE videoshop_schema SET version = 2;
)SQL";

// Version 3: which shop a name is (its directory is in `directory`), so
// that a second shop under the name is refused.  A row without it (synced
// by an earlier build) is claimed by the next sync under its name.
const char* const schema_v3 = R"SQL(
ALTER TABLE shops ADD COLUMN IF NOT EXISTS machine text;
UPDATE videoshop_schema SET version = 3;
)SQL";

// Whether the search path holds a table (or view) of that name, read from
// pg_class as of this statement: a name looked up without a lock
// (to_regclass) may be answered from what this connection learnt before
// another sync made the schema.
std::optional<bool> has_table(pg_link& db, const char* name) {
  const auto has = db.query(
      "SELECT EXISTS (SELECT FROM pg_catalog.pg_class WHERE relname = $1 "
      "AND relnamespace = ANY (current_schemas(false)::regnamespace[]))",
      {name});
  if (!has) return std::nullopt;
  return (*has)[0][0] == std::optional<std::string>("t");
}

// Held while the schema is made, so that two first syncs do not both make it.
const char* const schema_lock = "SELECT pg_advisory_xact_lock(7665736870)";

}  // namespace

std::optional<std::string> shop_sync::ensure_schema(pg_link& db) {
  // Looked at once; when it must be made or brought up to date, looked at
  // again under the lock, since another sync may have done it meanwhile.
  for (int look = 0; look < 2; ++look) {
    const auto has = has_table(db, "videoshop_schema");
    if (!has) return std::nullopt;
    std::string version = "none";
    if (*has) {
      const auto v = db.query("SELECT max(version) FROM videoshop_schema");
      if (!v) return std::nullopt;
      version = (*v)[0][0].value_or("none");
    }
    if (version == std::to_string(SYNC_SCHEMA_VERSION)) return version;
    if (version != "none" && version != "1" && version != "2") return version;  // another build's: refused
    if (look == 0) {
      if (!db.exec(schema_lock)) return std::nullopt;
      continue;
    }
    if (version == "none" && !db.exec_script(schema_v1)) return std::nullopt;
    if (version != "2" && !db.exec_script(schema_v2)) return std::nullopt;
    if (!db.exec_script(schema_v3)) return std::nullopt;
  }
  return std::to_string(SYNC_SCHEMA_VERSION);
}

namespace {

// A set of keys as a bigint[] parameter: '{1,2,3}'.
std::string key_array(const std::vector<std::int64_t>& keys) {
  std::string a = "{";
  for (const std::int64_t k : keys) {
    if (a.size() > 1) a += ',';
    a += std::to_string(k);
  }
  return a + '}';
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The keys and hashes of table t's rows of the shop ($1) into m: every
// row, or given $2 (a bigint[]), the rows whose keys it lists.
bool hashes_of(pg_link& db, std::size_t t, const std::vector<std::optional<std::string>>& params,
               std::unordered_map<std::int64_t, std::uint64_t>& m) {
  const sync_table_info& table = SYNC_TABLE_INFO[t];
  std::string sql = std::string("SELECT ") + table.key + ", sync_hash FROM " + table.name + " WHERE shop = $1";
  if (params.size() > 1) sql += std::string(" AND ") + table.key + " = ANY ($2::bigint[])";
  m.clear();
  return db.each_pair(sql.c_str(), params,
                      [&m](long long k, long long h) { m.emplace(k, static_cast<std::uint64_t>(h)); });
}

}  // namespace

bool shop_sync::load_hashes(pg_link& db, sync_hashes& held) {
  for (std::size_t t = 0; t < SYNC_TABLES; ++t)
    if (!hashes_of(db, t, {name_}, held[t])) return false;
  return true;
}

bool shop_sync::held_of(pg_link& db, const sync_delta& delta, sync_hashes& held) {
  std::array<std::vector<std::int64_t>, SYNC_TABLES> keys;
  for (std::size_t t = 0; t < SYNC_TABLES; ++t) {
    for (const auto& r : delta.built[t]) keys[t].push_back(r.key);
    keys[t].insert(keys[t].end(), delta.not_rows[t].begin(), delta.not_rows[t].end());
  }
  // The customers rows the database's transactions rows name: a list that
  // lost its rows leaves its customers row to be found here.
  if (!db.each_pair("SELECT DISTINCT customer_id, 0::bigint FROM transactions "
                    "WHERE shop = $1 AND record = ANY ($2::bigint[])",
                    {name_, key_array(keys[SYNC_TRANSACTIONS])},
                    [&keys](long long id, long long) { keys[SYNC_CUSTOMERS].push_back(id); }))
    return false;
  for (std::size_t t = 0; t < SYNC_TABLES; ++t) {
    held[t].clear();
    if (!keys[t].empty() && !hashes_of(db, t, {name_, key_array(keys[t])}, held[t])) return false;
  }
  return true;
}

bool shop_sync::load_state(pg_link& db) {
  state_.reset();
  const auto rows = db.query("SELECT encode(state, 'hex') FROM sync_state WHERE shop = $1", {name_});
  if (!rows) return false;
  if (!rows->empty() && rows->front()[0])
    if (const auto bytes = from_hex(*rows->front()[0])) state_ = sync_state::decode(*bytes);
  return true;
}

bool shop_sync::store_state(pg_link& db, const sync_state& state) {
  return db.exec(
      "INSERT INTO sync_state (shop, state) VALUES ($1, decode($2, 'hex')) "
      "ON CONFLICT (shop) DO UPDATE SET state = excluded.state",
      {name_, to_hex(state.encode())});
}

shop_sync::shop_sync(std::string name, std::string dir, bool moved)
    : name_(std::move(name)), dir_(std::move(dir)), here_(identity_of(dir_)), moved_(moved) {}

std::optional<shop_sync::shop_row> shop_sync::claim(pg_link& db, std::string& error, sync_trouble& trouble) {
  db.exec("INSERT INTO shops (shop) VALUES ($1) ON CONFLICT (shop) DO NOTHING", {name_});
  const auto rows = db.query(
      "SELECT sync_generation, files_fingerprint, directory, machine FROM shops WHERE shop = $1 FOR UPDATE", {name_});
  if (!rows || rows->empty()) {
    error = db.error();
    return std::nullopt;
  }
  const pg_link::row& r = rows->front();
  // No machine: a new name, or one an earlier build synced, which did not
  // record which shop it was: claimed now.
  if (r[3] && !moved_) {
    const shop_identity held{r[2].value_or(""), *r[3]};
    if (held != here_) {
      trouble = sync_trouble::name_taken;
      error = "the name '" + name_ + "' is the shop in " + where_is(held, here_) + ", not this one in " +
              here_.directory + ": give this shop a name of its own with --shop NAME, or, if the shop moved here, " +
              "say so with --moved; nothing changed in the database";
      return std::nullopt;
    }
  }
  if (!db.exec("UPDATE shops SET directory = $2, machine = $3 WHERE shop = $1",
               {name_, here_.directory, here_.machine})) {
    error = db.error();
    return std::nullopt;
  }
  return shop_row{std::stoll(r[0].value_or("0")), r[1]};
}

bool shop_sync::build(pg_link& db, sync_batch& batch, sync_state& seen, sync_report& report, std::string& error,
                      sync_trouble& trouble) {
  const auto shop = open_for_reading(dir_, error);
  if (!shop) {
    trouble = sync_trouble::files;
    return false;
  }
  // Damaged files read as records missing, which the database would lose:
  // the rows stay as the last sync of the sound shop left them.
  check_options options;
  options.max_faults = 1;
  if (const check_result c = check_image(shop->bytes.files(), options); !c.clean()) {
    trouble = sync_trouble::damaged;
    error = "the shop in " + dir_ + " has " + std::to_string(c.fault_count) +
            (c.fault_count == 1 ? " fault" : " faults") + " (" +
            (c.faults.empty() ? std::string("a file cannot be read") : describe(c.faults[0], key_for_message)) +
            "): not synced, the database keeps the shop's last good rows; videoshop-admin check lists the faults";
    return false;
  }
  const int year = today().year;
  std::array<std::span<const u8>, FILE_COUNT> files;
  for (std::size_t f = 0; f < FILE_COUNT; ++f) files[f] = shop->bytes.file(f);
  seen = state_of(files, shop->reader.removed, year);
  const std::optional<changed_records> changed =
      state_ ? changed_records::between(*state_, seen, shop->reader.removed) : std::nullopt;
  const std::vector<std::string> opening_problems = shop->reader.problems;  // before any walk
  if (changed) {
    sync_delta delta = delta_of_shop(shop->reader, shop->bytes, year, *changed);
    if (delta.exact) {
      sync_hashes held;
      if (!held_of(db, delta, held)) return false;
      report.from_changes = batch_of_delta(delta, name_, held, state_->keys, batch);
      if (report.from_changes) seen.keys = delta.keys;
    }
  }
  // Every row walked to and compared with the database's hashes: a
  // fresh reader, since a walk marks what it has met.
  shop_reader reader(shop->bytes);
  if (!report.from_changes) {
    reader.removed = shop->reader.removed;
    reader.problems = opening_problems;
    sync_hashes held, now;
    if (!load_hashes(db, held)) return false;
    batch = diff_shop(reader, name_, year, held, now);
    seen.keys = keys_of(now);
  }
  report.problems = report.from_changes ? shop->reader.problems : reader.problems;
  report.problems.insert(report.problems.end(), batch.problems.begin(), batch.problems.end());
  report.rows = batch.rows;
  report.written = batch.written;
  report.changed = batch.changed;
  return true;
}

void shop_sync::send(pg_link& db, sync_batch& batch, sync_report& report) {
  bool any_gone = false;
  for (const auto& g : batch.gone) any_gone = any_gone || !g.empty();
  if (any_gone) {
    db.exec("CREATE TEMP TABLE videoshop_sync_gone (t smallint NOT NULL, key bigint NOT NULL) ON COMMIT DROP");
    std::string keys;
    for (std::size_t t = 0; t < SYNC_TABLES; ++t)
      for (const std::int64_t k : batch.gone[t]) keys += std::to_string(t) + '\t' + std::to_string(k) + '\n';
    db.copy_in("COPY videoshop_sync_gone (t, key) FROM STDIN", keys);
    for (std::size_t t = 0; t < SYNC_TABLES; ++t) {
      if (batch.gone[t].empty()) continue;
      const std::string sql = std::string("DELETE FROM ") + SYNC_TABLE_INFO[t].name +
                              " d USING videoshop_sync_gone g WHERE g.t = " + std::to_string(t) +
                              " AND d.shop = $1 AND d." + SYNC_TABLE_INFO[t].key + " = g.key";
      db.exec(sql.c_str(), {name_});
      report.deleted[t] = batch.gone[t].size();
    }
  }
  for (std::size_t t = 0; t < SYNC_TABLES; ++t) {
    if (batch.lines[t].empty()) continue;
    const std::string sql =
        std::string("COPY ") + SYNC_TABLE_INFO[t].name + " (" + SYNC_TABLE_INFO[t].columns + ") FROM STDIN";
    db.copy_in(sql.c_str(), batch.lines[t]);
    std::string().swap(batch.lines[t]);
  }
}

bool shop_sync::run(pg_link& db, const files_look& look, sync_report& report, std::string& error,
                    sync_trouble& trouble) {
  report = {};
  trouble = sync_trouble::database;
  error.clear();
  db.clear_error();
  auto give_up = [&](std::string why) {
    error = std::move(why);
    if (db.alive()) {
      db.clear_error();
      db.exec("ROLLBACK");
    }
    return false;
  };
  if (!db.exec("BEGIN")) return give_up(db.error());
  const auto version = ensure_schema(db);
  if (!version) return give_up(db.error());
  if (*version != std::to_string(SYNC_SCHEMA_VERSION)) {
    trouble = sync_trouble::files;
    return give_up("the database holds version " + *version +
                   " of the videoshop schema; this videoshop-admin writes version " +
                   std::to_string(SYNC_SCHEMA_VERSION));
  }
  const auto row = claim(db, error, trouble);
  if (!row) return give_up(error);
  if (row->fingerprint == std::optional<std::string>(look.fingerprint)) {
    report.unchanged = true;
    if (!db.exec("COMMIT")) return give_up(db.error());
    return true;
  }
  // Another sync of this shop (another process, another machine) since
  // ours: what it saw is read from the database.
  if (generation_ != row->generation) {
    if (!load_state(db)) return give_up(db.error());
    generation_ = row->generation;
  }
  sync_batch batch;
  sync_state seen;
  // The shop's files are let go before the rows are sent.
  if (!build(db, batch, seen, report, error, trouble)) return give_up(error.empty() ? db.error() : error);
  send(db, batch, report);
  store_state(db, seen);
  const auto updated = db.query(
      "UPDATE shops SET synced_at = now(), sync_generation = sync_generation + 1, journal_salt = $2, "
      "files_fingerprint = $3, videos = $4, customers = $5, transactions = $6 WHERE shop = $1 "
      "RETURNING sync_generation",
      {name_, look.journal_salt ? std::optional(std::to_string(*look.journal_salt)) : std::nullopt, look.fingerprint,
       std::to_string(batch.rows[SYNC_VIDEOS]), std::to_string(batch.rows[SYNC_CUSTOMERS]),
       std::to_string(batch.rows[SYNC_TRANSACTIONS])});
  if (!updated || updated->empty()) return give_up(db.error());
  if (!db.exec("COMMIT")) return give_up(db.error());
  state_ = std::move(seen);
  generation_ = std::stoll(updated->front()[0].value_or("0"));
  return true;
}

std::string sync_summary(const std::string& shop, const sync_report& r) {
  if (r.unchanged) return "shop '" + shop + "' is up to date";
  std::size_t written = 0, changed = 0, deleted = 0;
  for (std::size_t t = 0; t < SYNC_TABLES; ++t) {
    written += r.written[t];
    changed += r.changed[t];
    deleted += r.deleted[t];
  }
  // A changed row is deleted and written again.
  return "synced shop '" + shop + "'" + (r.from_changes ? " from its changed records" : "") + ": " +
         std::to_string(r.rows[SYNC_VIDEOS]) + " videos, " + std::to_string(r.rows[SYNC_CUSTOMERS]) + " customers, " +
         std::to_string(r.rows[SYNC_TRANSACTIONS]) + " transactions (rows: " + std::to_string(written - changed) +
         " added, " + std::to_string(changed) + " changed, " + std::to_string(deleted - changed) + " removed)";
}

bool drop_shop(pg_link& db, const std::string& name, drop_report& report, std::string& error) {
  report = {};
  const auto give_up = [&] {
    error = db.error();
    if (db.alive()) {
      db.clear_error();
      db.exec("ROLLBACK");
    }
    return false;
  };
  if (!db.exec("BEGIN")) return give_up();
  const auto has = has_table(db, "shops");
  if (!has) return give_up();
  if (*has) {
    const auto row = db.query("SELECT shop FROM shops WHERE shop = $1 FOR UPDATE", {name});
    if (!row) return give_up();
    report.found = !row->empty();
  }
  if (!report.found) {
    if (*has)
      if (const auto names = db.query("SELECT shop FROM shops ORDER BY shop"))
        for (const auto& r : *names) report.others.push_back(r[0].value_or(""));
    if (!db.exec("ROLLBACK")) return give_up();
    return true;
  }
  // Transactions first: they name the customers.
  for (const std::size_t t : {SYNC_TRANSACTIONS, SYNC_CUSTOMERS, SYNC_VIDEOS}) {
    const std::string sql = std::string("WITH d AS (DELETE FROM ") + SYNC_TABLE_INFO[t].name +
                            " WHERE shop = $1 RETURNING 1) "
                            "SELECT count(*) FROM d";
    const auto n = db.query(sql.c_str(), {name});
    if (!n) return give_up();
    report.rows[t] = std::stoull((*n)[0][0].value_or("0"));
  }
  // sync_state goes with the shops row.
  if (!db.exec("DELETE FROM shops WHERE shop = $1", {name}) || !db.exec("COMMIT")) return give_up();
  return true;
}
