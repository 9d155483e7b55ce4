/*
 * Keeps an export off the shop's own files and writes it whole. shop_file_at matches the target by
 * device and inode against each open shop descriptor and the journal, whatever name the target is
 * given. write_whole_file sends a regular or new file through a temporary that is renamed over it
 * only after the stream succeeds.
 */
#include "admin/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both fields must match: an inode number alone repeats across file systems.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string shop_file_at(const shop_dir& shop, const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return "";
  const shop_fds& fds = shop.fds();
  for (std::size_t i = 0; i < FILE_COUNT; ++i) {
    struct stat s {};
    if (fds[i] >= 0 && ::fstat(fds[i], &s) == 0 && same_file(s, target))
      return path + " is the shop's " + FILE_NAMES[i] + ": write the export elsewhere";
  }
  struct stat j {};
  if (::stat(shop_path(shop.path(), JOURNAL_NAME).c_str(), &j) == 0 && same_file(j, target))
    return path + " is the shop's " + JOURNAL_NAME + ": write the export elsewhere";
  return "";
}

bool write_whole_file(const std::string& path, const std::function<void(std::ostream&)>& f, std::string& error) {
  struct stat s {};
  std::string final_path = path;
  const bool exists = ::stat(path.c_str(), &s) == 0;
  // A terminal, pipe or device cannot be renamed over, so it gets the output as it comes.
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
  const std::size_t slash = final_path.rfind('/');
  // Kept in the final file's directory so the rename stays on one file system: "out/a.csv" from
  // process 1234 becomes "out/.a.csv.partial-1234".
  const std::string temp = (slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1)) + "." +
                           final_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".partial-" +
                           std::to_string(::getpid());
  // O_EXCL refuses a name already taken; a replaced file's permission bits carry over, and a new
  // file gets 0666 less the umask.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? (s.st_mode & 07777) : 0666);
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  bool ok;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) f(out);
    out.flush();
    ok = static_cast<bool>(out);
  }
  if (!ok || ::rename(temp.c_str(), final_path.c_str()) != 0) {
    error = "writing " + path + " failed" + (ok ? std::string(": ") + std::strerror(errno) : std::string());
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}
