#pragma once
// A connection to PostgreSQL through libpq, for `videoshop-admin sync`:
// statements with their values passed as parameters (never pasted into
// the SQL text), COPY in, and the first error kept in words.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

// What a connection string asks, looked at before connecting: whether it
// holds a password (refused: it would be seen in the process list), or
// whether it cannot be read at all.
enum class conninfo_check { ok, unreadable, has_password };
conninfo_check check_conninfo(const std::string& conninfo);

class pg_link {
 public:
  // Connects with conninfo (a libpq connection string or URI; empty: all
  // from the PG* variables, ~/.pgpass and the service file).  Nothing,
  // with libpq's reason in error, when it cannot; then refused tells
  // whether the server answered and turned us away (a wrong password, no
  // such role or database: trying again changes nothing) rather than
  // could not be reached, or is starting or stopping.
  static std::optional<pg_link> connect(const std::string& conninfo, std::string& error, bool& refused);
  pg_link(pg_link&&) noexcept;
  pg_link& operator=(pg_link&&) noexcept;
  ~pg_link();

  // Runs sql with text parameters (nullopt: NULL); the rows' values as
  // text, or nothing with the error kept.
  using row = std::vector<std::optional<std::string>>;
  std::optional<std::vector<row>> query(const char* sql, const std::vector<std::optional<std::string>>& params = {});
  bool exec(const char* sql, const std::vector<std::optional<std::string>>& params = {}) {
    return query(sql, params).has_value();
  }
  // Several statements without parameters (the schema).
  bool exec_script(const char* sql);
  // COPY ... FROM STDIN with data in COPY's text format.
  bool copy_in(const char* sql, std::string_view data);
  // For each row of a query of two bigint columns, f(a, b), read in binary
  // a row at a time (a large shop's keys are not held twice).
  template <class F>
  bool each_pair(const char* sql, const std::vector<std::optional<std::string>>& params, F&& f) {
    return pairs(
        sql, params, [](void* fn, long long a, long long b) { (*static_cast<F*>(fn))(a, b); }, &f);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void clear_error() { error_.clear(); }
  // Whether the connection is still up (false after the server went away).
  bool alive() const;

 private:
  pg_link() = default;
  bool pairs(const char* sql, const std::vector<std::optional<std::string>>& params,
             void (*call)(void*, long long, long long), void* fn);
  bool fail(std::string why);
  struct closer {
    void operator()(PGconn* c) const;
  };
  std::unique_ptr<PGconn, closer> conn_;
  std::string error_;
};
