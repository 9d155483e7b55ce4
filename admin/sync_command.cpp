/*
 * Runs the sync subcommand. It reads the words into a sync_job and checks the directory, then
 * (with PostgreSQL built in) the connection string, before any database is asked; then it drops a
 * shop's rows, syncs once, or follows. A one-off sync connects, runs shop_sync over one look at
 * the files and maps the kind of trouble to an exit status. --follow keeps one follower, which
 * looks at the files on a timer and syncs only when their fingerprint is new; it reconnects after
 * the database goes away and says each trouble once until it changes. Signals end the loop between
 * looks or during a wait.
 */
#include "admin/sync_command.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "admin/cli.h"
#include "admin/sync/shop_identity.h"
#include "admin/view/shop_dir.h"
#ifdef VIDEOSHOP_WITH_PG
#include "admin/sync/files_look.h"
#include "admin/sync/pg_sync.h"
#endif

namespace {

const char* const help_text =
    "usage: videoshop-admin sync [DIR] CONNINFO [--shop NAME] [--moved] [--follow [SECONDS]]\n"
    "       videoshop-admin sync CONNINFO --drop NAME\n"
    "\n"
    "Makes the rows of the shop in DIR (default: the current directory) in a\n"
    "PostgreSQL database equal to its files, in one transaction: a query there\n"
    "sees the shop as the last sync found it, never half of a sync.  Many shops\n"
    "sync into one database, each under its own name.  The first sync makes the\n"
    "tables (shops, videos, customers, transactions) and the views titles_out,\n"
    "overdue and takings_per_day; see videoshop-admin(1).\n"
    "\n"
    "CONNINFO is a libpq connection string (\"host=HOST dbname=DB user=USER\")\n"
    "or URI (postgresql://USER@HOST/DB); an empty one (\"\") takes everything\n"
    "from the PG* variables.  A password in it is refused, since a command\n"
    "line is seen by every user of the machine: give it in ~/.pgpass, a\n"
    "service file (service=NAME) or PGPASSWORD.  TLS is as libpq makes it\n"
    "(sslmode=verify-full and the like in CONNINFO).\n"
    "\n"
    "  --shop NAME        the shop's name in the database (default: the name of\n"
    "                     DIR); its rows are only ever those of this shop\n"
    "  --moved            the shop moved to DIR (another directory or machine):\n"
    "                     its name goes with it\n"
    "  --follow [SECONDS] keep going: look at the files every SECONDS (default\n"
    "                     5) and sync when they changed; when the database is\n"
    "                     away, say so, try again every SECONDS, and catch up\n"
    "                     when it is back.  Ends on Ctrl-C or SIGTERM.\n"
    "  --drop NAME        take the shop NAME out of the database: all its rows,\n"
    "                     in one transaction; the name is then free\n"
    "\n"
    "A name is one shop's: the first sync records the shop's directory and\n"
    "machine, and a sync of another shop under that name is refused (status\n"
    "1) until it is given a name of its own (--shop) or said to have moved\n"
    "(--moved).  A shop whose check finds faults is not synced (status 1):\n"
    "the database keeps its last good rows; --follow says so once and syncs\n"
    "again when the shop checks clean.  A server that turns the connection\n"
    "away (a wrong password, no such role or database) ends --follow too.\n"
    "\n"
    "A sync sends only the rows that changed since the last one, and builds\n"
    "again only the rows of the records on pages of the files that changed\n"
    "since then (the database keeps a checksum of each page).  While\n"
    "videoshop runs in DIR, sync reads beside it: what it sends is the shop as\n"
    "some finished change left it.\n"
    "\n"
    "Exit status: 0 done, 1 refused (the name is another shop's, the shop has\n"
    "faults, no shop of that name to drop) or some records could not be\n"
    "reached, 2 usage, I/O or database error.\n";

// Whether s is a number of seconds above 0 (0.5 allowed).
bool parse_seconds(const std::string& s, double& out) {
  // Empty text is refused before strtod is asked.
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // Refuses overflow (errno), trailing text such as "5s", NaN, zero and negative values through
  // !(v > 0), and more than 86400 seconds: "0.5" passes, "nan" fails.
  if (errno != 0 || end != s.c_str() + s.size() || !(v > 0) || v > 86400) return false;
  out = v;
  return true;
}

// What one sync command was told.
struct sync_job {
  std::string dir, conninfo, shop, drop;
  bool moved = false, follow = false;
  // Seconds between looks under --follow; 5 unless a number is given.
  double seconds = 5;
};

// The words, or a usage error.
std::string read_job(const std::vector<std::string>& args, sync_job& job, bool& help) {
  // --follow takes its SECONDS only when a number follows it.
  std::vector<std::string> words;
  // For example --follow 10 "" becomes --follow=10 and "", but --follow "" stays a flag followed
  // by CONNINFO, because parse_seconds refuses the empty text.
  for (std::size_t i = 0; i < args.size(); ++i) {
    double s = 0;
    if (args[i] == "--follow" && i + 1 < args.size() && parse_seconds(args[i + 1], s))
      words.push_back("--follow=" + args[++i]);
    else
      words.push_back(args[i]);
  }
  // --follow is passed both as a flag and as a valued option, so it is read with or without its
  // seconds.
  const cli_args a = parse_args(words, {"--follow", "--moved"}, {"--shop", "--follow", "--drop"});
  help = a.help;
  if (!a.error.empty()) return a.error;
  if (a.positional.empty()) return "say which database: CONNINFO (\"\" for the PG* variables)";
  if (a.positional.size() > 2) return "too many arguments";
  // With two positionals the first is DIR and the last CONNINFO; with one it is CONNINFO, and DIR
  // is the current directory.
  job.dir = a.positional.size() == 2 ? a.positional[0] : ".";
  job.conninfo = a.positional.back();
  job.follow = a.flags.count("--follow") != 0 || a.values.count("--follow") != 0;
  job.moved = a.flags.count("--moved") != 0;
  if (a.values.count("--follow") && !parse_seconds(a.values.at("--follow"), job.seconds))
    return "--follow takes a number of seconds above 0";
  // --drop returns before any shop name is worked out, and refuses every word that only a sync
  // uses.
  if (a.values.count("--drop")) {
    job.drop = a.values.at("--drop");
    if (job.drop.empty()) return "--drop needs a name";
    if (a.positional.size() != 1 || job.follow || job.moved || a.values.count("--shop"))
      return "--drop NAME takes CONNINFO alone: no DIR, --shop, --moved or --follow";
    return "";
  }
  // Without --shop the name comes from DIR; an empty result is refused like an empty --shop.
  job.shop = a.values.count("--shop") ? a.values.at("--shop") : name_of_dir(job.dir);
  if (job.shop.empty()) return "--shop needs a name";
  return "";
}

#ifdef VIDEOSHOP_WITH_PG
// Set only by the signal handler and read by the follow loop; a volatile sig_atomic_t store is
// what a handler may do.
volatile std::sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }

std::string seconds_text(double seconds) {
  std::ostringstream s;
  s << seconds << " s";
  return s.str();
}

// Damaged files and a name held by another shop are refusals (status 1); database and file trouble
// give status 2.
int status_of(sync_trouble t) { return t == sync_trouble::damaged || t == sync_trouble::name_taken ? 1 : 2; }

int sync_once(const command_voice& cmd, const sync_job& job) {
  std::string error;
  bool turned_away = false;
  // turned_away is not looked at here: a one-off sync fails the same way whatever the reason.
  auto db = pg_link::connect(job.conninfo, error, turned_away);
  if (!db) return cmd.fail("cannot connect to the database: " + error);
  shop_sync sync(job.shop, job.dir, job.moved);
  sync_report report;
  sync_trouble trouble{};
  if (!sync.run(*db, look_at_files(job.dir), report, error, trouble)) {
    cmd.say() << (trouble == sync_trouble::database ? "the database refused the sync (nothing changed there): " : "")
              << error << "\n";
    return status_of(trouble);
  }
  cmd.out << sync_summary(job.shop, report) << "\n";
  for (const auto& p : report.problems) cmd.say() << p << "\n";
  // Records that could not be reached give status 1 even though the sync went through.
  return report.problems.empty() ? 0 : 1;
}

int drop(const command_voice& cmd, const sync_job& job) {
  std::string error;
  bool turned_away = false;
  auto db = pg_link::connect(job.conninfo, error, turned_away);
  if (!db) return cmd.fail("cannot connect to the database: " + error);
  drop_report r;
  if (!drop_shop(*db, job.drop, r, error))
    return cmd.fail("the database refused the drop (nothing changed there): " + error);
  // When the name is not found, the names the database does hold are listed, or it is said to hold
  // none.
  if (!r.found) {
    std::string names;
    for (const auto& n : r.others) names += (names.empty() ? "" : ", ") + n;
    cmd.say() << "no shop '" << job.drop << "' in the database"
              << (names.empty() ? std::string(" (it holds none)") : " (it holds " + names + ")") << "\n";
    return 1;
  }
  cmd.out << "dropped shop '" << job.drop << "' from the database: " << r.rows[SYNC_VIDEOS] << " videos, "
          << r.rows[SYNC_CUSTOMERS] << " customers, " << r.rows[SYNC_TRANSACTIONS] << " transactions\n";
  return 0;
}

// One --follow: what it keeps between its looks at the files.
class follower {
 public:
  follower(const command_voice& cmd, const sync_job& job)
      : cmd_(cmd), job_(job), sync_(job.shop, job.dir, job.moved), every_(seconds_text(job.seconds)) {}
  // One look at the files, synced when they changed; false: the follow ends.
  bool look();
  // While the database is away the status is 2, whatever the last sync gave.
  int status() const { return away_ ? 2 : status_; }

 private:
  bool connected();
  void away(const std::string& error);
  void trouble(const std::string& line);  // said once until it changes
  const command_voice& cmd_;
  const sync_job& job_;
  shop_sync sync_;
  std::optional<pg_link> db_;
  std::string synced_;        // the fingerprint the database holds
  std::string damaged_;       // the fingerprint of the files found damaged
  std::string last_trouble_;  // said once until it changes
  std::string every_;         // "5 s"
  bool away_ = false, ended_ = false;
  int status_ = 0;
};

void follower::trouble(const std::string& line) {
  if (line != last_trouble_) cmd_.say() << line << "\n";
  last_trouble_ = line;
}

bool follower::connected() {
  // A link that is still alive is reused; a dead one is dropped before connecting again.
  if (db_ && db_->alive()) return true;
  db_.reset();
  std::string error;
  bool turned_away = false;
  if (auto c = pg_link::connect(job_.conninfo, error, turned_away)) {
    db_.emplace(std::move(*c));
    return true;
  }
  if (turned_away) {  // as a one-off sync ends: trying again changes nothing
    cmd_.say() << "cannot connect to the database: " << error << "\n";
    // away_ is cleared so that status() returns status_, which is 2; ended_ makes look() end the
    // loop.
    away_ = false;
    status_ = 2;
    ended_ = true;
    return false;
  }
  away(error);
  return false;
}

void follower::away(const std::string& error) {
  trouble("the database is not reachable (" + error + "); trying again every " + every_ + ", nothing is lost");
  away_ = true;
}

bool follower::look() {
  const files_look look = look_at_files(job_.dir);
  // Files unchanged since the last good sync, or still as they were when found damaged, need
  // neither a connection nor a sync.
  if (look.fingerprint == synced_ || look.fingerprint == damaged_) return true;
  // With no database the follow goes on, unless connected() ended it.
  if (!connected()) return !ended_;
  std::string error;
  sync_report report;
  sync_trouble t{};
  if (sync_.run(*db_, look, report, error, t)) {
    // Only a run that succeeds records the fingerprint, so the next look tries again after any
    // failed one.
    synced_ = look.fingerprint;
    if (away_) cmd_.say() << "the database is back; caught up\n";
    if (!damaged_.empty()) cmd_.say() << "the shop in " << job_.dir << " checks clean again\n";
    away_ = false;
    damaged_.clear();
    // Clearing last_trouble_ lets a trouble be said again if it comes back after a success.
    last_trouble_.clear();
    // std::endl flushes, so a summary shows as soon as its sync ends; a sync that changed nothing
    // prints none.
    if (!report.unchanged) cmd_.out << sync_summary(job_.shop, report) << std::endl;
    for (const auto& p : report.problems) cmd_.say() << p << "\n";
    status_ = report.problems.empty() ? 0 : 1;
    return true;
  }
  switch (t) {
    case sync_trouble::database:
      away(error);
      // A link that died during the run is dropped, so the next look connects again.
      if (!db_->alive()) db_.reset();
      return true;
    case sync_trouble::damaged:  // said once, until it syncs again
      // Said only on the first damaged look since the last success; later damaged fingerprints
      // only replace damaged_.
      if (damaged_.empty()) cmd_.say() << error << "; synced again once it checks clean\n";
      damaged_ = look.fingerprint;
      status_ = 1;
      return true;
    case sync_trouble::name_taken:  // no change of the files changes that
      cmd_.say() << error << "\n";
      status_ = 1;
      return false;
    // Trouble with the files is said once through trouble(), and the follow goes on.
    case sync_trouble::files: break;
  }
  trouble(error + "; trying again every " + every_);
  return true;
}

int sync_follow(const command_voice& cmd, const sync_job& job) {
  // SIGINT, SIGTERM and SIGHUP all set stop_asked; the loop checks it before each look and during
  // each wait.
  struct sigaction sa {};
  sa.sa_handler = ask_stop;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  follower f(cmd, job);
  const auto pause = std::chrono::duration<double>(job.seconds);
  while (!stop_asked && f.look()) {
    cmd.err.flush();
    // Slept in short steps, so that Ctrl-C ends a long wait at once.
    const auto wake = std::chrono::steady_clock::now() + pause;
    while (!stop_asked && std::chrono::steady_clock::now() < wake)
      std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(pause, std::chrono::milliseconds(50)));
  }
  cmd.err.flush();
  return f.status();
}
#endif

}  // namespace

int sync_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"sync", help_text, out, err};
  sync_job job;
  bool help = false;
  const std::string error = read_job(args, job, help);
  if (help) return cmd.show_help();
  if (!error.empty()) return cmd.usage(error);
  // A directory that is no shop is the user's to know before any database
  // is asked (and before a sync under its name could empty a shop's rows).
  if (job.drop.empty())
    if (auto none = no_shop_in(job.dir)) return cmd.fail(*none);
#ifdef VIDEOSHOP_WITH_PG
  // One libpq cannot read is a usage error (status 2 like any usage), and one holding a password
  // is refused before any connection is made.
  switch (check_conninfo(job.conninfo)) {
    case conninfo_check::ok: break;
    case conninfo_check::unreadable:
      return cmd.usage("CONNINFO is not a connection string libpq can read (key=value words or a postgresql:// URI)");
    case conninfo_check::has_password:
      return cmd.fail(
          "the connection string holds a password, which every user can see in the process list: "
          "give it in ~/.pgpass, a service file or PGPASSWORD instead");
  }
  if (!job.drop.empty()) return drop(cmd, job);
  return job.follow ? sync_follow(cmd, job) : sync_once(cmd, job);
#else
  return cmd.fail(
      "this videoshop-admin was built without PostgreSQL (libpq): sync is not built in; install "
      "libpq-dev (bash tools/deps.sh pg) and build it again");
#endif
}
