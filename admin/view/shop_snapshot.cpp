#include "admin/view/shop_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/disk/io.h"
#include "storage/log/log_overlay.h"
#include "storage/messages.h"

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

bool read_between_changes(const shop_dir& shop, const beside_options& beside, const between_changes_reader& read,
                          std::string& error) {
  const between_outcome got =
      read_between_changes(shop.path(), shop.fds(), shop.locked(), shop.journal_log(), beside, read);
  const std::string& dir = shop.path();
  switch (got.fault) {
    case between_fault::none: return true;
    case between_fault::read_failed: error = got.read_error; break;
    case between_fault::journal_unopenable: error = journal_unopenable(dir, got.journal_open); break;
    case between_fault::files_replaced:
      error = "the files of " + dir + " were replaced while they were read (by videoshop-admin repair?); try again";
      break;
    case between_fault::journal_refused:
      error = std::string(JOURNAL_NAME) + " is " + journal_problem(got.refused_state) + ": the files of " + dir +
              " cannot be read as a finished change left them; once videoshop is closed, videoshop-admin " +
              REPAIR_KEEPS_JOURNAL;
      break;
    case between_fault::too_busy:
      error = "videoshop is changing the files in " + dir +
              " faster than they can be read: no view of them between two changes in " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(beside.patience).count()) + " s (" +
              std::to_string(got.tries) + " tries" + (got.read_error.empty() ? "" : "; last: " + got.read_error) +
              "); try again";
      break;
  }
  return false;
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
        if (log.state == log_state::committed) {
          const log_overlay overlay(log);
          for (std::size_t i = 0; i < FILE_COUNT; ++i) overlay.lay_over(static_cast<int>(i), files[i]);
        }
        taken.emplace(shop_snapshot());
        taken->copies_ = std::move(files);
        taken->tries_ = tries;
        taken->journal_ = log.state;
        return true;
      },
      error);
  return ok ? std::move(taken) : std::nullopt;
}
