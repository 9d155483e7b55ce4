#include "storage/shop_replace.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/disk/io.h"
#include "storage/disk/regular_file.h"
#include "storage/shop_handles.h"

std::string repair_temporary_path(const std::string& dir, std::size_t file) {
  return shop_path(dir, (std::string(".") + FILE_NAMES[file] + ".repair").c_str());
}

bool repair_at_work(const std::string& dir) {
  return lock_held_elsewhere(repair_temporary_path(dir, MISC_DAT), LOCK_SH);
}

shop_replacement::~shop_replacement() {
  for (std::size_t i = renamed_; i < written_; ++i) ::unlink(repair_temporary_path(dir_, i).c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

replace_fault shop_replacement::prepare(const shop_image& files) {
  for (std::size_t i = 0; i < FILE_COUNT; ++i) {
    const std::string tmp = repair_temporary_path(dir_, i);
    // Counted first: a file cut short by the failure is removed too.
    written_ = i + 1;
    if (!write_durable(tmp, files[i])) return {replace_fault::stage::write, tmp, errno};
  }
  static_assert(MISC_DAT == FILE_COUNT - 1, "misc.dat is renamed last");
  const std::string misc = repair_temporary_path(dir_, MISC_DAT);
  lock_fd_ = open_regular(AT_FDCWD, misc.c_str(), O_RDONLY).fd;
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return {replace_fault::stage::lock, misc, errno};
  return {};
}

replace_fault shop_replacement::rename_into_place() {
  for (; renamed_ < FILE_COUNT; ++renamed_) {
    const std::string tmp = repair_temporary_path(dir_, renamed_);
    if (::rename(tmp.c_str(), shop_path(dir_, FILE_NAMES[renamed_]).c_str()) != 0)
      return {replace_fault::stage::rename, tmp, errno};
  }
  return {};
}

bool write_durable(const std::string& path, const std::vector<u8>& bytes) {
  // Written as a new file: one left at the name (a stopped command's, or
  // a hard link to a file elsewhere) is never written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) return false;
  const regular_open r = open_regular(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  const int fd = r.fd;
  if (fd < 0) {
    // A refusal by what was found in the file's place leaves errno as an
    // earlier call left it: the caller's message needs the real reason.
    switch (r.refusal) {
      case open_refusal::link: errno = ELOOP; break;
      case open_refusal::not_regular: errno = S_ISDIR(r.found) ? EISDIR : EEXIST; break;
      default: errno = r.err; break;
    }
    return false;
  }
  const bool ok = write_full(fd, bytes.data(), bytes.size(), 0) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool sync_dir(const std::string& dir) {
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  const bool ok = ::fsync(d) == 0;
  ::close(d);
  return ok;
}
