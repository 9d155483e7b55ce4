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

std::string shop_path(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::optional<shop_dir> shop_dir::open(const std::string& dir, shop_access how, std::string& error) {
  // A repair renames its six new files over the old ones, misc.dat last:
  // files opened across those renames are half old, half new, and a lock
  // won on a misc.dat renamed over locks nothing.  Opened again then.
  for (int tries = 1;; ++tries) {
    bool replaced = false;
    std::optional<shop_dir> d = open_once(dir, how, error, replaced);
    if (!replaced) return d;
    if (tries == 3) {
      error = "the files of " + dir + " were replaced while they were opened (by videoshop-admin repair?); try again";
      return std::nullopt;
    }
  }
}

std::optional<shop_dir> shop_dir::open_once(const std::string& dir, shop_access how, std::string& error,
                                            bool& replaced) {
  shop_dir d;
  d.path_ = dir;
  const int flags = how == shop_access::write ? O_RDWR : O_RDONLY;
  // Each file is looked at before it is opened: a link, FIFO, device or
  // directory in its place is refused with its name (nothing waits on a
  // FIFO, nothing reads a device without end).
  per_file<regular_open> found{};
  for (std::size_t i = 0; i < FILE_NAMES.size(); ++i) {
    const std::string p = shop_path(dir, FILE_NAMES[i]);
    found[i] = open_regular(AT_FDCWD, p.c_str(), flags);
    d.fds_[i] = found[i].fd;
    const bool may_make = how == shop_access::write && found[i].refusal == open_refusal::missing;
    if (found[i].fd < 0 && !may_make) {
      error = p + " " + refusal_text(found[i]);
      if (found[i].refusal == open_refusal::missing) error += "; videoshop-admin repair makes it again";
      if (found[i].refusal == open_refusal::not_regular && is_index_file(static_cast<int>(i)))
        error += index_in_the_way_advice(FILE_NAMES[layout_of(static_cast<int>(i)).file]);
      return std::nullopt;
    }
  }
  // repair makes the files that are missing, empty (as the program would),
  // and rebuilds what they held from the others: misc.dat's heads from
  // the data files, an index from its records.
  for (std::size_t i = 0; i < FILE_NAMES.size(); ++i) {
    if (found[i].fd >= 0) continue;
    const std::string p = shop_path(dir, FILE_NAMES[i]);
    const regular_open made = open_regular(AT_FDCWD, p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (made.fd < 0) {
      error = p + " was missing and " +
              (made.refusal == open_refusal::failed ? refusal_text(made) : "is now " + refusal_text(made));
      return std::nullopt;
    }
    d.fds_[i] = made.fd;
    d.made_.push_back(FILE_NAMES[i]);
  }
  const int op = (how == shop_access::write ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int r;
  while ((r = flock(d.fds_[MISC_DAT], op)) != 0 && errno == EINTR) {
  }
  if (r == 0) {
    d.locked_ = true;
  } else if (errno == EWOULDBLOCK && how == shop_access::write) {
    error = "videoshop is running in " + dir + " (it holds the lock on misc.dat): close it first";
    return std::nullopt;
  }
  // Otherwise the program runs (a reader goes on beside it) or the file
  // system has no locks.
  if (!d.files_still_named()) {
    replaced = true;
    return std::nullopt;
  }
  // Beside the running program the journal is looked at by the reading
  // itself, before and after (shop_snapshot); a look now would be read and
  // thrown away.  A writer always looks: without locks it is still the
  // one that must make or set aside what the journal holds.
  if (!d.locked_ && how != shop_access::write) return std::optional<shop_dir>(std::move(d));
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
    out.log = read_log(j.fd, fds_, real_io());
  } else {
    out.log.state = log_state::unreadable;
  }
  ::close(j.fd);
  return true;
}

bool shop_dir::files_still_named() const {
  for (std::size_t i = 0; i < FILE_COUNT; ++i)
    if (!still_named(AT_FDCWD, shop_path(path_, FILE_NAMES[i]).c_str(), fds_[i])) return false;
  return true;
}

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

shop_dir::shop_dir(shop_dir&& other) noexcept
    : path_(std::move(other.path_)),
      fds_(other.fds_),
      locked_(other.locked_),
      journal_(std::move(other.journal_)),
      made_(std::move(other.made_)) {
  other.fds_.fill(-1);
}

void shop_dir::release_lock() {
  if (locked_ && fds_[MISC_DAT] >= 0) ::flock(fds_[MISC_DAT], LOCK_UN);
}

shop_dir::~shop_dir() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}
