#include "admin/sync_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "admin/cli.h"
#include "admin/view/shop_dir.h"
#include "storage/disk/bytes.h"
#include "storage/log/log_reader.h"
#include "storage/disk/layout.h"
#include "storage/log/log_format.h"
#include "storage/removed_log.h"
#ifdef VIDEOSHOP_WITH_PG
#include "admin/sync/pg_sync.h"
#endif

namespace {

const char* const help_text =
    "usage: videoshop-admin sync [DIR] CONNINFO [--shop NAME] [--follow [SECONDS]]\n"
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
    "  --follow [SECONDS] keep going: look at the files every SECONDS (default\n"
    "                     5) and sync when they changed; when the database is\n"
    "                     away, say so, try again every SECONDS, and catch up\n"
    "                     when it is back.  Ends on Ctrl-C or SIGTERM.\n"
    "\n"
    "A sync sends only the rows that changed since the last one, and builds\n"
    "again only the rows of the records on pages of the files that changed\n"
    "since then (the database keeps a checksum of each page).  While\n"
    "videoshop runs in DIR, sync reads beside it: what it sends is the shop as\n"
    "some finished change left it.\n"
    "\n"
    "Exit status: 0 done, 1 some records could not be reached (damaged files:\n"
    "see videoshop-admin check), 2 usage, I/O or database error.\n";

std::string name_of_dir(const std::string& dir) {
  char real[PATH_MAX];
  std::string path = ::realpath(dir.c_str(), real) ? std::string(real) : dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether s is a number of seconds above 0 (0.5 allowed).
bool parse_seconds(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size() || !(v > 0) || v > 86400) return false;
  out = v;
  return true;
}

#ifdef VIDEOSHOP_WITH_PG
volatile std::sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }

// What the six files, removed.dat and the journal look like, without
// opening the shop (no lock taken, so the program can start meanwhile):
// each file's inode, size and times, and the journal's salt.  Taken before the files are
// read, so a change after it moves it; a change the program makes appends
// to the journal (its size moves even within one tick of the clock) and a
// checkpoint gives the journal a new salt.
files_look look_at_files(const std::string& dir) {
  files_look look;
  std::string& f = look.fingerprint;
  // removed.dat names removed customers' rows.
  std::vector<const char*> names(FILE_NAMES.begin(), FILE_NAMES.end());
  names.push_back(REMOVED_LOG_NAME);
  names.push_back(JOURNAL_NAME);
  for (const char* name : names) {
    struct stat st {};
    f += name;
    if (::stat(shop_path(dir, name).c_str(), &st) != 0) {
      f += "=none;";
      continue;
    }
    f += '=' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) + ':' +
         std::to_string(static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec) + ';';
  }
  // No journal: nothing opened, no salt.
  if (const int fd = ::open(shop_path(dir, JOURNAL_NAME).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    u8 head[log_format::H_SALT + 4];
    if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        std::equal(log_format::HEADER_MAGIC.begin(), log_format::HEADER_MAGIC.end(), head)) {
      look.journal_salt = get_u32(head + log_format::H_SALT);
      f += "salt=" + std::to_string(*look.journal_salt) + ';';
    }
    ::close(fd);
  }
  return look;
}

std::string summary(const std::string& shop, const sync_report& r) {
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

int sync_once(const command_voice& cmd, const std::string& conninfo, const std::string& dir, const std::string& shop) {
  std::string error;
  auto db = pg_link::connect(conninfo, error);
  if (!db) return cmd.fail("cannot connect to the database: " + error);
  shop_sync sync(shop, dir);
  sync_report report;
  bool database_failed = false;
  if (!sync.run(*db, look_at_files(dir), report, error, database_failed))
    return cmd.fail((database_failed ? "the database refused the sync (nothing changed there): " : "") + error);
  cmd.out << summary(shop, report) << "\n";
  for (const auto& p : report.problems) cmd.say() << p << "\n";
  return report.problems.empty() ? 0 : 1;
}

int sync_follow(const command_voice& cmd, const std::string& conninfo, const std::string& dir, const std::string& shop,
                double seconds) {
  struct sigaction sa {};
  sa.sa_handler = ask_stop;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  std::optional<pg_link> db;
  shop_sync sync(shop, dir);
  std::string synced;        // the fingerprint the database holds
  std::string last_trouble;  // said once until it changes
  bool away = false;
  int status = 0;
  const auto pause = std::chrono::duration<double>(seconds);
  while (!stop_asked) {
    const files_look look = look_at_files(dir);
    if (look.fingerprint != synced) {
      std::string error;
      bool database_failed = true;
      bool done = false;
      sync_report report;
      if (!db || !db->alive()) {
        db.reset();
        if (auto c = pg_link::connect(conninfo, error)) db.emplace(std::move(*c));
      }
      if (db) done = sync.run(*db, look, report, error, database_failed);
      if (done) {
        synced = look.fingerprint;
        if (away) cmd.say() << "the database is back; caught up\n";
        away = false;
        last_trouble.clear();
        if (!report.unchanged) cmd.out << summary(shop, report) << std::endl;
        for (const auto& p : report.problems) cmd.say() << p << "\n";
        status = report.problems.empty() ? 0 : 1;
      } else if (database_failed) {
        if (!away || error != last_trouble)
          cmd.say() << "the database is not reachable (" << error << "); trying again every " << seconds
                    << " s, nothing is lost\n";
        away = true;
        last_trouble = error;
        if (db && !db->alive()) db.reset();
      } else if (error != last_trouble) {
        cmd.say() << error << "; trying again every " << seconds << " s\n";
        last_trouble = error;
      }
      cmd.err.flush();
    }
    // Slept in short steps, so that Ctrl-C ends a long wait at once.
    const auto wake = std::chrono::steady_clock::now() + pause;
    while (!stop_asked && std::chrono::steady_clock::now() < wake)
      std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(pause, std::chrono::milliseconds(50)));
  }
  return away ? 2 : status;
}
#endif

}  // namespace

int sync_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"sync", help_text, out, err};
  // --follow takes its SECONDS only when a number follows it.
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    double s = 0;
    if (args[i] == "--follow" && i + 1 < args.size() && parse_seconds(args[i + 1], s)) {
      words.push_back("--follow=" + args[++i]);
    } else {
      words.push_back(args[i]);
    }
  }
  const cli_args a = parse_args(words, {"--follow"}, {"--shop", "--follow"});
  if (a.help) return cmd.show_help();
  if (!a.error.empty()) return cmd.usage(a.error);
  if (a.positional.empty()) return cmd.usage("say which database: CONNINFO (\"\" for the PG* variables)");
  if (a.positional.size() > 2) return cmd.usage("too many arguments");
  const std::string dir = a.positional.size() == 2 ? a.positional[0] : ".";
  const std::string conninfo = a.positional.back();
  const bool follow = a.flags.count("--follow") != 0 || a.values.count("--follow") != 0;
  double seconds = 5;
  if (a.values.count("--follow") && !parse_seconds(a.values.at("--follow"), seconds))
    return cmd.usage("--follow takes a number of seconds above 0");
  const std::string shop = a.values.count("--shop") ? a.values.at("--shop") : name_of_dir(dir);
  if (shop.empty()) return cmd.usage("--shop needs a name");
#ifdef VIDEOSHOP_WITH_PG
  switch (check_conninfo(conninfo)) {
    case conninfo_check::ok: break;
    case conninfo_check::unreadable:
      return cmd.usage("CONNINFO is not a connection string libpq can read (key=value words or a postgresql:// URI)");
    case conninfo_check::has_password:
      return cmd.fail(
          "the connection string holds a password, which every user can see in the process list: "
          "give it in ~/.pgpass, a service file or PGPASSWORD instead");
  }
  // The shop is looked at once before any database is asked: a directory
  // that is no shop is the user's to know at once.
  {
    std::string error;
    if (!shop_dir::open(dir, shop_access::read, error)) return cmd.fail(error);
  }
  return follow ? sync_follow(cmd, conninfo, dir, shop, seconds) : sync_once(cmd, conninfo, dir, shop);
#else
  (void)follow;
  return cmd.fail(
      "this videoshop-admin was built without PostgreSQL (libpq): sync is not built in; install "
      "libpq-dev (bash tools/deps.sh pg) and build it again");
#endif
}
