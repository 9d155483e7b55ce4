// videoshop-admin sync against a real PostgreSQL server: the one the test
// command starts (tests/run.sh runs these under pg_virtualenv, which sets
// the PG* variables).  Without such a server (no PG* variables) they skip.
// Each test works in a database of its own, made and dropped here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screens/shop_files.h"
#include "storage/chain.h"
#include "storage/file_set.h"
#include "storage/record.h"
#include "storage/removed_log.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

bool server_given() {
  for (const char* v : {"PGHOST", "PGPORT", "PGDATABASE", "PGSERVICE"})
    if (std::getenv(v) != nullptr) return true;
  return false;
}

#define NEED_SERVER() \
  if (!server_given()) GTEST_SKIP() << "no PostgreSQL server given (run under pg_virtualenv)"

// A connection of the test's own, for setting up and for looking.
class db_conn {
 public:
  explicit db_conn(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    EXPECT_EQ(PQstatus(c_), CONNECTION_OK) << PQerrorMessage(c_);
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);  // "does not exist, skipping"
  }
  ~db_conn() { PQfinish(c_); }
  db_conn(const db_conn&) = delete;
  db_conn& operator=(const db_conn&) = delete;
  // The rows, each as its values joined by '|', rows by '\n'; values are
  // passed as parameters.
  std::string query(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> v;
    for (const auto& p : params) v.push_back(p.c_str());
    PGresult* r = PQexecParams(c_, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0);
    std::string out;
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      out = "ERROR: " + std::string(PQresultErrorMessage(r));
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        for (int j = 0; j < PQnfields(r); ++j) {
          if (j) out += '|';
          out += PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j);
        }
        out += '\n';
      }
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* c_;
};

// A database of the test's own, dropped at the end.
class test_database {
 public:
  test_database() {
    name_ = "videoshop_test_" + std::to_string(getpid());
    db_conn admin("");
    admin.query("DROP DATABASE IF EXISTS " + name_);
    EXPECT_EQ(admin.query("CREATE DATABASE " + name_), "");
  }
  ~test_database() {
    db_conn admin("");
    admin.query("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  std::string conninfo() const { return "dbname=" + name_; }

 private:
  std::string name_;
};

// videoshop-admin run as a process of its own, its output in files.
class admin_process {
 public:
  explicit admin_process(const std::vector<std::string>& args) {
    char tmpl[] = "/tmp/videoshop-sync-out-XXXXXX";
    out_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    pid_ = fork();
    if (pid_ == 0) {
      const int o = ::open((out_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open((out_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(VIDEOSHOP_ADMIN_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~admin_process() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      wait();
    }
    std::system(("rm -rf '" + out_ + "'").c_str());
  }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }
  std::string read(const char* which) const {
    std::ifstream in(out_ + "/" + which);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string err() const { return read("err"); }
  std::string out() const { return read("out"); }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string out_;
};

// Runs videoshop-admin to its end: status and both outputs.
struct finished {
  int status;
  std::string out, err;
};
finished admin(const std::vector<std::string>& args) {
  admin_process p(args);
  const int st = p.wait();
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), p.out(), p.err()};
}

// Waits (bounded, not timed: a slow machine only waits longer) until
// done() holds; its last answer either way.
bool eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A shop in the subdirectory name of the current directory, made by f.
std::string make_shop(const std::string& name, const std::function<void()>& f) {
  mkdir(name.c_str(), 0777);
  char cwd[4096];
  EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(chdir(name.c_str()), 0);
  {
    open_file_set files;
    f();
    files_to_disk();
  }
  EXPECT_EQ(chdir(cwd), 0);
  return std::string(cwd) + "/" + name;
}

// Every row of a shop in the database, all columns but the shop's name,
// and its counts in shops: what two syncs of equal files must agree on.
std::string shop_rows(db_conn& db, const std::string& shop) {
  return db.query("SELECT videos, customers, transactions FROM shops WHERE shop = $1", {shop}) +
         db.query(
             "SELECT record, title, category, copies, in_stock, rental_charge, release_date, sync_hash "
             "FROM videos WHERE shop = $1 ORDER BY record",
             {shop}) +
         db.query(
             "SELECT customer_id, record, account_name, full_name, address1, address2, address3, removed, "
             "sync_hash FROM customers WHERE shop = $1 ORDER BY customer_id",
             {shop}) +
         db.query(
             "SELECT record, customer_id, seq, account_name, film_title, type, date, removed_customer, "
             "customer_record, sync_hash FROM transactions WHERE shop = $1 ORDER BY record",
             {shop});
}

// Three customers whose lists are interleaved over several pages of
// transaction.dat, and 40 videos over several pages of video.dat: a
// change at one end of a list moves the place of rows on pages that did
// not change.
void build_spread_shop() {
  for (int i = 0; i < 40; ++i) add_video({film(i), "Drama", 2, 1, 1.5 + i});
  const recpos amy = add_customer({"AMY", "Amy Ash", "1 Elm St"});
  const recpos bob = add_customer({"BOB", "Bob Birch", "2 Oak St"});
  const recpos cat = add_customer({"CAT", "Cat Cedar", "3 Ash St"});
  for (int i = 0; i < 20; ++i)
    for (const recpos who : {amy, bob, cat})
      add_transaction(who, film(i), i % 3 == 2 ? 'R' : 'L', packed_date(1 + i, 11, 26));
}

recpos customer_named(const std::string& account) {
  const auto key = text20(account);
  std::array<u8, CUSTOMER_LEN> rec{};
  recpos p = NIL;
  btree_search(customer_file(), p, rec, key.data());
  EXPECT_FALSE(is_nil(p)) << account;
  return p;
}

recpos video_named(const std::string& title) {
  const auto key = text20(title);
  std::array<u8, VIDEO_LEN> rec{};
  recpos p = NIL;
  btree_search(video_file(), p, rec, key.data());
  EXPECT_FALSE(is_nil(p)) << title;
  return p;
}

// A field of a record written over, as an edit at the counter writes it.
void edit_field(int file, recpos at, const std::vector<u8>& bytes) {
  step s(shop_files());
  write_at(shop_files(), file, at, bytes.data(), static_cast<int>(bytes.size()));
  s.commit();
}

// The nth transaction (from 0) of a customer's list taken out and freed,
// as the browser deletes a row.
void remove_transaction(const std::string& account, int nth) {
  const recpos cp = customer_named(account);
  std::array<u8, CUSTOMER_LEN> c{};
  read_record(customer_file().data, cp, c);
  const record_file tf = transaction_file();
  std::array<u8, TRANSACTION_LEN> t{};
  recpos tp = get_i32(c.data() + C_FIRST_TRANSACTION);
  for (int i = 0;; ++i) {
    ASSERT_FALSE(is_nil(tp));
    read_record(tf, tp, t);
    if (i == nth) break;
    tp = get_i32(t.data() + T_CHAIN_NEXT);
  }
  step s(shop_files());
  chain_unlink(tf, tp, t.data() + T_OWNER, T_OWNER, c.data() + C_FIRST_TRANSACTION);
  free_record(tf, tp, t);
  shop_files().write(CUSTOMER_DAT, cp + C_FIRST_TRANSACTION, c.data() + C_FIRST_TRANSACTION, 8);
  s.commit();
}

// Every kind of change at the counter, in an order in which each finds
// what it needs; each is made by a run of its own (the files opened, the
// change made, the files closed with a checkpoint).
const std::vector<std::pair<const char*, std::function<void()>>>& kinds_of_change() {
  static const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"a video added",
       [] {
         add_video({"Zulu", "War", 1, 1, 2.0});
       }},
      {"a video edited", [] { edit_field(VIDEO_DAT, video_named(film(33)) + V_COPIES_IN_STOCK, {0}); }},
      {"a video removed", [] { remove_video(film(3)); }},
      {"a customer added, with a loan",
       [] {
         add_transaction(add_customer({"DAN", "Dan Dale"}), film(4), 'L', packed_date(2, 12, 26));
       }},
      {"a customer edited",
       [] {
         const auto name = text20("Robert Birch");
         edit_field(CUSTOMER_DAT, customer_named("BOB") + C_FULL_NAME, {name.begin(), name.end()});
       }},
      {"a transaction added", [] { add_transaction(customer_named("BOB"), film(30), 'L', packed_date(3, 12, 26)); }},
      {"a transaction removed from the top of a list", [] { remove_transaction("AMY", 0); }},
      // The rows after it move up a place on pages that did not change.
      {"a transaction removed from the middle of a list", [] { remove_transaction("BOB", 1); }},
      {"a customer removed with loans out", [] { remove_customer("CAT"); }},
      {"a customer removed before removed.dat was kept", [] { remove_customer("DAN", false); }},
      {"a removed customer's record reused",  // DAN's list loses the name its record held
       [] {
         add_transaction(add_customer({"EVE", "Eve Elm"}), film(5), 'L', packed_date(4, 12, 26));
       }},
      // No record changes: only the names removed.dat gives a removed
      // customer's list.
      {"removed.dat written anew, naming a removed customer otherwise",
       [] {
         const removed_book book = read_removed_book(AT_FDCWD);
         ASSERT_EQ(truncate(REMOVED_LOG_NAME, 0), 0);
         for (removed_entry e : book.entries) {
           const auto name = text20("Catherine Cedar");
           std::copy(name.begin(), name.end(), e.record.begin() + C_FULL_NAME);
           append_removed(AT_FDCWD, e.pos, e.record, e.stamp);
         }
       }},
      {"a freed video record reused",
       [] {
         add_video({"Yankee", "War", 3, 3, 1.0});
       }},
      {"a film title edited in a list",
       [] {
         std::array<u8, CUSTOMER_LEN> c{};
         read_record(customer_file().data, customer_named("BOB"), c);
         const auto title = text20("It's; \\N\t");
         edit_field(TRANSACTION_DAT, get_i32(c.data() + C_LAST_TRANSACTION) + T_FILM_TITLE,
                    {title.begin(), title.end()});
       }},
  };
  return changes;
}

// Makes change in the shop at dir, as a run of the program of its own.
void make_change(const std::string& dir, const std::function<void()>& change) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  {
    open_file_set files;
    change();
    files_to_disk();
  }
  ASSERT_EQ(chdir(cwd), 0);
}

std::string title_out_rows(db_conn& db) {
  return db.query("SELECT shop, coalesce(account_name, '-'), film_title, loan_date FROM titles_out ORDER BY 1, 2, 3");
}

// The program's side in a process of its own: the lock on misc.dat for
// the whole run, as videoshop holds it, and one change at the counter for
// each byte read from `orders`, answered on `done` once it is made.
class counter {
 public:
  explicit counter(const std::string& dir) {
    int o[2], d[2];
    EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);  // not left open in the server pg_ctlcluster starts
    EXPECT_EQ(pipe2(d, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(o[1]);
      close(d[0]);
      if (chdir(dir.c_str()) != 0) _exit(3);
      run(o[0], d[1]);
    }
    close(o[0]);
    close(d[1]);
    orders_ = o[1];
    done_ = d[0];
    char c = 0;
    EXPECT_EQ(::read(done_, &c, 1), 1) << "the counter did not start";
  }
  ~counter() {
    close(orders_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(done_);
  }
  void make(char change) {
    ASSERT_EQ(::write(orders_, &change, 1), 1);
    char c = 0;
    ASSERT_EQ(::read(done_, &c, 1), 1);
  }

 private:
  [[noreturn]] static void run(int orders, int done) {
    file_set_options opt;
    opt.checkpoint_changes = 3;  // the log also starts anew under the follower
    open_file_set files(opt);
    const int lock = ::open("misc.dat", O_RDONLY | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(4);
    if (::write(done, "x", 1) != 1) _exit(5);
    recpos ann = NIL;
    char c = 0;
    while (::read(orders, &c, 1) == 1) {
      switch (c) {
        case 'v': add_video({"Heat", "Crime", 2, 2, 3.5}); break;
        case 'c': ann = add_customer({"ANN", "Ann Lee", "1 Main St"}); break;
        case 'l': add_transaction(ann, "heat", 'L', packed_date(3, 12, 26)); break;
        case 'r': add_transaction(ann, "HEAT", 'R', packed_date(5, 12, 26)); break;
        case 'x': remove_customer("ANN"); break;
        case 'w':  // a second video and a loan of it, after the database came back
          add_video({"Ran", "Drama", 1, 0, 2.0});
          add_transaction(add_customer({"BEN", "Ben Ode"}), "Ran", 'L', packed_date(6, 12, 26));
          break;
        default: break;
      }
      if (::write(done, "x", 1) != 1) _exit(5);
    }
    files.fs().close();
    _exit(0);
  }
  pid_t pid_ = -1;
  int orders_ = -1, done_ = -1;
};

TEST(PgSync, ThreeShopsAnswerWhatIsOutAcrossTheChain) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string north = make_shop("north", [] {
    add_video({"Alien", "SF", 2, 1, 2.5});
    const recpos a = add_customer({"AMY"});
    add_transaction(a, "Alien", 'L', packed_date(1, 12, 26));
    add_transaction(a, "Brazil", 'L', packed_date(1, 12, 26));
    add_transaction(a, "BRAZIL", 'R', packed_date(2, 12, 26));  // a return of any letter case ends the loan
  });
  const std::string south = make_shop("south", [] {
    const recpos b = add_customer({"BOB"});
    add_transaction(b, "Casablanca", 'L', packed_date(4, 12, 26));
    add_transaction(b, "Casablanca", 'R', packed_date(5, 12, 26));
    add_transaction(b, "Casablanca", 'L', packed_date(6, 12, 26));  // out again
    const recpos c = add_customer({"CAT"});
    add_transaction(c, "Dune", 'L', packed_date(7, 11, 26));
    remove_customer("CAT");  // its loan stays in the book
  });
  const std::string east = make_shop("east", [] {
    const recpos a = add_customer({"AMY"});  // the same account name in another shop
    add_transaction(a, "Alien", 'L', packed_date(8, 12, 26));
    add_transaction(a, "Alien", 'N', packed_date(9, 12, 26));  // a note: no return
  });
  for (const auto& [shop, path] : {std::pair{"north", north}, {"south", south}, {"east", east}}) {
    const finished r = admin({"sync", path, database.conninfo(), "--shop", shop});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  db_conn db(database.conninfo());
  EXPECT_EQ(title_out_rows(db),
            "east|AMY|Alien|2026-12-08\n"
            "north|AMY|Alien|2026-12-01\n"
            "south|BOB|Casablanca|2026-12-06\n"
            "south|CAT|Dune|2026-11-07\n");
  EXPECT_EQ(db.query("SELECT shop, removed_customer FROM titles_out WHERE film_title = 'Dune'"), "south|t\n");
  EXPECT_EQ(db.query("SELECT shop, videos, customers, transactions FROM shops ORDER BY shop"),
            "east|0|1|2\nnorth|1|1|3\nsouth|0|2|4\n");
  EXPECT_EQ(db.query("SELECT shop, date, loans, takings, titles_not_found FROM takings_per_day "
                     "WHERE shop = 'north' ORDER BY date"),
            "north|2026-12-01|2|2.50|1\n");

  // North takes Alien back: only north's rows change, and a second sync
  // of an unchanged shop writes nothing.
  const std::string others_before = db.query("SELECT * FROM transactions WHERE shop <> 'north' ORDER BY shop, record");
  chdir(north.c_str());
  {
    open_file_set files;
    add_transaction(0, "alien", 'r', packed_date(3, 12, 26));
    files_to_disk();
  }
  chdir(dir.path().c_str());
  const finished again = admin({"sync", north, database.conninfo(), "--shop", "north"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("1 added, 0 changed, 0 removed"), std::string::npos) << again.out;
  EXPECT_EQ(db.query("SELECT shop FROM titles_out WHERE shop = 'north'"), "");
  EXPECT_EQ(db.query("SELECT * FROM transactions WHERE shop <> 'north' ORDER BY shop, record"), others_before);
  const finished idle = admin({"sync", north, database.conninfo(), "--shop", "north"});
  EXPECT_NE(idle.out.find("up to date"), std::string::npos) << idle.out << idle.err;
}

TEST(PgSync, TitlesFullOfSqlMetacharactersRoundTrip) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  // Stored bytes: code page 437 (0x82 is é), quotes, a semicolon, a
  // backslash, a tab and a newline, as damaged or odd files may hold.
  const std::vector<std::string> titles = {"'; DROP TABLE x;--", "a\\b\\\\c\"d%_", "tab\there\nnl", "Am\x82lie $1 \\N"};
  const std::string path = make_shop("odd", [&] {
    for (const auto& t : titles) add_video({t, "x'y\\z", 1, 1, 1.0});
  });
  const std::string shop = "Bob's \"Videos\"; DELETE FROM shops; --";
  const finished r = admin({"sync", path, database.conninfo(), "--shop", shop});
  ASSERT_EQ(r.status, 0) << r.err;
  db_conn db(database.conninfo());
  EXPECT_EQ(db.query("SELECT title, category FROM videos WHERE shop = $1 ORDER BY title", {shop}),
            "'; DROP TABLE x;--|x'y\\z\n"
            "Amélie $1 \\N|x'y\\z\n"
            "a\\b\\\\c\"d%_|x'y\\z\n"
            "tab\there\nnl|x'y\\z\n");
  EXPECT_EQ(db.query("SELECT count(*) FROM shops WHERE shop = $1", {shop}), "1\n");
  // Synced again unchanged: the rows were read back as they were written.
  const finished again = admin({"sync", path, database.conninfo(), "--shop", shop});
  EXPECT_NE(again.out.find("up to date"), std::string::npos) << again.out << again.err;
}

TEST(PgSync, AFollowBesideACounterShowsEachChange) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string path = make_shop("shop", [] {});
  counter desk(path);
  admin_process follow({"sync", path, database.conninfo(), "--shop", "desk", "--follow", "0.2"});
  db_conn db(database.conninfo());
  const auto shows = [&](const std::string& sql, const std::string& want) {
    std::string got;
    const bool seen = eventually([&] { return (got = db.query(sql)) == want; });
    EXPECT_TRUE(seen) << sql << "\nwant: " << want << "got: " << got << "\nfollow said: " << follow.err();
  };
  shows("SELECT videos FROM shops WHERE shop = 'desk'", "0\n");
  desk.make('v');
  shows("SELECT title, copies, in_stock, rental_charge FROM videos", "Heat|2|2|3.50\n");
  desk.make('c');
  shows("SELECT account_name, full_name, address1, removed FROM customers", "ANN|Ann Lee|1 Main St|f\n");
  desk.make('l');
  shows("SELECT account_name, film_title, loan_date FROM titles_out", "ANN|heat|2026-12-03\n");
  desk.make('r');
  shows("SELECT count(*) FROM titles_out", "0\n");
  shows("SELECT seq, film_title, type FROM transactions ORDER BY seq", "1|heat|L\n2|HEAT|R\n");
  desk.make('x');
  shows("SELECT account_name, removed FROM customers", "ANN|t\n");
  shows("SELECT account_name, removed_customer, seq FROM transactions ORDER BY seq", "ANN|t|1\nANN|t|2\n");
  // What the follow kept through the journal's checkpoints is what a full
  // sync of the files finds.
  const finished whole = admin({"sync", path, database.conninfo(), "--shop", "full"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(shop_rows(db, "desk"), shop_rows(db, "full"));
  EXPECT_NE(follow.out().find("from its changed records"), std::string::npos) << follow.out();
  kill(follow.pid(), SIGTERM);
  const int status = follow.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << follow.err();
}

TEST(PgSync, EachKindOfChangeSyncsFromItsRecordsAsAFullSyncWould) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string path = make_shop("shop", build_spread_shop);
  ASSERT_EQ(admin({"sync", path, database.conninfo(), "--shop", "kept"}).status, 0);
  db_conn db(database.conninfo());
  int fresh = 0;
  for (const auto& [what, change] : kinds_of_change()) {
    SCOPED_TRACE(what);
    make_change(path, change);
    const finished kept = admin({"sync", path, database.conninfo(), "--shop", "kept"});
    ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
    EXPECT_NE(kept.out.find("from its changed records"), std::string::npos) << kept.out;
    // The same files synced into a shop name the database has not seen:
    // every row walked to and written.
    const std::string full = "full" + std::to_string(++fresh);
    const finished whole = admin({"sync", path, database.conninfo(), "--shop", full});
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_EQ(whole.out.find("from its changed records"), std::string::npos) << whole.out;
    EXPECT_EQ(shop_rows(db, "kept"), shop_rows(db, full));
  }
  // The lists' names as the book keeps them after those changes.
  EXPECT_EQ(db.query("SELECT coalesce(account_name, '-'), removed, customer_id < 0 FROM customers "
                     "WHERE shop = 'kept' ORDER BY record, customer_id"),
            "AMY|f|f\nBOB|f|f\nCAT|t|t\n-|t|t\nEVE|f|f\n");
}

TEST(PgSync, AFollowSyncsEachKindOfChangeAsAFullSyncWould) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string path = make_shop("shop", build_spread_shop);
  admin_process follow({"sync", path, database.conninfo(), "--shop", "kept", "--follow", "0.1"});
  db_conn db(database.conninfo());
  int fresh = 0;
  for (const auto& [what, change] : kinds_of_change()) {
    SCOPED_TRACE(what);
    make_change(path, change);
    const std::string full = "full" + std::to_string(++fresh);
    const finished whole = admin({"sync", path, database.conninfo(), "--shop", full});
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    std::string kept;
    EXPECT_TRUE(eventually([&] { return (kept = shop_rows(db, "kept")) == shop_rows(db, full); }))
        << kept << "\n"
        << shop_rows(db, full) << follow.err();
  }
  kill(follow.pid(), SIGTERM);
  const int status = follow.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << follow.err();
  EXPECT_NE(follow.out().find("from its changed records"), std::string::npos) << follow.out();
}

TEST(PgSync, AVersionOneDatabaseIsBroughtUpToDateAndWalkedOnce) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string path = make_shop("shop", build_spread_shop);
  ASSERT_EQ(admin({"sync", path, database.conninfo(), "--shop", "s"}).status, 0);
  db_conn db(database.conninfo());
  // As a build that wrote version 1 left it: no sync_state.
  ASSERT_EQ(db.query("DROP TABLE sync_state") + db.query("UPDATE videoshop_schema SET version = 1"), "");
  make_change(path, [] { add_video({"Zulu", "War", 1, 1, 2.0}); });
  const finished walked = admin({"sync", path, database.conninfo(), "--shop", "s"});
  ASSERT_EQ(walked.status, 0) << walked.err;
  EXPECT_NE(walked.out.find("synced shop 's': 41 videos"), std::string::npos) << walked.out;
  EXPECT_EQ(db.query("SELECT version FROM videoshop_schema"), "3\n");
  make_change(path, [] { remove_video("Zulu"); });
  const finished after = admin({"sync", path, database.conninfo(), "--shop", "s"});
  EXPECT_NE(after.out.find("from its changed records: 40 videos"), std::string::npos) << after.out << after.err;
}

TEST(PgSync, FirstSyncsAtOnceEachMakeOrFindTheSchema) {
  NEED_SERVER();
  temp_dir dir;
  const std::string path = make_shop("shop", build_spread_shop);
  for (int round = 0; round < 5; ++round) {
    test_database database;
    admin_process a({"sync", path, database.conninfo(), "--shop", "a"});
    admin_process b({"sync", path, database.conninfo(), "--shop", "b"});
    const int sa = a.wait(), sb = b.wait();
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << a.err();
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << b.err();
  }
}

// The cluster that the PG* variables name, for pg_ctlcluster: "15 regress".
std::optional<std::string> own_cluster() {
  const char* port = std::getenv("PGPORT");
  if (port == nullptr) return std::nullopt;
  FILE* p = popen("pg_lsclusters --no-header 2>/dev/null", "r");
  if (p == nullptr) return std::nullopt;
  char line[1024];
  std::optional<std::string> found;
  while (fgets(line, sizeof line, p)) {
    char version[64], name[256], cport[64];
    if (std::sscanf(line, "%63s %255s %63s", version, name, cport) == 3 && std::string(cport) == port)
      found = std::string(version) + " " + name;
  }
  pclose(p);
  return found;
}

TEST(PgSync, ADatabaseStoppedAndStartedMidFollowLosesNothing) {
  NEED_SERVER();
  const auto cluster = own_cluster();
  if (!cluster) GTEST_SKIP() << "the server is not a cluster of this machine that pg_ctlcluster can stop";
  temp_dir dir;
  test_database database;
  const std::string path = make_shop("shop", [] {});
  counter desk(path);
  admin_process follow({"sync", path, database.conninfo(), "--shop", "desk", "--follow", "0.2"});
  {
    db_conn db(database.conninfo());
    desk.make('v');
    EXPECT_TRUE(eventually([&] { return db.query("SELECT count(*) FROM videos") == "1\n"; })) << follow.err();
  }
  ASSERT_EQ(std::system(("pg_ctlcluster " + *cluster + " stop -m fast").c_str()), 0);
  desk.make('c');
  desk.make('l');
  EXPECT_TRUE(eventually([&] { return follow.err().find("not reachable") != std::string::npos; })) << follow.err();
  desk.make('w');
  ASSERT_EQ(std::system(("pg_ctlcluster " + *cluster + " start").c_str()), 0);
  db_conn db(database.conninfo());
  EXPECT_TRUE(eventually([&] { return db.query("SELECT transactions FROM shops") == "2\n"; })) << follow.err();
  EXPECT_EQ(db.query("SELECT title FROM videos ORDER BY title"), "Heat\nRan\n");
  EXPECT_EQ(db.query("SELECT account_name, film_title FROM titles_out ORDER BY 1"), "ANN|heat\nBEN|Ran\n");
  EXPECT_NE(follow.err().find("back"), std::string::npos) << follow.err();
  kill(follow.pid(), SIGTERM);
  const int status = follow.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << follow.err();
}

TEST(PgSync, AKilledSyncLeavesTheDatabaseAsBefore) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string path = make_shop("shop", [] {
    add_video({"Alien", "SF", 2, 1, 2.5});
    add_transaction(add_customer({"AMY"}), "Alien", 'L', packed_date(1, 12, 26));
  });
  ASSERT_EQ(admin({"sync", path, database.conninfo(), "--shop", "s"}).status, 0);
  db_conn db(database.conninfo());
  const auto everything = [&] {
    return db.query("SELECT * FROM shops") + db.query("SELECT * FROM videos ORDER BY record") +
           db.query("SELECT * FROM customers ORDER BY customer_id") +
           db.query("SELECT * FROM transactions ORDER BY record");
  };
  const std::string before = everything();
  chdir(path.c_str());
  {
    open_file_set files;
    for (int i = 0; i < 50; ++i) add_video({"New " + std::to_string(i), "New", 1, 1, 1.0});
    add_transaction(0, "New 1", 'L', packed_date(2, 12, 26));
    files_to_disk();
  }
  chdir(dir.path().c_str());
  // Held up at the transactions, after the videos went in: the sync waits
  // for this lock inside its transaction, and is killed there.
  db_conn blocker(database.conninfo());
  blocker.query("BEGIN");
  blocker.query("LOCK TABLE transactions IN SHARE MODE");
  admin_process sync({"sync", path, database.conninfo(), "--shop", "s"});
  EXPECT_TRUE(eventually([&] {
    return db.query(
               "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'videoshop-admin sync' "
               "AND wait_event_type = 'Lock'") == "1\n";
  })) << sync.err();
  kill(sync.pid(), SIGKILL);
  sync.wait();
  blocker.query("COMMIT");
  EXPECT_TRUE(eventually([&] {
    return db.query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'videoshop-admin sync'") == "0\n";
  }));
  EXPECT_EQ(everything(), before);
  const finished r = admin({"sync", path, database.conninfo(), "--shop", "s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db.query("SELECT videos, transactions FROM shops"), "51|2\n");
}

TEST(PgSync, APasswordInTheConnectionStringIsRefusedUnshown) {
  temp_dir dir;
  const std::string path = make_shop("shop", [] {});
  for (const std::string conninfo : {"postgresql://amy:s3cr3tpw@localhost/chain", "host=localhost password=s3cr3tpw",
                                     "host=localhost password='s3cr3tpw"}) {
    const finished r = admin({"sync", path, conninfo});
    EXPECT_EQ(r.status, 2) << conninfo;
    EXPECT_EQ((r.out + r.err).find("s3cr3tpw"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("videoshop-admin sync: "), std::string::npos) << r.err;
  }
}

}  // namespace

// The Quick start puts every shop in ~/shop: a second shop synced under
// the first one's name would replace its rows.  The name is the first
// shop's until its owner says it moved, or drops it.
TEST(PgSync, ANameBelongsToOneShopUntilItMovesOrIsDropped) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string bonn = make_shop("bonn", [] {
    add_video({"Alien", "SF", 2, 1, 2.5});
    add_transaction(add_customer({"AMY"}), "Alien", 'L', packed_date(1, 12, 26));
  });
  mkdir("koeln", 0777);
  const std::string koeln = make_shop("koeln/shop", [] { add_video({"Brazil", "SF", 1, 1, 1.0}); });
  ASSERT_EQ(admin({"sync", bonn, database.conninfo(), "--shop", "shop"}).status, 0);
  db_conn db(database.conninfo());
  const std::string first = shop_rows(db, "shop");

  const finished taken = admin({"sync", koeln, database.conninfo()});
  EXPECT_EQ(taken.status, 1) << taken.out << taken.err;
  EXPECT_EQ(taken.out, "");
  EXPECT_EQ(taken.err, "videoshop-admin sync: the name 'shop' is the shop in " + bonn + ", not this one in " + koeln +
                           ": give this shop a name of its own with --shop NAME, or, if the shop moved here, say so "
                           "with --moved; nothing changed in the database\n");
  EXPECT_EQ(shop_rows(db, "shop"), first);
  EXPECT_EQ(db.query("SELECT directory FROM shops"), bonn + "\n");

  // Under a name of its own it syncs beside the first.
  const finished own = admin({"sync", koeln, database.conninfo(), "--shop", "koeln"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(shop_rows(db, "shop"), first);

  // The owner moves bonn's shop: the name goes with it.
  ASSERT_EQ(std::system(("mv '" + bonn + "' '" + dir.path() + "/bonn2'").c_str()), 0);
  const std::string moved = dir.path() + "/bonn2";
  EXPECT_EQ(admin({"sync", moved, database.conninfo(), "--shop", "shop"}).status, 1);
  const finished said = admin({"sync", moved, database.conninfo(), "--shop", "shop", "--moved"});
  EXPECT_EQ(said.status, 0) << said.err;
  EXPECT_EQ(db.query("SELECT directory FROM shops WHERE shop = 'shop'"), moved + "\n");
  EXPECT_EQ(admin({"sync", moved, database.conninfo(), "--shop", "shop"}).status, 0);

  // A drop takes one shop's rows out, and frees its name.
  const finished dropped = admin({"sync", database.conninfo(), "--drop", "shop"});
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(dropped.out, "dropped shop 'shop' from the database: 1 videos, 1 customers, 1 transactions\n");
  EXPECT_EQ(db.query("SELECT shop FROM shops"), "koeln\n");
  for (const char* table : {"videos", "customers", "transactions", "sync_state"})
    EXPECT_EQ(db.query(std::string("SELECT count(*) FROM ") + table + " WHERE shop = 'shop'"), "0\n") << table;
  EXPECT_EQ(db.query("SELECT title FROM videos"), "Brazil\n");
  const finished none = admin({"sync", database.conninfo(), "--drop", "shop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "videoshop-admin sync: no shop 'shop' in the database (it holds koeln)\n");
  EXPECT_EQ(admin({"sync", koeln, database.conninfo()}).status, 0);
}

// A video.dat cut to 0 bytes reads as every video gone: the database keeps
// the shop's last good rows, and a follow says so once and syncs the shop
// again once it checks clean.
TEST(PgSync, ADamagedShopIsNeverSyncedOverItsGoodRows) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string path = make_shop("shop", [] {
    add_video({"Alien", "SF", 2, 1, 2.5});
    add_video({"Brazil", "SF", 1, 1, 1.0});
    add_transaction(add_customer({"AMY"}), "Alien", 'L', packed_date(1, 12, 26));
  });
  ASSERT_EQ(admin({"sync", path, database.conninfo(), "--shop", "s"}).status, 0);
  db_conn db(database.conninfo());
  const std::string good = shop_rows(db, "s");
  const std::string video = path + "/video.dat";
  const std::vector<unsigned char> kept = read_file(video);
  ASSERT_EQ(truncate(video.c_str(), 0), 0);
  const finished once = admin({"sync", path, database.conninfo(), "--shop", "s"});
  EXPECT_EQ(once.status, 1) << once.out;
  EXPECT_EQ(once.out, "");
  EXPECT_NE(once.err.find("videoshop-admin sync: the shop in " + path + " has "), std::string::npos) << once.err;
  EXPECT_NE(once.err.find("): not synced, the database keeps the shop's last good rows; videoshop-admin check lists "
                          "the faults\n"),
            std::string::npos)
      << once.err;
  EXPECT_EQ(shop_rows(db, "s"), good);

  admin_process follow({"sync", path, database.conninfo(), "--shop", "s", "--follow", "0.2"});
  EXPECT_TRUE(eventually([&] { return follow.err().find("synced again once it checks clean\n") != std::string::npos; }))
      << follow.err();
  // The files touched, still damaged: looked at again, not said again.
  ASSERT_EQ(std::system(("touch '" + path + "/misc.dat'").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string said = follow.err();
  EXPECT_EQ(said.find("not synced"), said.rfind("not synced")) << said;
  EXPECT_EQ(shop_rows(db, "s"), good);
  write_file(video, kept);
  EXPECT_TRUE(eventually([&] { return follow.err().find("checks clean again\n") != std::string::npos; }))
      << follow.err();
  EXPECT_EQ(db.query("SELECT title FROM videos ORDER BY title"), "Alien\nBrazil\n");
  kill(follow.pid(), SIGTERM);
  const int status = follow.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << follow.err();
}

// A server that turns the connection away is not "not reachable": a
// follow ends as a one-off sync does, status 2, instead of trying forever.
TEST(PgSync, AConnectionTurnedAwayEndsAFollow) {
  NEED_SERVER();
  temp_dir dir;
  test_database database;
  const std::string path = make_shop("shop", [] {});
  for (const std::string& conninfo : {database.conninfo() + "_none", std::string("user=videoshop_no_such_role")}) {
    const finished r = admin({"sync", path, conninfo, "--follow", "0.2"});
    EXPECT_EQ(r.status, 2) << conninfo << r.err;
    EXPECT_EQ(r.err.rfind("videoshop-admin sync: cannot connect to the database: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("not reachable"), std::string::npos) << r.err;
  }
}
