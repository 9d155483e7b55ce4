/*
 * Writes an export's output to a path so that the final name never holds a half-written file, and
 * refuses paths that are the shop's own files. write_whole_file picks the route. A non-regular
 * target is streamed directly. A regular or new file is filled through fd_buf by fill, as an
 * O_TMPFILE file named by link_unnamed where /proc allows, else under temporary_path_beside's name
 * after remove_stale_temporaries, and is then renamed over the final path. Failures come back as
 * reason strings, not exceptions.
 */
#include "admin/out/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <streambuf>

#include "storage/disk/io.h"
#include "storage/disk/regular_file.h"
#include "storage/removed_log.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// Unlike dir_of, this keeps the slash, or is empty, so prefix_of(p) + name lands beside p:
// "a/b.csv" gives "a/".
std::string prefix_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Output straight to a descriptor: the writers gather their output into
// large blocks already.
class fd_buf : public std::streambuf {
 public:
  explicit fd_buf(int fd) : fd_(fd) {}
  bool failed() const { return failed_; }

 protected:
  // Writes all n bytes, looping over short writes and retrying on EINTR. A zero or failed write
  // keeps errno in err_ and makes every later call write nothing. This buffer has no put area, so
  // every insertion arrives here or in overflow.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (failed_) return 0;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(fd_, s + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        err_ = errno;
        return static_cast<std::streamsize>(done);
      }
      done += static_cast<std::size_t>(w);
    }
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 public:
  int err_ = 0;

 private:
  int fd_;
  bool failed_ = false;
};

// f's output into fd; false with the reason.
bool fill(int fd, const std::function<void(std::ostream&)>& f, bool durable, std::string& why) {
  fd_buf buf(fd);
  std::ostream out(&buf);
  f(out);
  out.flush();
  // The stream's state is checked as well as fd_buf's; a failure with no errno recorded is
  // reported as EIO.
  if (buf.failed() || !out) {
    why = std::strerror(buf.err_ != 0 ? buf.err_ : EIO);
    return false;
  }
  // The data reaches the disk before the caller renames, so a crash cannot show the new name over
  // missing bytes.
  if (durable && ::fsync(fd) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// Gives the unnamed file fd the name temp.
bool link_unnamed(int fd, const std::string& temp) {
  // The /proc link is tried first; linking the descriptor itself with AT_EMPTY_PATH is the second
  // attempt.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  return ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

std::string shop_file_at(const shop_dir& shop, const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return "";
  const shop_fds& fds = shop.fds();
  // Compared with the files the shop holds open, so a second hard link or a symlink to one of them
  // is caught too.
  for (std::size_t i = 0; i < FILE_COUNT; ++i) {
    struct stat s {};
    if (fds[i] >= 0 && ::fstat(fds[i], &s) == 0 && same_file(s, target))
      return path + " is the shop's " + FILE_NAMES[i] + ": write the export elsewhere";
  }
  for (const char* name : {JOURNAL_NAME, REMOVED_LOG_NAME}) {
    struct stat j {};
    if (::stat(shop_path(shop.path(), name).c_str(), &j) == 0 && same_file(j, target))
      return path + " is the shop's " + name + ": write the export elsewhere";
  }
  return "";
}

std::string temporary_path_beside(const std::string& final_path) {
  const std::string suffix = ".partial-" + std::to_string(::getpid());
  const long max = ::pathconf(dir_of(final_path).c_str(), _PC_NAME_MAX);
  const std::size_t longest = max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
  std::string base = base_of(final_path);
  // Example: "out/v.csv" in process 1234 becomes "out/.v.csv.partial-1234"; with a 255-byte limit
  // and a 250-byte base, 1+250+13 exceeds 255, so the base is cut to 241 bytes.
  if (1 + base.size() + suffix.size() > longest) base.resize(longest - 1 - suffix.size());
  return prefix_of(final_path) + "." + base + suffix;
}

void remove_stale_temporaries(const std::string& final_path) {
  // The temporary name of another process: the same start, another number.
  const std::string mine = base_of(temporary_path_beside(final_path));
  // Keeps everything up to the last dash, e.g. ".v.csv.partial-", so only this path's temporaries
  // match.
  const std::string start = mine.substr(0, mine.rfind('-') + 1);
  DIR* d = ::opendir(dir_of(final_path).c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= start.size() || name.compare(0, start.size(), start) != 0) continue;
    const std::string digits = name.substr(start.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // A file is removed only when kill reports no such process; a living process, even one this
    // user may not signal (EPERM), keeps its file.
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      ::unlink((prefix_of(final_path) + name).c_str());
  }
  ::closedir(d);
}

bool write_whole_file(const std::string& path, const std::function<void(std::ostream&)>& f, std::string& error,
                      bool durable) {
  struct stat s {};
  std::string final_path = path;
  const bool exists = ::stat(path.c_str(), &s) == 0;
  // A terminal, pipe or device cannot be replaced by rename, so it is written in place with no
  // temporary.
  if (exists && !S_ISREG(s.st_mode)) {
    std::ofstream direct(path, std::ios::binary);
    if (!direct) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    f(direct);
    direct.flush();
    if (!direct) error = "writing " + path + " failed";
    return static_cast<bool>(direct);
  }
  if (exists) {
    // Through a link: the file it names is replaced, not the link.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      final_path = real;
      std::free(real);
    }
  }
  const mode_t mode = exists ? (s.st_mode & 07777) : 0666;
  const std::string temp = temporary_path_beside(final_path);
  std::string why;
  // Unnamed while it is written: a killed export leaves nothing behind.
  // It is named through /proc at the end: without /proc it is not tried.
  int fd = ::access("/proc/self/fd", X_OK) == 0
               ? ::open(dir_of(final_path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)
               : -1;
  const bool unnamed = fd >= 0;
  // With no O_TMPFILE file, the named temporary is created with O_EXCL, so the open fails rather
  // than share a name that already exists.
  if (!unnamed) {
    remove_stale_temporaries(final_path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  // link_unnamed reports through errno, so the comma expression stores its reason in why and
  // yields false.
  const bool ok =
      fill(fd, f, durable, why) && (!unnamed || link_unnamed(fd, temp) || (why = std::strerror(errno), false));
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), final_path.c_str()) != 0) {
    error = "writing " + path + " failed: " + (ok ? std::strerror(errno) : why);
    if (ok || !unnamed) ::unlink(temp.c_str());  // an unnamed file that failed has no name to take away
    return false;
  }
  // The directory sync makes the rename itself durable; if it fails, the new file is already in
  // place.
  if (durable && !sync_dir(dir_of(final_path))) {
    error = "syncing the directory of " + path + " failed: " + std::strerror(errno);
    return false;
  }
  return true;
}
