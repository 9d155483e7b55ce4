#pragma once
// The six files' bytes as one view for the commands that only read, so
// that walking a million records costs no system call per record, and a
// view that is the state after some finished change, never half of one:
//   - under the shared lock (the program is not running) each file is
//     read whole in large blocks: no one writes while they are read, and
//     the copy stays the same after the reader lets go of the lock (a
//     program started then writes to the files, not to the copy).
//     Finished changes a journal holds (a run that ended without its
//     checkpoint) are laid over the copies, as the program's next start
//     will make them;
//   - beside the running program the files are copied, following the
//     readers' procedure (storage/read_beside.h): the journal is looked
//     at, the files copied, the journal looked at again; if a change or
//     checkpoint came between, all again; otherwise the finished changes
//     of the journal are laid over the copies, which finishes any change
//     whose writes were under way.  A view that cannot be had within a
//     bounded time is refused.  (check follows the same procedure over
//     the files themselves.)
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admin/view/shop_dir.h"
#include "storage/disk/layout.h"

// storage's read_between_changes over the shop's files, with what stops
// it put into words: false, with the reason.
bool read_between_changes(const shop_dir& shop, const beside_options& beside, const between_changes_reader& read,
                          std::string& error);

class shop_snapshot {
 public:
  // Nothing, with the reason in error, when a file cannot be read or no
  // consistent view could be had in time.
  static std::optional<shop_snapshot> take(const shop_dir& shop, std::string& error, const beside_options& beside = {});
  shop_snapshot(shop_snapshot&&) noexcept = default;
  shop_snapshot(const shop_snapshot&) = delete;

  // A file's bytes, by its shop_file number.
  std::span<const u8> file(std::size_t i) const { return copies_[i]; }
  const shop_image& files() const { return copies_; }
  // Views taken beside the running program: how many times the files were
  // copied before a copy held still (1: the first did).
  int copies_taken() const { return tries_; }
  // What the journal held when the view was taken: none, finished changes
  // (laid over the view), or a log the program would refuse.
  log_state journal() const { return journal_; }

 private:
  shop_snapshot() = default;
  shop_image copies_;
  int tries_ = 0;
  log_state journal_ = log_state::none;
};
