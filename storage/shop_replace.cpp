#include "storage/shop_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/disk/crc32.h"
#include "storage/disk/io.h"
#include "storage/disk/regular_file.h"
#include "storage/log/decoded_log.h"
#include "storage/removed_log.h"
#include "storage/shop_handles.h"

namespace {

constexpr const char* INTENT_FIRST_LINE = "videoshop replacement";
constexpr std::size_t REMOVED_TEMPORARY = FILE_COUNT;  // removed.dat's new file, after the six

std::string temporary_path(const std::string& dir, const std::string& name) {
  return shop_path(dir, ("." + name + ".repair").c_str());
}

std::string intent_path(const std::string& dir) { return shop_path(dir, REPLACE_INTENT_NAME); }

// The names an intent may name: the six, removed.dat and the journal.
bool shop_name(const std::string& name) {
  for (const char* n : FILE_NAMES)
    if (name == n) return true;
  return name == REMOVED_LOG_NAME || name == JOURNAL_NAME;
}

struct intent_step {
  bool put;  // else remove
  std::string name;
};

std::string intent_text(const std::vector<intent_step>& steps) {
  std::string body = std::string(INTENT_FIRST_LINE) + "\n";
  for (const intent_step& s : steps) body += (s.put ? "put " : "remove ") + s.name + "\n";
  char check[32];
  std::snprintf(check, sizeof check, "check %08x\n",
                crc32(std::span<const u8>(reinterpret_cast<const u8*>(body.data()), body.size())));
  return body + check;
}

// The steps of an intent's text; false when it is not one whole (its
// checksum, made over what it lists, fails).
bool parse_intent(const std::vector<u8>& bytes, std::vector<intent_step>& steps) {
  const std::string text(bytes.begin(), bytes.end());
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.rfind("check ", 0) != 0) {
    const bool put = line.rfind("put ", 0) == 0;
    if (!put && line.rfind("remove ", 0) != 0) return false;
    const std::string name = line.substr(put ? 4 : 7);
    if (!shop_name(name)) return false;
    steps.push_back({put, name});
  }
  return intent_text(steps) == text;
}

// Steps 3 and 4 of the rule: every one of them may have been made before.
replace_finish carry_out(const std::string& dir, const std::vector<intent_step>& steps) {
  const auto failed = [](const std::string& path) {
    return replace_finish{replace_finish::state::failed, path, errno};
  };
  for (const intent_step& s : steps) {
    const std::string path = shop_path(dir, s.name.c_str());
    if (s.put) {
      const std::string tmp = temporary_path(dir, s.name);
      if (::rename(tmp.c_str(), path.c_str()) != 0 && errno != ENOENT) return failed(tmp);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return failed(path);
    }
  }
  if (!sync_dir(dir)) return failed(dir);
  if (::unlink(intent_path(dir).c_str()) != 0 && errno != ENOENT) return failed(intent_path(dir));
  if (!sync_dir(dir)) return failed(dir);
  return {replace_finish::state::finished, "", 0};
}

// An exclusive lock on path taken without waiting; true (fd kept in
// held) when taken, when there is no such file or when the file system
// has no locks.
bool lock_if_there(const std::string& path, int& held) {
  held = open_regular(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK).fd;
  if (held < 0) return true;
  while (::flock(held, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno != EWOULDBLOCK;
  }
  return true;
}

}  // namespace

std::string repair_temporary_path(const std::string& dir, std::size_t file) {
  return temporary_path(dir, file < FILE_COUNT ? FILE_NAMES[file] : REMOVED_LOG_NAME);
}

bool repair_at_work(const std::string& dir) {
  struct stat st {};
  return ::lstat(intent_path(dir).c_str(), &st) == 0 ||
         lock_held_elsewhere(repair_temporary_path(dir, MISC_DAT), LOCK_SH);
}

shop_replacement::~shop_replacement() {
  if (prepared_ && !committed_) {
    for (std::size_t i = 0; i <= REMOVED_TEMPORARY; ++i) ::unlink(repair_temporary_path(dir_, i).c_str());
    ::unlink(temporary_path(dir_, REPLACE_INTENT_NAME).c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

replace_fault shop_replacement::prepare(const shop_image& files, removed_fate removed,
                                        const std::vector<u8>& new_removed, bool journal_emptied) {
  removed_ = removed;
  journal_emptied_ = journal_emptied;
  prepared_ = true;
  // Litter of a replacement stopped before its intent goes first: a put
  // names only the files written here.
  for (std::size_t i = 0; i <= REMOVED_TEMPORARY; ++i) ::unlink(repair_temporary_path(dir_, i).c_str());
  for (std::size_t i = 0; i < FILE_COUNT; ++i) {
    const std::string tmp = repair_temporary_path(dir_, i);
    if (!write_durable(tmp, files[i])) return {replace_fault::stage::write, tmp, errno};
  }
  if (removed == removed_fate::replace) {
    const std::string tmp = repair_temporary_path(dir_, REMOVED_TEMPORARY);
    if (!write_durable(tmp, new_removed)) return {replace_fault::stage::write, tmp, errno};
  }
  const std::string misc = repair_temporary_path(dir_, MISC_DAT);
  lock_fd_ = open_regular(AT_FDCWD, misc.c_str(), O_RDONLY).fd;
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return {replace_fault::stage::lock, misc, errno};
  if (!sync_dir(dir_)) return {replace_fault::stage::write, dir_, errno};
  return {};
}

replace_fault shop_replacement::rename_into_place() {
  std::vector<intent_step> steps;
  if (removed_ == removed_fate::replace) steps.push_back({true, REMOVED_LOG_NAME});
  static_assert(MISC_DAT == FILE_COUNT - 1, "misc.dat is renamed last");
  for (std::size_t i = 0; i < MISC_DAT; ++i) steps.push_back({true, FILE_NAMES[i]});
  if (!journal_emptied_) steps.push_back({false, JOURNAL_NAME});
  if (removed_ == removed_fate::remove) steps.push_back({false, REMOVED_LOG_NAME});
  steps.push_back({true, FILE_NAMES[MISC_DAT]});
  const std::string text = intent_text(steps);
  const std::string written = temporary_path(dir_, REPLACE_INTENT_NAME);
  const std::string intent = intent_path(dir_);
  if (!write_durable(written, std::vector<u8>(text.begin(), text.end())))
    return {replace_fault::stage::intent, written, errno};
  if (::rename(written.c_str(), intent.c_str()) != 0) {
    const int e = errno;
    ::unlink(written.c_str());
    return {replace_fault::stage::intent, intent, e};
  }
  // With the intent in place the new shop is the shop (made durable by the
  // directory's sync): a fault after it is a replacement the next open
  // finishes, and its new files stay for it.
  committed_ = true;
  if (!sync_dir(dir_)) return {replace_fault::stage::rename, dir_, errno};
  const replace_finish done = carry_out(dir_, steps);
  if (done.is == replace_finish::state::failed) return {replace_fault::stage::rename, done.path, done.err};
  return {};
}

replace_finish finish_replacement(const std::string& dir) {
  struct stat st {};
  if (::lstat(intent_path(dir).c_str(), &st) != 0) return {};
  int misc = -1, fresh = -1;
  replace_finish r{replace_finish::state::at_work, "", 0};
  if (lock_if_there(shop_path(dir, FILE_NAMES[MISC_DAT]), misc) &&
      lock_if_there(repair_temporary_path(dir, MISC_DAT), fresh)) {
    // Read under the locks: the one who held them may have finished it.
    const regular_open o = open_regular(AT_FDCWD, intent_path(dir).c_str(), O_RDONLY | O_NONBLOCK);
    std::vector<u8> bytes;
    std::vector<intent_step> steps;
    if (o.refusal == open_refusal::missing)
      r = {};
    else if (o.fd < 0 || !read_whole(o.fd, bytes, whole_read::up_to_end))
      r = {replace_finish::state::failed, intent_path(dir), o.fd < 0 ? o.err : errno};
    else if (!parse_intent(bytes, steps))
      r = {replace_finish::state::failed, intent_path(dir), EBADMSG};
    else
      r = carry_out(dir, steps);
    if (o.fd >= 0) ::close(o.fd);
  }
  if (fresh >= 0) ::close(fresh);
  if (misc >= 0) ::close(misc);
  return r;
}

std::string replace_fault_text(const replace_fault& f, const char* nothing_done) {
  const std::string why = f.path + ": " + std::strerror(f.err);
  switch (f.at) {
    case replace_fault::stage::none: break;
    case replace_fault::stage::write: return "cannot write " + why + "; " + nothing_done;
    case replace_fault::stage::lock: return "cannot lock " + why + "; " + nothing_done;
    case replace_fault::stage::intent: return "cannot write the intent " + why + "; " + nothing_done;
    case replace_fault::stage::rename:
      return "putting the new files in place stopped at " + why +
             "; the next start of videoshop or of any videoshop-admin command in the directory finishes it";
  }
  return "";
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
  // "" is the current directory, as for shop_path.
  const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  const bool ok = ::fsync(d) == 0;
  ::close(d);
  return ok;
}
