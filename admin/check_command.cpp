#include "admin/check_command.h"
#include "admin/view/check_summary.h"

#include "admin/cli.h"
#include "admin/view/cp437_utf8.h"
#include "admin/out/progress.h"
#include "admin/view/shop_dir.h"
#include "admin/view/shop_reading.h"
#include "admin/view/shop_snapshot.h"
#include "storage/messages.h"
#include "storage/log/log_overlay.h"

namespace {

constexpr std::size_t SHOWN_FAULTS = 50;

const char* const help_text =
    "usage: videoshop-admin check [DIR]\n"
    "\n"
    "Reads the six files of the shop in DIR (default: the current directory)\n"
    "without writing anything, and checks that they fit together: both record\n"
    "chains and free lists, both indexes and their free lists of nodes, every\n"
    "customer's chain of transactions, and that each index key names a live\n"
    "record carrying that key, each live record is in its index once, no\n"
    "record is both live and free, and each video's rental charge is a number\n"
    "(not NaN or an infinity); and that each entry of removed.dat, the book of\n"
    "removed customers the reports read, holds its checksum.  Prints each fault\n"
    "(the first 50, then a count) and a summary of sizes.\n"
    "\n"
    "Transactions of removed customers stay on transaction.dat's chain; they\n"
    "are counted as left behind, not reported as damage.  Transactions whose\n"
    "type is neither L nor R (in either case) are in no loan or return count\n"
    "of the reports: check warns of them (a warning, not a fault), and\n"
    "videoshop-admin report other lists them.\n"
    "\n"
    "While videoshop runs in DIR, check reads beside it: it checks the shop\n"
    "as some finished change left it, never half of a change.  Finished\n"
    "changes a journal holds are checked as the next start will make them.\n" FORCE_ACCEPTED
    "\n"
    "Exit status: 0 clean, 1 damaged, 2 usage or I/O error.\n";

}  // namespace

int check_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"check", help_text, out, err};
  const cli_args a = parse_reader_args(args, {}, {});
  int answered = 0;
  const std::optional<std::string> given = cmd.only_dir(a, answered);
  if (!given) return answered;
  const std::string& dir = *given;
  std::string error;
  auto shop = shop_dir::open(dir, shop_access::read, error);
  if (!shop) return cmd.fail(error);
  check_options options;
  options.max_faults = SHOWN_FAULTS;
  check_result r;
  log_state journal = shop->journal();
  {
    terminal_progress progress("checking");
    options.progress = progress.updater();
    if (shop->locked() && shop->journal() != log_state::committed) {
      r = check_shop(shop->fds(), options);
    } else {
      // Beside the running program, or beside finished changes the files
      // do not show yet: the files are read as the journal's changes leave
      // them, between two changes; in blocks, as above, not copied whole.
      // A check of a large shop takes seconds, a copy a fraction of one:
      // it waits longer for a pause between changes.
      const bool done = read_between_changes(
          *shop, {.patience = std::chrono::seconds(60), .after_copy = {}},
          [&](const decoded_log& log, int, std::string&) {
            const log_overlay overlay = log.state == log_state::committed ? log_overlay(log) : log_overlay();
            overlay_reader io(shop->fds(), overlay);
            options.io = &io;
            r = check_shop(shop->fds(), options);
            options.io = nullptr;
            journal = log.state;
            return true;
          },
          error);
      if (!done) return cmd.fail(error);
    }
  }
  // removed.dat, as the reports read it: the program appends an entry
  // (made durable) before the removal it records, so an entry cut short
  // at the end is a removal never made, which the next append drops; an
  // entry that fails its check, or a file that cannot be read, is damage.
  const std::vector<std::string> removed_problems = removed_book_problems(removed_book_of(shop->path()));
  // Everything is read: the program may start while the findings are written.
  shop->release_lock();
  if (shop->locked() && journal == log_state::committed)
    out << JOURNAL_NAME << ": " << shop->journal_log().changes
        << (shop->journal_log().changes == 1 ? " finished change" : " finished changes")
        << " left by a run that did not end normally, checked as the next start of videoshop makes them again\n";
  // Not a fault: a change whose write to the journal was cut short was
  // never acknowledged, and the next start drops it.  Said all the same,
  // since a byte spoilt in an acknowledged last change reads the same way.
  if (shop->locked() && (journal == log_state::committed || journal == log_state::none) &&
      shop->journal_log().torn_change)
    out << JOURNAL_NAME << ": its last change is not whole (cut short while it was written, or damaged since) "
        << "and is not made: the next start of videoshop drops it\n";
  const bool journal_refused = journal != log_state::none && journal != log_state::committed;
  if (journal_refused)
    out << JOURNAL_NAME << ": " << journal_problem(journal) << ": the program refuses to start beside it ("
        << REPAIR_KEEPS_JOURNAL << ")\n";
  for (const fault& f : r.faults) out << describe(f, key_for_message) << "\n";
  // Only the files' faults that were not listed are "more": the journal's
  // line is above.
  if (r.fault_count > r.faults.size()) out << "... and " << (r.fault_count - r.faults.size()) << " more faults\n";
  // Counted as a fault: the program refuses to start beside it.
  if (journal_refused) ++r.fault_count;
  for (const std::string& p : removed_problems) out << p << "\n";
  r.fault_count += removed_problems.size();
  if (r.counts.other_type_rows > 0) {
    // Not damage (the screens take any letter), but rows the reports'
    // loan and return counts do not hold.
    const auto n = r.counts.other_type_rows, blank = r.counts.blank_rows;
    out << "warning: " << n << (n == 1 ? " transaction has" : " transactions have") << " a type other than L or R";
    if (blank > 0)
      out << " (" << blank << (blank == 1 ? " a blank row" : " blank rows") << ", with no type and no title)";
    out << ": in no loan or return count; videoshop-admin report other lists them\n";
  }
  out << check_summary(r) << "\n";
  if (r.io_error) {
    cmd.say() << "a file could not be read\n";
    return 2;
  }
  out << (r.clean() ? "clean\n" : std::to_string(r.fault_count) + (r.fault_count == 1 ? " fault\n" : " faults\n"));
  return r.clean() ? 0 : 1;
}
