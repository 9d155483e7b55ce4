/*
 * Wraps one libpq connection whose first error is kept in the object: connect opens it, and query,
 * exec_script, copy_in and pairs each return failure at once while an error is held, recording
 * their own failure through fail. So a sequence of statements can run unchecked and be judged once
 * by ok(), and clear_error lets it continue. Results are freed by the result holder on every path,
 * the connection by closer through PQfinish.
 */
#include "admin/sync/pg_link.h"

#include <libpq-fe.h>

#include <cstring>

namespace {

struct result_closer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using result = std::unique_ptr<PGresult, result_closer>;

// libpq's messages end in a newline; ours are one line.
std::string one_line(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n' || c == '\t') c = ' ';
  return s.empty() ? "unknown error" : s;
}

}  // namespace

conninfo_check check_conninfo(const std::string& conninfo) {
  // Empty means all from the environment, so there is nothing to parse.
  if (conninfo.empty()) return conninfo_check::ok;
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  // libpq's message may quote the string, password and all: not shown.
  PQfreemem(err);
  if (options == nullptr) return conninfo_check::unreadable;
  conninfo_check verdict = conninfo_check::ok;
  // PQconninfoParse lists every known keyword up to a null one; only a non-empty password value
  // counts as holding one.
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0')
      verdict = conninfo_check::has_password;
  PQconninfoFree(options);
  return verdict;
}

void pg_link::closer::operator()(PGconn* c) const { PQfinish(c); }

pg_link::pg_link(pg_link&&) noexcept = default;
pg_link& pg_link::operator=(pg_link&&) noexcept = default;
pg_link::~pg_link() = default;

std::optional<pg_link> pg_link::connect(const std::string& conninfo, std::string& error, bool& refused) {
  refused = false;
  // The string is expanded as dbname is; the program's name shows in
  // pg_stat_activity unless the string names another.
  const char* keywords[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "videoshop-admin sync", nullptr};
  pg_link link;
  // The final 1 asks libpq to expand the dbname value, so a whole string or URI in conninfo is
  // taken apart; a null here means libpq could not allocate the connection.
  link.conn_.reset(PQconnectdbParams(keywords, values, 1));
  if (!link.conn_) {
    error = "out of memory";
    return std::nullopt;
  }
  if (PQstatus(link.conn_.get()) != CONNECTION_OK) {
    error = one_line(PQerrorMessage(link.conn_.get()));
    // Told apart by asking the server whether it takes connections (no
    // login is tried): the server's own words may be in any language.
    refused = PQpingParams(keywords, values, 1) == PQPING_OK;
    return std::nullopt;
  }
  // Notices (a table that exists already) are not the user's business.
  PQsetNoticeProcessor(
      link.conn_.get(), [](void*, const char*) {}, nullptr);
  return link;
}

bool pg_link::alive() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

bool pg_link::fail(std::string why) {
  // Only the first error is kept; returning false lets callers write return fail(...).
  if (error_.empty()) error_ = std::move(why);
  return false;
}

std::optional<std::vector<pg_link::row>> pg_link::query(const char* sql,
                                                        const std::vector<std::optional<std::string>>& params) {
  if (!ok()) return std::nullopt;
  std::vector<const char*> values;
  // nullopt becomes a null pointer, which libpq sends as SQL NULL; the pointers stay valid because
  // params outlives the call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  result r(
      PQexecParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
  // A null result is treated as a fatal error, its message taken from the connection.
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    fail(one_line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get())));
    return std::nullopt;
  }
  std::vector<row> rows;
  const int n = PQntuples(r.get()), cols = PQnfields(r.get());
  for (int i = 0; i < n; ++i) {
    row x;
    for (int j = 0; j < cols; ++j)
      x.push_back(PQgetisnull(r.get(), i, j) ? std::nullopt : std::optional<std::string>(PQgetvalue(r.get(), i, j)));
    rows.push_back(std::move(x));
  }
  return rows;
}

bool pg_link::exec_script(const char* sql) {
  if (!ok()) return false;
  result r(PQexec(conn_.get(), sql));
  if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
    return fail(one_line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get())));
  return true;
}

bool pg_link::copy_in(const char* sql, std::string_view data) {
  if (!ok()) return false;
  PGconn* c = conn_.get();
  result r(PQexec(c, sql));
  if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN)
    return fail(one_line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c)));
  // In pieces of a few megabytes: libpq buffers what it is given.
  constexpr std::size_t PIECE = 4u << 20;
  bool sent = true;
  for (std::size_t at = 0; sent && at < data.size(); at += PIECE) {
    const std::size_t n = std::min(PIECE, data.size() - at);
    sent = PQputCopyData(c, data.data() + at, static_cast<int>(n)) == 1;
  }
  // After a failed send the end carries an error message, which makes the server abort the COPY
  // instead of committing part of it.
  if (PQputCopyEnd(c, sent ? nullptr : "sending failed") != 1) return fail(one_line(PQerrorMessage(c)));
  bool good = sent;
  std::string why;
  // Every pending result is drained before returning, keeping the first error, so the connection
  // is ready for the next command.
  while (PGresult* raw = PQgetResult(c)) {
    result done(raw);
    if (PQresultStatus(raw) != PGRES_COMMAND_OK) {
      good = false;
      if (why.empty()) why = one_line(PQresultErrorMessage(raw));
    }
  }
  if (!good) return fail(why.empty() ? one_line(PQerrorMessage(c)) : why);
  return true;
}

bool pg_link::pairs(const char* sql, const std::vector<std::optional<std::string>>& params,
                    void (*call)(void*, long long, long long), void* fn) {
  if (!ok()) return false;
  PGconn* c = conn_.get();
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Result format 1 is binary, so each bigint arrives as 8 big-endian bytes.
  if (PQsendQueryParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 1) != 1)
    return fail(one_line(PQerrorMessage(c)));
  // Set right after sending, so rows arrive one per result instead of all at once.
  PQsetSingleRowMode(c);
  bool good = true;
  std::string why;
  const auto int8 = [](const char* p) {
    std::uint64_t v = 0;
    // Big-endian: bytes 00 00 00 00 00 00 01 2C give 300.
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return static_cast<long long>(v);
  };
  while (PGresult* raw = PQgetResult(c)) {
    result r(raw);
    const ExecStatusType st = PQresultStatus(raw);
    if (st == PGRES_SINGLE_TUPLE) {
      // A row whose value is not 8 bytes (a NULL has length 0) is passed over; after an error rows
      // are still drained but f is no longer called.
      if (good && PQgetlength(raw, 0, 0) == 8 && PQgetlength(raw, 0, 1) == 8)
        call(fn, int8(PQgetvalue(raw, 0, 0)), int8(PQgetvalue(raw, 0, 1)));
    } else if (st != PGRES_TUPLES_OK) {
      good = false;
      if (why.empty()) why = one_line(PQresultErrorMessage(raw));
    }
  }
  return good ? true : fail(why);
}
