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
      error = p + " was missing and " + (made.refusal == open_refusal::failed ? refusal_text(made) : "is now " + refusal_text(made));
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
  journal_look j;
  if (!d.look_at_journal(j, error)) return std::nullopt;
  d.journal_ = std::move(j.log);
  return std::optional<shop_dir>(std::move(d));
}

bool shop_dir::look_at_journal(journal_look& out, std::string& error) const {
  out = journal_look{};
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
  if (out.log.state == log_state::unreadable) {
    error = journal + ": cannot be read";
    return false;
  }
  return true;
}

bool journal_look::same_as(const journal_look& o) const {
  return exists == o.exists && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns &&
         log.state == o.log.state && log.salt == o.log.salt && log.changes == o.log.changes && log.end == o.log.end;
}

shop_dir::shop_dir(shop_dir&& other) noexcept
    : path_(std::move(other.path_)), fds_(other.fds_), locked_(other.locked_), journal_(std::move(other.journal_)),
      made_(std::move(other.made_)) {
  other.fds_.fill(-1);
}

shop_dir::~shop_dir() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}
