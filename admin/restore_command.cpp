/*
 * Restores a shop from a backup archive. The archive file is read whole and parsed by
 * read_archive, and its six files are checked with check_image before anything on disk is touched.
 * Only then is DIR made and the program's lock tested, and any shop already in DIR is found by
 * shop_files_in. A shop already there needs --replace and is first saved by write_backup into a
 * new backup beside it. shop_replacement then stages the archive's files and renames them into
 * place. The directory is reopened read-only and checked with check_shop, and that check gives the
 * exit status.
 */
#include "admin/restore_command.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "admin/backup_command.h"
#include "admin/view/check_summary.h"
#include "admin/cli.h"
#include "admin/archive/image_io.h"
#include "admin/out/output_file.h"
#include "admin/archive/shop_archive.h"
#include "admin/view/shop_dir.h"
#include "admin/view/shop_snapshot.h"
#include "storage/disk/io.h"
#include "storage/removed_log.h"
#include "storage/shop_handles.h"
#include "storage/shop_replace.h"

namespace {

const char* const help_text =
    "usage: videoshop-admin restore FILE [DIR] [--replace]\n"
    "\n"
    "Puts the shop held in FILE, an archive written by videoshop-admin backup,\n"
    "into DIR (default: the current directory; made when missing, though not\n"
    "its parents).  Every header of the archive is checked first (only the\n"
    "six files, removed.dat and manifest.txt, plain files, no paths or links,\n"
    "every size present), and the six files are checked as videoshop-admin\n"
    "check does; nothing is written unless all of it is sound.\n"
    "\n"
    "Refused while videoshop runs in DIR, and when DIR holds a shop (any of\n"
    "the six files, removed.dat or the journal) unless --replace is given: the\n"
    "shop replaced is then first written to a backup of its own in DIR\n"
    "(videoshop-backup-YYYYMMDD-HHMMSS.tar).  The files are written beside\n"
    "the old ones and renamed into place; the old journal, and the old\n"
    "removed.dat when the archive has none, are removed with them.\n"
    "\n"
    "  --replace   replace the shop DIR holds\n"
    "\n"
    "Exit status: 0 restored and checked clean, 1 the archive's files have\n"
    "faults (nothing restored), 2 usage or I/O error, or refused.\n";

// The names of DIR that make it hold a shop.
std::vector<std::string> shop_files_in(const std::string& dir) {
  // The names are collected in a fixed order: the six files in FILE_NAMES order, then the journal,
  // then the removed log. The refusal message below names whichever of these comes first.
  std::vector<std::string> found;
  struct stat st {};
  for (const char* name : FILE_NAMES)
    if (::lstat(shop_path(dir, name).c_str(), &st) == 0) found.emplace_back(name);
  // The journal counts only when it is not empty, so a journal cut to 0 bytes does not make DIR
  // hold a shop. The other names count on existence alone, and lstat also finds them when they are
  // links.
  if (::lstat(shop_path(dir, JOURNAL_NAME).c_str(), &st) == 0 && st.st_size > 0) found.emplace_back(JOURNAL_NAME);
  if (::lstat(shop_path(dir, REMOVED_LOG_NAME).c_str(), &st) == 0) found.emplace_back(REMOVED_LOG_NAME);
  return found;
}

// The type check is made with fstat on the open descriptor, so it applies to the very file that
// read_whole then reads. A directory, a device or a pipe named by path is refused here.
bool read_archive_file(const std::string& path, std::vector<u8>& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    ::close(fd);
    return false;
  }
  const bool ok = read_whole(fd, bytes);
  ::close(fd);
  if (!ok) error = "cannot read " + path + ": " + std::strerror(errno);
  return ok;
}

}  // namespace

int restore_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const command_voice cmd{"restore", help_text, out, err};
  const cli_args a = parse_args(args, {"--replace"}, {});
  if (a.help) return cmd.show_help();
  if (!a.error.empty()) return cmd.usage(a.error);
  // FILE is required and DIR is optional. For example, "restore a.tar shop" gives file a.tar and
  // dir shop, while "restore a.tar" restores into the current directory.
  if (a.positional.empty()) return cmd.usage("which backup file?");
  if (a.positional.size() > 2) return cmd.usage("too many arguments");
  const std::string file = a.positional[0];
  const std::string dir = a.positional.size() > 1 ? a.positional[1] : ".";
  const bool replace = a.flags.count("--replace") != 0;

  std::string error;
  std::vector<u8> bytes;
  if (!read_archive_file(file, bytes, error)) return cmd.fail(error);
  const auto archive = read_archive(bytes, error);
  if (!archive) return cmd.fail(file + ": " + error + "; nothing restored");
  // The raw bytes are not used again after parsing. shrink_to_fit hands their memory back rather
  // than only emptying the vector.
  bytes.clear();
  bytes.shrink_to_fit();
  check_options options;
  // The same options serve all three checks: the archive's files, the shop being replaced and the
  // restored shop.
  options.max_faults = 10;
  const check_result in_archive = check_image(archive->files, options);
  // Faults in the archive exit with 1 before DIR is made or opened, so a faulty archive leaves the
  // disk exactly as it was.
  if (!in_archive.clean()) {
    out << file << ": the files in the archive have " << in_archive.fault_count
        << (in_archive.fault_count == 1 ? " fault" : " faults") << "; nothing restored\n";
    for (const fault& f : in_archive.faults) out << describe(f) << "\n";
    return 1;
  }

  // EEXIST is accepted, because restoring into an existing directory is the ordinary case.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    return cmd.fail("cannot create " + dir + ": " + std::strerror(errno));
  // The program's lock first: a running program is named as such, whatever
  // else the directory holds.
  if (lock_held_elsewhere(shop_path(dir, FILE_NAMES[MISC_DAT]), LOCK_EX))
    return cmd.fail(
        admin_refusal({.kind = shop_refusal_kind::program_running, .file = -1, .found = {}, .path = {}}, dir));
  // The lock test comes before this step, so a running program is reported as such even when shop
  // files are present.
  const std::vector<std::string> present = shop_files_in(dir);
  if (!present.empty() && !replace) {
    // The message names the first name found and counts the rest. For example, three names found
    // give the first one followed by " and 2 more".
    return cmd.fail(dir + " holds a shop (" + present.front() +
                    (present.size() > 1 ? " and " + std::to_string(present.size() - 1) + " more" : std::string()) +
                    "): --replace replaces it, after a backup of it");
  }
  // Write access opens the files as repair does. Missing files are made and the journal is looked
  // at, so the snapshot below sees the shop as the program's next start would.
  const auto shop = shop_dir::open(dir, shop_access::write, error);
  if (!shop) return cmd.fail(error);
  if (!present.empty()) {
    // The shop replaced, as the program's next start would make it.
    const auto old = shop_snapshot::take(*shop, error);
    if (!old) return cmd.fail("cannot read the shop to be replaced: " + error + "; nothing restored");
    // The old shop's check result only goes into the manifest of its backup. Faults in the old
    // shop do not stop the restore.
    const check_result r = check_image(old->files(), options);
    // A single timestamp is used for both the backup's name and its manifest, so the two agree.
    const std::time_t now = std::time(nullptr);
    const std::string saved = new_backup_name(dir, now);
    std::optional<std::vector<u8>> old_removed;
    if (!read_removed_file(dir, old_removed, error)) return cmd.fail(error + "; nothing restored");
    if (!write_backup(saved, *old, old_removed, backup_manifest(dir, r, now), now, error))
      return cmd.fail("cannot back up the shop to be replaced: " + error + "; nothing restored");
    out << "backup of the shop replaced: " << saved << "\n";
  }

  // The book of removed customers goes with the files it names: the
  // archive's, or none.  All is put in place at once or not at all.
  shop_replacement replacement(dir);
  // When the archive has no removed.dat, the old one is removed rather than kept. This way no book
  // of removed customers outlives the files it names.
  const removed_fate removed = archive->removed ? removed_fate::replace : removed_fate::remove;
  replace_fault f = replacement.prepare(archive->files, removed, archive->removed.value_or(std::vector<u8>{}));
  // rename_into_place runs only after prepare reports no fault. A fault at either stage ends the
  // command through cmd.fail.
  if (f.at == replace_fault::stage::none) f = replacement.rename_into_place();
  if (f.at != replace_fault::stage::none) return cmd.fail(replace_fault_text(f, "nothing restored"));

  const auto restored = shop_dir::open(dir, shop_access::read, error);
  if (!restored) return cmd.fail(error);
  // The files are checked again as they now lie on disk, so the exit status reflects what was
  // written and not only what the archive held.
  const check_result after = check_shop(restored->fds(), options);
  // When the manifest has no "taken" value, the parenthesised time is left out of the line.
  const std::string taken = manifest_value(archive->manifest, "taken");
  out << "restored " << file << (taken.empty() ? "" : " (taken " + taken + ")") << " into " << dir << "\n"
      << check_summary(after) << "\n";
  // Faults found at this point still give 1, even though the restored files are already in place.
  if (!after.clean()) {
    out << "the restored files have " << after.fault_count << " faults\n";
    return 1;
  }
  out << "checked clean\n";
  return 0;
}
