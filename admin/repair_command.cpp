// Repair holds the exclusive lock on misc.dat from before it reads the
// files until the new ones are in place, so the program cannot start in
// between.  The steps:
//  0. the journal, read as the program reads it: finished changes that
//     fit the files are made (written and synced) and the journal emptied,
//     as the program's start would; so are those of a log the program
//     refuses only because some page it writes holds bytes it did not
//     expect (or an earlier build wrote it) while the files' sizes fit it,
//     once the files and the journal are kept in a backup; any other log
//     the program refuses (damaged, not fitting the sizes, too large) is
//     set aside into the backup in step 2 and emptied, and the number of
//     finished changes it holds is said.  No journal holding a change is
//     left behind, and none is dropped unread;
//  1. check; a clean shop beside no journal to set aside is left untouched;
//  2. copy the six files as read into DIR/videoshop-backup-YYYYMMDD-HHMMSS
//     and make the copies durable (fsync of each file and the directory);
//  3. put the repaired files in place all or nothing (storage/shop_replace.h):
//     written beside the old ones, an intent made durable, then renamed;
//     a repair stopped after its intent is finished by the next open of
//     DIR (the program's start or any videoshop-admin command), one
//     stopped before it leaves the old files, and its .NAME.repair files
//     are removed by the next repair, under the lock, first.  A backup
//     that cannot be finished (a full disk) stops the repair before
//     anything in DIR changes, and the message says which files it holds.
#include "admin/repair_command.h"

#include "admin/out/output_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/view/check_summary.h"
#include "admin/cli.h"
#include "admin/view/cp437_utf8.h"
#include "admin/repair/repair_plan.h"
#include "admin/view/shop_dir.h"
#include "storage/messages.h"
#include "storage/disk/io.h"
#include "storage/log/log_overlay.h"
#include "storage/disk/regular_file.h"

namespace {

constexpr std::size_t SHOWN_LINES = 100;

const char* const help_text =
    "usage: videoshop-admin repair [DIR]\n"
    "\n"
    "Mends the six files of the shop in DIR (default: the current directory)\n"
    "so that they pass videoshop-admin check and every live record can be\n"
    "found in the program.  Refused while videoshop runs in DIR.  Finished\n"
    "changes in videoshop.journal that belong to the files are made first,\n"
    "as videoshop's start would make them; so are those of a journal\n"
    "videoshop refuses whose pages do not all hold what it expects but whose\n"
    "sizes fit the files (the files and the journal are kept in a backup\n"
    "first).  Any other journal videoshop refuses (damaged, or not fitting\n"
    "the files' sizes) is moved into the backup, and the number of finished\n"
    "changes it holds is said.  A\n"
    "missing misc.dat or index is made empty first and rebuilt from the data\n"
    "files.  A shop that then checks clean is left untouched.  Otherwise the six files are first\n"
    "copied into a new directory DIR/videoshop-backup-YYYYMMDD-HHMMSS (named\n"
    "in the output), then:\n"
    "\n"
    "  - a data file whose chain is whole keeps the records of its chain; one\n"
    "    whose chain is broken is scanned, and every record not on its free\n"
    "    list counts as live and is linked onto the chain again;\n"
    "  - a record that the chain does not reach (misc.dat blank or naming\n"
    "    too little) is put back on it when an index key or a customer names\n"
    "    it, or its neighbours link back to it; a record an index key names\n"
    "    is never freed, and what cannot be placed is reported;\n"
    "  - the free lists are rebuilt from the records that are not live;\n"
    "  - both indexes are rebuilt from the live records: keys whose records\n"
    "    are gone are dropped; of two live records with the same key (in any\n"
    "    case) the first on the chain is indexed and the later one reported\n"
    "    and kept out of the index, not deleted;\n"
    "  - each customer's list of transactions is relinked from the links\n"
    "    that still hold, from its first and from its last transaction;\n"
    "  - a video's rental charge that is no number (NaN or an infinity) is\n"
    "    set to 0.00.\n"
    "\n"
    "Prints the faults found, what was changed, and the check of the result.\n"
    "The new files replace the old ones all at once: a repair stopped\n"
    "part-way (killed, the power lost) leaves the old files, or the new ones\n"
    "once the next start of videoshop or of any videoshop-admin command in DIR\n"
    "has finished putting them in place.  The DIR/.NAME.repair files left by\n"
    "a repair stopped before that are removed by the next repair.\n"
    "\n"
    "Exit status: 0 repaired (or nothing to repair), 1 the result still has\n"
    "faults, 2 usage or I/O error.\n";

// A new directory DIR/videoshop-backup-YYYYMMDD-HHMMSS[-N].
std::string make_backup_dir(const std::string& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = shop_path(dir, "videoshop-backup-") + stamp;
  for (int n = 1; n < 100; ++n) {
    const std::string p = n == 1 ? base : base + "-" + std::to_string(n);
    if (::mkdir(p.c_str(), 0777) == 0) return p;
    if (errno != EEXIST) return "";
  }
  return "";
}

// A repair stopped part-way (killed, the machine down) leaves its new
// files beside the old ones; the next repair, under the same lock, takes
// them away before it looks at anything.  Returns how many there were.
int remove_temporary_files(const std::string& dir) {
  int removed = 0;
  for (std::size_t i = 0; i <= FILE_COUNT; ++i)  // the six and removed.dat's
    if (::unlink(repair_temporary_path(dir, i).c_str()) == 0) ++removed;
  return removed;
}

// What a backup that could not be finished holds: the files written whole.
std::string partial_backup_text(const std::string& backup, std::size_t whole) {
  if (whole == 0) return backup + " holds none of the six files; remove it";
  std::string names;
  for (std::size_t i = 0; i < whole; ++i) names += (i > 0 ? ", " : "") + std::string(FILE_NAMES[i]);
  return backup + " holds only " + names + " (copies of the files as they are), not a whole backup; remove it";
}

void print_lines(std::ostream& out, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size() && i < SHOWN_LINES; ++i) out << "  " << lines[i] << "\n";
  if (lines.size() > SHOWN_LINES) out << "  ... and " << (lines.size() - SHOWN_LINES) << " more\n";
}

void print_lines(std::ostream& out, const std::vector<fault>& faults) {
  std::vector<std::string> lines;
  for (const fault& f : faults) lines.push_back(describe(f, key_for_message));
  print_lines(out, lines);
}

// Cut to 0 bytes and synced, so that no power loss brings its changes back.
bool empty_journal(const std::string& path) {
  const int fd = open_regular(AT_FDCWD, path.c_str(), O_WRONLY).fd;
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int repair_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"repair", help_text, out, err};
  const cli_args a = parse_args(args, {}, {});
  int answered = 0;
  const std::optional<std::string> given = cmd.only_dir(a, answered);
  if (!given) return answered;
  const std::string& dir = *given;
  // Files missing are made again; a directory with none is no shop to mend.
  if (auto none = no_shop_in(dir)) return cmd.fail(*none);
  std::string error;
  const auto shop = shop_dir::open(dir, shop_access::write, error);
  if (!shop) return cmd.fail(error);
  // repair makes the files that are missing, empty (as the program would),
  // and rebuilds what they held from the others: misc.dat's heads from
  // the data files, an index from its records.
  for (int f = 0; f < FILE_COUNT; ++f)
    if (shop->made(f))
      out << shop_path(dir, FILE_NAMES[static_cast<std::size_t>(f)])
          << " was missing: made empty, and rebuilt below from the other files\n";
  if (const int removed = remove_temporary_files(dir); removed > 0)
    out << "removed " << removed << " temporary file" << (removed == 1 ? "" : "s")
        << " left by a repair that was stopped part-way\n";
  const std::string jpath = shop_path(dir, JOURNAL_NAME);
  const decoded_log& log = shop->journal_log();
  // A log start-up refuses because some page it writes holds bytes it did
  // not expect (a damaged byte, a file edited since), or that an earlier
  // build wrote, still fits the files' sizes: its changes are made, after
  // the files and the journal as they stand are kept.
  const bool fits_sizes = (shop->journal() == log_state::foreign || shop->journal() == log_state::old_format) &&
                          log.fit == log_fit::sizes && !log.entries.empty();
  if (fits_sizes) {
    const std::string kept = make_backup_dir(dir);
    std::vector<u8> bytes;
    bool ok = !kept.empty();
    for (std::size_t i = 0; ok && i < FILE_COUNT; ++i)
      ok = read_whole(shop->fds()[i], bytes) && write_durable(shop_path(kept, FILE_NAMES[i]), bytes);
    const int jfd = open_regular(AT_FDCWD, jpath.c_str(), O_RDONLY).fd;
    ok = ok && jfd >= 0 && read_whole(jfd, bytes) && write_durable(shop_path(kept, JOURNAL_NAME), bytes);
    if (jfd >= 0) ::close(jfd);
    if (!ok || !sync_dir(kept) || !sync_dir(dir)) {
      cmd.say() << "cannot keep the files and " << JOURNAL_NAME << " before making its changes"
                << (kept.empty() ? "" : " in " + kept) << ": " << std::strerror(errno) << "; nothing was changed\n";
      return 2;
    }
    out << JOURNAL_NAME << " was refused by videoshop ("
        << (log.version < 3
                ? "written by an earlier version"
                : std::to_string(log.pages_differing) + " of the pages it writes hold bytes it did not expect")
        << "); the six files and the journal as they stood are kept in " << kept << "\n";
  }
  if (shop->journal() == log_state::committed || fits_sizes) {
    const int changes = shop->journal_log().changes;
    if (!log_overlay(shop->journal_log()).make(shop->fds(), real_io(), true) || !empty_journal(jpath)) {
      cmd.say() << "cannot make the changes of " << jpath << ": " << std::strerror(errno) << "\n";
      return 2;
    }
    out << "made the " << changes << (changes == 1 ? " finished change" : " finished changes") << " of " << JOURNAL_NAME
        << "\n";
  } else if (shop->journal() == log_state::none && shop->journal_log().torn_tail && !empty_journal(jpath)) {
    cmd.say() << "cannot empty " << jpath << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  check_options options;
  options.max_faults = SHOWN_LINES;
  const check_result before = check_shop(shop->fds(), options);
  if (before.io_error) {
    print_lines(err, before.faults);
    cmd.say() << "a file could not be read; nothing was changed\n";
    return 2;
  }
  const bool set_journal_aside =
      shop->journal() != log_state::none && shop->journal() != log_state::committed && !fits_sizes;
  if (before.clean() && !set_journal_aside) {
    out << "nothing to repair: " << check_summary(before) << "\n";
    return 0;
  }
  // Beside a journal set aside the files may have no fault to list.
  if (!before.clean()) {
    out << "found " << before.fault_count << (before.fault_count == 1 ? " fault:\n" : " faults:\n");
    print_lines(out, before.faults);
  }

  shop_image image;
  for (std::size_t i = 0; i < FILE_COUNT; ++i)
    if (!read_whole(shop->fds()[i], image[i])) {
      cmd.say() << "cannot read " << shop_path(dir, FILE_NAMES[i]) << "; nothing was changed\n";
      return 2;
    }
  const repair_outcome plan = plan_repair(image);

  const std::string backup = make_backup_dir(dir);
  bool ok = !backup.empty();
  std::size_t whole = 0;
  for (; ok && whole < FILE_COUNT; ++whole) ok = write_durable(shop_path(backup, FILE_NAMES[whole]), image[whole]);
  if (!ok && whole > 0) --whole;  // the file being written when it failed
  if (!ok || !sync_dir(backup) || !sync_dir(dir)) {
    const int e = errno;
    cmd.say() << "cannot write the backup" << (backup.empty() ? "" : " in " + backup) << ": " << std::strerror(e)
              << "; nothing was changed";
    if (!backup.empty() && whole < FILE_COUNT) err << "; " << partial_backup_text(backup, whole);
    err << "\n";
    return 2;
  }
  out << "backup of the six files before repair: " << backup << "\n";
  if (set_journal_aside) {
    // The program refuses to start beside this journal; it is kept with
    // the backup and the files are mended as they stand.  It is moved
    // there, not copied: a journal that cannot be read, or is larger than
    // memory, is kept whole all the same.  An empty one is left in its
    // place, as after a normal end (the program would make it at its first
    // change anyway).
    if (::rename(jpath.c_str(), shop_path(backup, JOURNAL_NAME).c_str()) != 0) {
      cmd.say() << "cannot set " << jpath << " aside: " << std::strerror(errno) << "\n";
      return 2;
    }
    if (const int jfd = open_regular(AT_FDCWD, jpath.c_str(), O_WRONLY | O_CREAT, 0666).fd; jfd >= 0) ::close(jfd);
    for (const std::string& d : {backup, dir})
      if (!sync_dir(d)) cmd.say() << "warning: fsync of " << d << " failed\n";
    out << journal_problem(shop->journal()) << " " << JOURNAL_NAME << " moved into the backup";
    // Every finished change it holds is named: none of them was made.
    const int held = log.changes + log.marks_past_damage;
    if (held > 0)
      out << ": it holds " << held << (held == 1 ? " finished change" : " finished changes")
          << " that could not be made; they are kept in " << shop_path(backup, JOURNAL_NAME);
    out << "\n";
    if (before.clean()) return 0;
  }

  // A reader beside a running program cannot tell this repair from the
  // program by misc.dat's lock; it sees the repair at work by the lock on
  // the new misc.dat, held from the first rename to the end.
  shop_replacement replacement(dir);
  // The journal is empty by now: its changes made, or it was set aside.
  replace_fault f = replacement.prepare(plan.after, removed_fate::keep, {}, true);
  if (f.at == replace_fault::stage::none) f = replacement.rename_into_place();
  if (f.at != replace_fault::stage::none) {
    cmd.say() << replace_fault_text(f, "nothing was changed") << "\n";
    return 2;
  }
  out << "changed:\n";
  print_lines(out, plan.changes);

  const auto repaired = shop_dir::open(dir, shop_access::read, error);
  if (!repaired) return cmd.fail(error);
  const check_result after = check_shop(repaired->fds(), options);
  if (!after.clean()) {
    out << "the repaired files still have " << after.fault_count << " faults:\n";
    print_lines(out, after.faults);
    return 1;
  }
  out << "repaired: " << check_summary(after) << "\n";
  return 0;
}
