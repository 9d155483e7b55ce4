#include "admin/shop_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/io.h"
#include "storage/log_overlay.h"

namespace {

// Each file whole, in large reads.  false: a file shrank while it was read
// (cut short from outside: the program only ever lengthens one) or a read
// failed.
bool copy_files(const shop_dir& shop, shop_image& out, std::string& error) {
  for (std::size_t i = 0; i < FILE_COUNT; ++i) {
    const off_t size = file_size(shop.fds()[i]);
    if (size < 0) {
      error = shop_path(shop.path(), FILE_NAMES[i]) + ": " + std::strerror(errno);
      return false;
    }
    out[i].resize(static_cast<std::size_t>(size));
    if (size > 0 && !read_full(shop.fds()[i], out[i].data(), out[i].size(), 0)) {
      error = shop_path(shop.path(), FILE_NAMES[i]) + ": cannot be read";
      return false;
    }
  }
  return true;
}

}  // namespace

bool has_changes(const decoded_log& log) { return log.state == log_state::committed; }

bool read_between_changes(const shop_dir& shop, const beside_options& beside, const between_changes_reader& read,
                          std::string& error) {
  // Under the lock nothing writes: the journal as the open found it is the
  // one to lay over, without looking again.
  if (shop.locked()) {
    std::string read_error;
    if (read(shop.journal_log(), 1, read_error)) return true;
    error = read_error;
    return false;
  }
  using clock = std::chrono::steady_clock;
  const auto give_up = clock::now() + beside.patience;
  int steady_refusals = 0;
  std::string last_error;
  for (int tries = 1;; ++tries) {
    journal_look before, after;
    if (!shop.look_at_journal(before, error)) return false;
    std::string read_error;
    const bool was_read = read(before.log, tries, read_error);
    if (beside.after_copy) beside.after_copy();
    if (!shop.look_at_journal(after, error)) return false;
    if (before.files_replaced || after.files_replaced) {
      error =
          "the files of " + shop.path() + " were replaced while they were read (by videoshop-admin repair?); try again";
      return false;
    }
    const log_state state = before.log.state;
    if (before.same_as(after)) {
      if (state == log_state::none || has_changes(before.log)) {
        if (was_read) return true;
        // A file read short beside the program, cut short from outside:
        // looked at again until the patience runs out.
        last_error = read_error;
      } else if (state != log_state::unreadable && ++steady_refusals >= 3) {
        // A log the program would refuse, and not for a moment (a look
        // taken while a change was half written can be): no view of the
        // files is then the state after a finished change.
        error = std::string(JOURNAL_NAME) + " is " + journal_problem(state) + ": the files of " + shop.path() +
                " cannot be read as a finished change left them; videoshop-admin repair sets it aside once videoshop "
                "is closed";
        return false;
      }
    }
    if (clock::now() >= give_up) {
      error = "videoshop is changing the files in " + shop.path() +
              " faster than they can be read: no view of them between two changes in " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(beside.patience).count()) + " s (" +
              std::to_string(tries) + " tries" + (last_error.empty() ? "" : "; last: " + last_error) + "); try again";
      return false;
    }
    // A change is a few writes: give it a moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(tries, 20)));
  }
}

std::optional<shop_snapshot> shop_snapshot::take(const shop_dir& shop, std::string& error,
                                                 const beside_options& beside) {
  // The files are copied, and the finished changes of the journal laid
  // over the copies.  Beside the running program, a change is written to
  // the files only once it is whole in the journal, and a checkpoint
  // starts a new log, so a change whose writes could be in the copies is
  // either in the first look (and laid over) or moves the second.  Under the lock
  // they are copied too, not mapped: the reader lets go of the lock once
  // it has its copy, and a program started then writes to the files a
  // mapping would show.
  std::optional<shop_snapshot> taken;
  const bool ok = read_between_changes(
      shop, beside,
      [&](const decoded_log& log, int tries, std::string& e) {
        shop_image files;
        if (!copy_files(shop, files, e)) return false;
        if (has_changes(log)) {
          const log_overlay overlay(log);
          for (std::size_t i = 0; i < FILE_COUNT; ++i) overlay.lay_over(static_cast<int>(i), files[i]);
        }
        taken.emplace(of_bytes(std::move(files)));
        taken->tries_ = tries;
        taken->journal_ = log.state;
        return true;
      },
      error);
  return ok ? std::move(taken) : std::nullopt;
}

shop_snapshot shop_snapshot::of_bytes(shop_image files) {
  shop_snapshot s;
  s.copies_ = std::move(files);
  for (std::size_t i = 0; i < FILE_COUNT; ++i) s.views_[i] = s.copies_[i];
  return s;
}

shop_snapshot::shop_snapshot(shop_snapshot&& other) noexcept
    : views_(other.views_), copies_(std::move(other.copies_)), tries_(other.tries_), journal_(other.journal_) {
  // A vector's heap block stays where it is when the vector is moved, so
  // the views of copies stay valid.
  other.views_ = {};
}

shop_snapshot::~shop_snapshot() = default;
