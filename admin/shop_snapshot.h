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
//     procedure for readers written at the top of storage/file_set.cpp:
//     the journal is looked at, the files copied, the journal looked at
//     again; if a change or checkpoint came between, all again; otherwise
//     the finished changes of the journal are laid over the copies, which
//     finishes any change whose writes were under way.  A view that cannot
//     be had within a bounded time is refused.  (check follows the same
//     procedure, read_between_changes, over the files themselves.)
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admin/shop_dir.h"
#include "storage/layout.h"

// How a view is had beside the running program.
struct beside_options {
  // How long a reader beside the program tries before it gives up (a
  // change takes milliseconds; a copy of a large shop a second).
  std::chrono::milliseconds patience = std::chrono::seconds(10);
  // Called after each copy, before the journal is looked at again: a
  // seam for tests that change the journal there.
  std::function<void()> after_copy;
};

// Whether a log holds finished changes (to be laid over what is read).
bool has_changes(const decoded_log& log);

// Reads the files between two changes of the running program (and as the
// finished changes of a journal leave them): the journal is looked at,
// read(log, tries, error) reads the files with the log's finished changes
// laid over, and the journal is looked at again; if a change or checkpoint
// came between, all again, until patience runs out.  Under the lock (the
// program is not running) the journal as the open found it is laid over,
// with no look again.  false, with the reason, when a read fails or no
// read held still in time.
using between_changes_reader = std::function<bool(const decoded_log& log, int tries, std::string& error)>;
bool read_between_changes(const shop_dir& shop, const beside_options& beside, const between_changes_reader& read,
                          std::string& error);

class shop_snapshot {
 public:
  // Nothing, with the reason in error, when a file cannot be read or no
  // consistent view could be had in time.
  static std::optional<shop_snapshot> take(const shop_dir& shop, std::string& error, const beside_options& beside = {});
  // Copies of the files' bytes, as tests and other holders of the bytes
  // give them.
  static shop_snapshot of_bytes(shop_image files);
  shop_snapshot(shop_snapshot&& other) noexcept;
  shop_snapshot& operator=(shop_snapshot&&) = delete;
  shop_snapshot(const shop_snapshot&) = delete;
  shop_snapshot& operator=(const shop_snapshot&) = delete;
  ~shop_snapshot();

  // A file's bytes, by its shop_file number.
  std::span<const u8> file(std::size_t i) const { return views_[i]; }
  std::span<const u8> transactions() const { return views_[TRANSACTION_DAT]; }
  std::span<const u8> customers() const { return views_[CUSTOMER_DAT]; }
  std::span<const u8> customer_index() const { return views_[CUSTOMER_IDX]; }
  std::span<const u8> videos() const { return views_[VIDEO_DAT]; }
  std::span<const u8> video_index() const { return views_[VIDEO_IDX]; }
  std::span<const u8> misc() const { return views_[MISC_DAT]; }
  // Views taken beside the running program: how many times the files were
  // copied before a copy held still (1: the first did).
  int copies_taken() const { return tries_; }
  // What the journal held when the view was taken: none, finished changes
  // (laid over the view), or a log the program would refuse.
  log_state journal() const { return journal_; }

 private:
  shop_snapshot() = default;
  per_file<std::span<const u8>> views_{};
  shop_image copies_;
  int tries_ = 0;
  log_state journal_ = log_state::none;
};
