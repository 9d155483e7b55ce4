/*
 * Runs videoshop-admin backup. backup_command opens the shop for reading and picks the target
 * name. It checks the in-memory view of the six files with check_image and adds a refused journal
 * to the fault count. It then reads removed.dat and writes the archive with a manifest from
 * backup_manifest. The check and the archive both use shop->bytes, so the manifest's verdict and
 * the exit status describe the archive's own contents: 0 clean, 1 with faults, 2 on any failure.
 */
#include "admin/backup_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>

#include "admin/view/check_summary.h"
#include "admin/cli.h"
#include "admin/archive/image_io.h"
#include "admin/out/output_file.h"
#include "admin/out/progress.h"
#include "admin/archive/shop_archive.h"
#include "admin/view/shop_reading.h"
#include "storage/messages.h"
#include "storage/disk/io.h"
#include "storage/disk/regular_file.h"
#include "storage/removed_log.h"

namespace {

const char* const help_text =
    "usage: videoshop-admin backup [DIR] [-o FILE]\n"
    "\n"
    "Copies the shop in DIR (default: the current directory) into one archive\n"
    "file, also while videoshop runs there: the copy is the shop as a finished\n"
    "change left it, with every change made before the backup began.  The\n"
    "copy is checked as videoshop-admin check does before the backup is called\n"
    "done.  The archive is a tar file (any tar lists and unpacks it) holding\n"
    "manifest.txt (time, counts, the check's verdict, the program's version),\n"
    "the six files and, when the shop has one, removed.dat (the book of removed\n"
    "customers); videoshop-admin restore puts it back.\n"
    "\n"
    "  -o FILE   the archive (replaced whole once complete; default\n"
    "            videoshop-backup-YYYYMMDD-HHMMSS.tar in the current directory)\n"
    "\n"
    "Exit status: 0 backed up and checked clean, 1 backed up but the shop has\n"
    "faults (the archive holds them as they are: see videoshop-admin check),\n"
    "2 usage or I/O error.\n";

// gmtime_r fills a local tm, so no shared static buffer is touched; the text ends in Z for UTC.
std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

}  // namespace

std::string backup_manifest(const std::string& dir, const check_result& r, std::time_t taken) {
  std::string where = dir;
  // realpath gives the absolute, resolved directory for the manifest, and dir is kept as given
  // when it fails. Its result is malloc'd, hence the free.
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    where = real;
    std::free(real);
  }
  const check_counts& c = r.counts;
  return std::string(MANIFEST_FIRST_LINE) + "\n" + "version: " + VIDEOSHOP_VERSION + "\n" +
         "taken: " + utc_text(taken) + "\n" + "shop: " + where + "\n" + "videos: " + std::to_string(c.videos) + "\n" +
         "customers: " + std::to_string(c.customers) + "\n" + "transactions: " + std::to_string(c.transactions) + "\n" +
         "check: " +
         (r.clean() ? std::string("clean")
                    : std::to_string(r.fault_count) + (r.fault_count == 1 ? " fault" : " faults")) +
         "\n";
}

bool write_backup(const std::string& path, const shop_snapshot& view, const std::optional<std::vector<u8>>& removed,
                  const std::string& manifest, std::time_t taken, std::string& error) {
  return write_whole_file(
      path, [&](std::ostream& o) { write_archive(o, manifest, view.files(), removed, taken); }, error, true);
}

bool read_removed_file(const std::string& dir, std::optional<std::vector<u8>>& out, std::string& error) {
  const std::string path = shop_path(dir, REMOVED_LOG_NAME);
  const regular_open r = open_regular(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
  if (r.fd < 0) {
    if (r.refusal == open_refusal::missing) return true;
    error = path + " " + refusal_text(r);
    return false;
  }
  // out is filled even when read_whole fails; the false return tells the caller not to use it.
  out.emplace();
  const bool ok = read_whole(r.fd, *out);
  ::close(r.fd);
  if (!ok) error = "cannot read " + path + ": " + std::strerror(errno);
  return ok;
}

// Local time stamps the name. A path that exists in any form (lstat also sees a dangling link)
// moves on to the next number: base.tar, then base-2.tar, then base-3.tar.
std::string new_backup_name(const std::string& dir, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // For ".", backup_command's choice, the name is bare rather than "./...".
  const std::string base = (dir == "." ? std::string() : dir + "/") + "videoshop-backup-" + stamp;
  struct stat st {};
  for (int n = 1;; ++n) {
    // Built a piece at a time: GCC 12 at -O3 takes the one-expression form
    // for an overlapping copy (-Wrestrict) and stops the Release build.
    std::string p = base;
    if (n > 1) {
      p += '-';
      p += std::to_string(n);
    }
    p += ".tar";
    if (::lstat(p.c_str(), &st) != 0) return p;
  }
}

int backup_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"backup", help_text, out, err};
  const cli_args a = parse_args(args, {}, {"-o"});
  int answered = 0;
  const std::optional<std::string> given = cmd.only_dir(a, answered);
  if (!given) return answered;
  const std::string& dir = *given;
  std::string error;
  const std::time_t taken = std::time(nullptr);
  const auto shop = open_for_reading(dir, error);
  if (!shop) return cmd.fail(error);
  // -o wins. Otherwise a fresh name in the current directory is stamped with the same time the
  // manifest records.
  const std::string target = a.values.count("-o") ? a.values.at("-o") : new_backup_name(".", taken);
  // A non-empty answer from shop_file_at is the reason the target is refused.
  if (std::string clash = shop_file_at(shop->dir, target); !clash.empty()) return cmd.fail(clash);
  check_result r;
  {
    terminal_progress bar("checking the copy");
    check_options options;
    // Only the first 10 faults are kept as records, while fault_count goes on counting beyond them
    // for the summary and the manifest.
    options.max_faults = 10;
    options.progress = bar.updater();
    r = check_image(shop->bytes.files(), options);
  }
  // A journal the program refuses may hold finished changes the files
  // lack, and none of it is in the archive: a fault of the shop, as check
  // counts it.
  const log_state journal = shop->bytes.journal();
  const bool journal_refused = journal != log_state::none && journal != log_state::committed;
  // Counted before backup_manifest runs, so the manifest's check line includes the journal.
  if (journal_refused) ++r.fault_count;
  std::optional<std::vector<u8>> removed;
  // Read only after open_for_reading has taken the view of the six files, as read_removed_file
  // requires.
  if (!read_removed_file(dir, removed, error)) return cmd.fail(error);
  if (!write_backup(target, shop->bytes, removed, backup_manifest(dir, r, taken), taken, error)) return cmd.fail(error);
  out << "backup of " << dir << ": " << target << "\n" << check_summary(r) << "\n";
  if (journal_refused)
    out << JOURNAL_NAME << ": " << journal_problem(journal)
        << ": not in the backup, which holds the six files as they stand (" << REPAIR_KEEPS_JOURNAL << ")\n";
  // A shop with faults still gets its archive written; the status is 1, not 2.
  if (!r.clean()) {
    out << "the shop has " << r.fault_count << (r.fault_count == 1 ? " fault" : " faults")
        << ", kept in the backup as they are (videoshop-admin check " << dir << " lists them)\n";
    return 1;
  }
  out << "checked clean\n";
  return 0;
}
