#include "storage/shop_handles.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/shop_replace.h"

namespace {

// Data files are not programs: made rw for everyone, less the umask.
constexpr mode_t FILE_MODE = 0666;

// A repair renames its six new files over the old ones, misc.dat last:
// files opened across those renames are half old, half new, and a lock
// won on a misc.dat renamed over locks nothing.  Opened again then, this
// many times in all.
constexpr int TRIES = 3;

// The program takes misc.dat (and its lock) before anything else, so that
// a second copy is refused before it looks further; the data tools go in
// the files' own order, naming the first file that is wrong.
constexpr std::array<int, FILE_COUNT> PROGRAM_ORDER = {MISC_DAT,     TRANSACTION_DAT, CUSTOMER_DAT,
                                                       CUSTOMER_IDX, VIDEO_DAT,       VIDEO_IDX};
constexpr std::array<int, FILE_COUNT> FILE_ORDER = {TRANSACTION_DAT, CUSTOMER_DAT, CUSTOMER_IDX,
                                                    VIDEO_DAT,       VIDEO_IDX,    MISC_DAT};

std::string path_of(const std::string& dir, int file) {
  return shop_path(dir, FILE_NAMES[static_cast<std::size_t>(file)]);
}

shop_refusal refusal(shop_refusal_kind kind, int file = -1, regular_open found = {}) {
  return shop_refusal{.kind = kind, .file = file, .found = found, .path = {}};
}

// flock without waiting, a call interrupted by a signal tried again: 0,
// or the errno.
int try_lock(int fd, int op) {
  while (flock(fd, op | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

enum class lock_taken { locked, held, unsupported };

lock_taken take_lock(int fd, shop_use use) {
  const int err = try_lock(fd, use == shop_use::read ? LOCK_SH : LOCK_EX);
  if (err == 0) return lock_taken::locked;
  return err == EWOULDBLOCK ? lock_taken::held : lock_taken::unsupported;
}

// Who holds a lock the program could not take: videoshop-admin's reading
// commands hold a shared one while they read, another copy of the program
// an exclusive one.  A shared lock of our own tells which.
shop_refusal_kind holder(const std::string& dir) {
  const regular_open probe = open_regular(AT_FDCWD, path_of(dir, MISC_DAT).c_str(), O_RDONLY);
  const bool readers_only = probe.fd >= 0 && try_lock(probe.fd, LOCK_SH) == 0;
  if (probe.fd >= 0) close(probe.fd);
  return readers_only ? shop_refusal_kind::being_read : shop_refusal_kind::program_running;
}

}  // namespace

std::string shop_path(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

shop_handles::shop_handles(shop_handles&& other) noexcept
    : fds_(other.fds_), missing_(other.missing_), made_(other.made_), locked_(other.locked_) {
  other.fds_.fill(-1);
}

shop_handles& shop_handles::operator=(shop_handles&& other) noexcept {
  if (this != &other) {
    close_all();
    fds_ = other.fds_;
    missing_ = other.missing_;
    made_ = other.made_;
    locked_ = other.locked_;
    other.fds_.fill(-1);
  }
  return *this;
}

void shop_handles::close_all() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void shop_handles::release_lock() {
  if (locked_ && fds_[MISC_DAT] >= 0) flock(fds_[MISC_DAT], LOCK_UN);
}

shop_fds shop_handles::release() {
  const shop_fds fds = fds_;
  fds_.fill(-1);
  return fds;
}

bool lock_held_elsewhere(const std::string& path, int op) {
  const regular_open r = open_regular(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
  if (r.fd < 0) return false;
  const bool held = try_lock(r.fd, op) == EWOULDBLOCK;
  close(r.fd);
  return held;
}

bool files_still_named(const std::string& dir, const shop_fds& fds) {
  for (int f = 0; f < FILE_COUNT; ++f) {
    const int fd = fds[static_cast<std::size_t>(f)];
    if (fd >= 0 && !still_named(AT_FDCWD, path_of(dir, f).c_str(), fd)) return false;
  }
  return true;
}

shop_refusal open_shop_files(const std::string& dir, shop_use use, shop_handles& out,
                             const std::function<void(const shop_handles&)>& before_making) {
  const int flags = use == shop_use::read ? O_RDONLY : O_RDWR;
  const auto& order = use == shop_use::program ? PROGRAM_ORDER : FILE_ORDER;
  for (int tries = 1;; ++tries) {
    // A replacement of the files stopped part-way is finished before
    // anything is opened (storage/shop_replace.h); one at work is left to
    // itself and found by its locks.
    if (const replace_finish f = finish_replacement(dir); f.is == replace_finish::state::failed) {
      shop_refusal r = refusal(shop_refusal_kind::unfinished_replacement);
      r.found.err = f.err;
      r.path = f.path;
      return r;
    }
    shop_handles s;
    // Each file that exists is looked at and opened; a missing one is made
    // only once every other was looked at.
    for (const int f : order) {
      const auto i = static_cast<std::size_t>(f);
      const regular_open r = open_regular(AT_FDCWD, path_of(dir, f).c_str(), flags);
      s.fds_[i] = r.fd;
      s.missing_[i] = r.refusal == open_refusal::missing;
      // A directory cannot be opened or made as the program's file: its
      // start names it when the making fails, after the other files were
      // made as before.
      const bool to_make =
          use != shop_use::read &&
          (s.missing_[i] || (use == shop_use::program && r.refusal == open_refusal::not_regular && S_ISDIR(r.found)));
      if (r.fd < 0 && !to_make) return refusal(shop_refusal_kind::file, f, r);
      if (f != MISC_DAT || r.fd < 0) continue;
      const lock_taken lock = take_lock(r.fd, use);
      s.locked_ = lock == lock_taken::locked;
      if (lock != lock_taken::held || use == shop_use::read) continue;
      return refusal(use == shop_use::program ? holder(dir) : shop_refusal_kind::program_running);
    }
    if (!files_still_named(dir, s.fds_)) {
      if (tries < TRIES) continue;
      // The program goes on with the files it has (as a start did before
      // a repair ran); a data tool asks for another try.
      if (use != shop_use::program) return refusal(shop_refusal_kind::replaced);
    }
    if (before_making) before_making(s);
    for (int f = 0; f < FILE_COUNT; ++f) {
      const auto i = static_cast<std::size_t>(f);
      if (s.fds_[i] >= 0) continue;
      // Made exclusively: a file made by another at the same moment is
      // not truncated.  The program then opens it (a copy started at the
      // same moment is found by the lock); repair says so.
      regular_open r = open_regular(AT_FDCWD, path_of(dir, f).c_str(), O_RDWR | O_CREAT | O_EXCL, FILE_MODE);
      s.made_[i] = r.fd >= 0;
      if (r.fd < 0 && r.err == EEXIST && use == shop_use::program)
        r = open_regular(AT_FDCWD, path_of(dir, f).c_str(), O_RDWR);
      if (r.fd < 0) return refusal(shop_refusal_kind::cannot_make, f, r);
      s.fds_[i] = r.fd;
      if (f != MISC_DAT) continue;
      const lock_taken lock = take_lock(r.fd, use);
      s.locked_ = lock == lock_taken::locked;
      if (lock == lock_taken::held)
        return refusal(use == shop_use::program ? holder(dir) : shop_refusal_kind::program_running);
    }
    out = std::move(s);
    return {};
  }
}

storage_fatal program_refusal(const shop_refusal& r) {
  switch (r.kind) {
    case shop_refusal_kind::none: break;
    case shop_refusal_kind::file:
    case shop_refusal_kind::cannot_make: {
      // A link, FIFO, device or socket is named for what it is; what can
      // be neither opened nor made otherwise (a directory, a file we may
      // not open) is the fixed line.
      const regular_open& found = r.found;
      if (found.refusal == open_refusal::link || (found.refusal == open_refusal::not_regular && !S_ISDIR(found.found)))
        return storage_fatal{.kind = fatal_kind::not_regular, .file = r.file, .found = found.found};
      return storage_fatal{.kind = fatal_kind::cannot_create, .file = r.file};
    }
    case shop_refusal_kind::program_running:
    case shop_refusal_kind::replaced: return storage_fatal{.kind = fatal_kind::already_running};
    case shop_refusal_kind::being_read: return storage_fatal{.kind = fatal_kind::being_read};
    case shop_refusal_kind::unfinished_replacement: return storage_fatal{.kind = fatal_kind::write_error};
  }
  return storage_fatal{.kind = fatal_kind::cannot_create, .file = r.file};
}

std::string admin_refusal(const shop_refusal& r, const std::string& dir) {
  const std::string p = r.file >= 0 ? path_of(dir, r.file) : dir;
  switch (r.kind) {
    case shop_refusal_kind::none: break;
    case shop_refusal_kind::file: {
      std::string s = p + " " + refusal_text(r.found);
      if (r.found.refusal == open_refusal::missing) s += "; videoshop-admin repair makes it again";
      if (r.found.refusal == open_refusal::not_regular && is_index_file(r.file))
        s += index_in_the_way_advice(FILE_NAMES[layout_of(r.file).file]);
      return s;
    }
    case shop_refusal_kind::cannot_make:
      return p + " was missing and " +
             (r.found.refusal == open_refusal::failed ? refusal_text(r.found) : "is now " + refusal_text(r.found));
    case shop_refusal_kind::program_running:
    case shop_refusal_kind::being_read:
      return "videoshop is running in " + dir + " (it holds the lock on misc.dat): close it first";
    case shop_refusal_kind::replaced:
      return "the files of " + dir + " were replaced while they were opened (by videoshop-admin repair?); try again";
    case shop_refusal_kind::unfinished_replacement:
      return "a replacement of the files of " + dir + " (by videoshop-admin restore or repair) was stopped part-way" +
             " and cannot be finished: " + r.path + ": " +
             (r.found.err == EBADMSG ? std::string("damaged") : std::string(std::strerror(r.found.err)));
  }
  return "";
}
