#include "admin/shop_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/io.h"
#include "storage/regular_file.h"

std::optional<shop_dir> shop_dir::open(const std::string& dir, shop_access how, std::string& error) {
  shop_dir d;
  d.path_ = dir;
  const shop_refusal refused =
      open_shop_files(dir, how == shop_access::write ? shop_use::repair : shop_use::read, d.files_);
  if (refused.kind != shop_refusal_kind::none) {
    error = admin_refusal(refused, dir);
    return std::nullopt;
  }
  // repair makes the files that are missing, empty (as the program would),
  // and rebuilds what they held from the others: misc.dat's heads from
  // the data files, an index from its records.
  for (int f = 0; f < FILE_COUNT; ++f)
    if (d.files_.made(f)) d.made_.emplace_back(FILE_NAMES[static_cast<std::size_t>(f)]);
  // Beside the running program the journal is looked at by the reading
  // itself, before and after (shop_snapshot); a look now would be read and
  // thrown away.  A writer always looks: without locks it is still the
  // one that must make or set aside what the journal holds.
  if (!d.locked() && how != shop_access::write) return std::optional<shop_dir>(std::move(d));
  journal_look j;
  if (!d.look_at_journal(j, error)) return std::nullopt;
  if (j.log.state == log_state::unreadable) {
    error = shop_path(dir, JOURNAL_NAME) + ": cannot be read";
    return std::nullopt;
  }
  d.journal_ = std::move(j.log);
  return std::optional<shop_dir>(std::move(d));
}

bool shop_dir::look_at_journal(journal_look& out, std::string& error) const {
  out = journal_look{};
  out.repair_at_work = repair_at_work(path_);
  out.files_replaced = !files_still_named();
  const std::string journal = shop_path(path_, JOURNAL_NAME);
  const regular_open j = open_regular(AT_FDCWD, journal.c_str(), O_RDONLY);
  if (j.fd < 0) {
    if (j.refusal == open_refusal::missing) return true;
    error = journal + " " + refusal_text(j) + " (videoshop refuses to start until it can read and write it)";
    return false;
  }
  struct stat st {};
  if (fstat(j.fd, &st) == 0) {
    out.exists = true;
    out.inode = st.st_ino;
    out.size = st.st_size;
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.log = read_log(j.fd, fds(), real_io());
  } else {
    out.log.state = log_state::unreadable;
  }
  ::close(j.fd);
  return true;
}

bool shop_dir::files_still_named() const { return ::files_still_named(path_, fds()); }

std::string repair_temporary_path(const std::string& dir, std::size_t file) {
  return shop_path(dir, (std::string(".") + FILE_NAMES[file] + ".repair").c_str());
}

bool repair_at_work(const std::string& dir) {
  const regular_open r = open_regular(AT_FDCWD, repair_temporary_path(dir, MISC_DAT).c_str(), O_RDONLY | O_NONBLOCK);
  if (r.fd < 0) return false;
  int got;
  while ((got = flock(r.fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool held = got != 0 && errno == EWOULDBLOCK;
  ::close(r.fd);
  return held;
}

bool journal_look::same_as(const journal_look& o) const {
  return !repair_at_work && !o.repair_at_work && exists == o.exists && inode == o.inode && size == o.size &&
         mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && log.state == o.log.state && log.salt == o.log.salt &&
         log.changes == o.log.changes && log.end == o.log.end;
}
