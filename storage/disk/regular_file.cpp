/*
 * Opens a name in a directory only when it is a regular file, and puts any refusal into words.
 * open_regular looks with fstatat without following links, opens with O_NOFOLLOW and O_NONBLOCK,
 * then checks the descriptor with fstat, so a thing swapped in between the look and the open is
 * still refused. Each refusal comes back in regular_open with the type found or the errno.
 * still_named compares device and inode.
 */
#include "storage/disk/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

regular_open refused(open_refusal why, mode_t found = 0, int err = 0) {
  regular_open r;
  r.refusal = why;
  r.found = found;
  r.err = err;
  return r;
}

// A link gets its own refusal, whose text says the files must be regular; every other type is
// not_regular.
regular_open judged(mode_t type) {
  if (S_ISLNK(type)) return refused(open_refusal::link, type);
  return refused(open_refusal::not_regular, type);
}

const char* type_name(mode_t type) {
  // Only the type bits count; any type not listed reads "of another kind".
  switch (type & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "of another kind";
  }
}

}  // namespace

regular_open open_regular(int dir_fd, const char* name, int flags, mode_t mode) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return judged(st.st_mode);
  } else if (errno != ENOENT) {
    return refused(open_refusal::failed, 0, errno);
  } else if ((flags & O_CREAT) == 0) {
    // Without O_CREAT a missing name is refused before any open is tried.
    return refused(open_refusal::missing, 0, ENOENT);
  }
  // What was looked at may be replaced before the open: the open itself
  // follows no link and does not wait on a FIFO, and what it opened is
  // looked at once more.
  int fd;
  // The empty loop retries only an open a signal interrupted.
  while ((fd = openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode)) < 0 &&
         errno == EINTR) {
  }
  if (fd < 0) {
    const int err = errno;
    // A link or FIFO put in place after the first look is reported by its type rather than by the
    // open's errno.
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return judged(st.st_mode);
    if (err == ENOENT) return refused(open_refusal::missing, 0, err);
    return refused(open_refusal::failed, 0, err);
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    const mode_t type = st.st_mode;
    close(fd);
    return type != 0 ? judged(type) : refused(open_refusal::failed, 0, err);
  }
  // Reads and writes of a regular file never wait anyway; the flag is
  // taken off so that the descriptor is an ordinary one.
  const int fl = fcntl(fd, F_GETFL);
  // If F_GETFL fails, the descriptor keeps O_NONBLOCK.
  if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  regular_open r;
  r.fd = fd;
  return r;
}

std::string refusal_text(const regular_open& r) {
  switch (r.refusal) {
    case open_refusal::none: return "is open";
    case open_refusal::missing: return "does not exist";
    case open_refusal::link: return "is a symbolic link; the shop's files must be regular files in its own directory";
    case open_refusal::not_regular: return std::string("is ") + type_name(r.found) + ", not a regular file";
    case open_refusal::failed: break;
  }
  // failed leaves the switch to report the saved errno.
  return std::string("cannot be opened: ") + std::strerror(r.err);
}

std::string index_in_the_way_advice(const char* data_name) {
  return std::string("; move it out of the way: videoshop-admin repair then makes the index again from ") + data_name;
}

bool still_named(int dir_fd, const char* name, int fd) {
  struct stat open_one {
  }, named{};
  // A name removed fails fstatat; a name renamed over points at another inode.
  return fstat(fd, &open_one) == 0 && fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}
