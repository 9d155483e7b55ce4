#include "admin/view/shop_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "storage/disk/regular_file.h"
#include "storage/removed_log.h"

std::optional<shop_dir> shop_dir::open(const std::string& dir, shop_access how, std::string& error) {
  // A writer may be told to make a shop where there is none (import);
  // the one that must not (repair) asks no_shop_in itself.
  if (how == shop_access::read)
    if (auto none = no_shop_in(dir)) {
      error = std::move(*none);
      return std::nullopt;
    }
  shop_dir d;
  d.path_ = dir;
  const shop_refusal refused =
      open_shop_files(dir, how == shop_access::write ? shop_use::repair : shop_use::read, d.files_);
  if (refused.kind != shop_refusal_kind::none) {
    error = admin_refusal(refused, dir);
    return std::nullopt;
  }
  // Beside the running program the journal is looked at by the reading
  // itself, before and after (shop_snapshot); a look now would be read and
  // thrown away.  A writer always looks: without locks it is still the
  // one that must make or set aside what the journal holds.
  if (!d.locked() && how != shop_access::write) return std::optional<shop_dir>(std::move(d));
  journal_look j;
  if (const regular_open found = look_at_journal(dir, d.fds(), j);
      found.refusal != open_refusal::none && found.refusal != open_refusal::missing) {
    error = journal_unopenable(dir, found);
    return std::nullopt;
  }
  if (j.log.state == log_state::unreadable) {
    error = shop_path(dir, JOURNAL_NAME) + ": cannot be read";
    return std::nullopt;
  }
  d.journal_ = std::move(j.log);
  return std::optional<shop_dir>(std::move(d));
}

std::string journal_unopenable(const std::string& dir, const regular_open& found) {
  return shop_path(dir, JOURNAL_NAME) + " " + refusal_text(found) +
         " (videoshop refuses to start until it can read and write it)";
}

std::optional<std::string> no_shop_in(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no shop in " + dir + ": there is no such directory";
    return std::nullopt;  // the opening names what is wrong with it
  }
  if (!S_ISDIR(st.st_mode)) return "no shop in " + dir + ": it is not a directory";
  const auto present = [&](const char* name) { return ::lstat(shop_path(dir, name).c_str(), &st) == 0; };
  for (const char* name : FILE_NAMES)
    if (present(name)) return std::nullopt;
  if (present(JOURNAL_NAME) || present(REMOVED_LOG_NAME)) return std::nullopt;
  return "no shop in " + dir + ": it holds none of the shop's files";
}
