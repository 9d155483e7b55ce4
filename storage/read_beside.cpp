#include "storage/read_beside.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "storage/disk/io.h"
#include "storage/shop_handles.h"
#include "storage/shop_replace.h"

regular_open look_at_journal(const std::string& dir, const shop_fds& fds, journal_look& out) {
  out = journal_look{};
  out.repair_at_work = repair_at_work(dir);
  out.files_replaced = !files_still_named(dir, fds);
  regular_open j = open_regular(AT_FDCWD, shop_path(dir, JOURNAL_NAME).c_str(), O_RDONLY);
  if (j.fd < 0) return j;
  struct stat st {};
  if (fstat(j.fd, &st) == 0) {
    out.exists = true;
    out.inode = st.st_ino;
    out.size = st.st_size;
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.log = read_log(j.fd, fds, real_io());
  } else {
    out.log.state = log_state::unreadable;
  }
  ::close(j.fd);
  j.fd = -1;
  return j;
}

bool journal_look::same_as(const journal_look& o) const {
  return !repair_at_work && !o.repair_at_work && exists == o.exists && inode == o.inode && size == o.size &&
         mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && log.state == o.log.state && log.salt == o.log.salt &&
         log.changes == o.log.changes && log.end == o.log.end;
}

between_outcome read_between_changes(const std::string& dir, const shop_fds& fds, bool locked,
                                     const decoded_log& under_lock, const beside_options& beside,
                                     const between_changes_reader& read) {
  between_outcome out;
  // Under the lock nothing writes: the journal as the open found it is the
  // one to lay over, without looking again.
  if (locked) {
    out.tries = 1;
    if (!read(under_lock, 1, out.read_error)) out.fault = between_fault::read_failed;
    return out;
  }
  using clock = std::chrono::steady_clock;
  const auto give_up = clock::now() + beside.patience;
  int steady_refusals = 0;
  for (out.tries = 1;; ++out.tries) {
    journal_look before, after;
    out.journal_open = look_at_journal(dir, fds, before);
    if (out.journal_open.refusal != open_refusal::none && out.journal_open.refusal != open_refusal::missing) {
      out.fault = between_fault::journal_unopenable;
      return out;
    }
    std::string read_error;
    const bool was_read = read(before.log, out.tries, read_error);
    if (beside.after_copy) beside.after_copy();
    out.journal_open = look_at_journal(dir, fds, after);
    if (out.journal_open.refusal != open_refusal::none && out.journal_open.refusal != open_refusal::missing) {
      out.fault = between_fault::journal_unopenable;
      return out;
    }
    if (before.files_replaced || after.files_replaced) {
      out.fault = between_fault::files_replaced;
      return out;
    }
    const log_state state = before.log.state;
    if (before.same_as(after)) {
      if (state == log_state::none || state == log_state::committed) {
        if (was_read) return out;
        // A file read short beside the program, cut short from outside:
        // looked at again until the patience runs out.
        out.read_error = read_error;
      } else if (state != log_state::unreadable && ++steady_refusals >= 3) {
        // A log the program would refuse, and not for a moment (a look
        // taken while a change was half written can be): no reading of
        // the files is then the state after a finished change.
        out.fault = between_fault::journal_refused;
        out.refused_state = state;
        return out;
      }
    }
    if (clock::now() >= give_up) {
      out.fault = between_fault::too_busy;
      return out;
    }
    // A change is a few writes: give it a moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(out.tries, 20)));
  }
}
