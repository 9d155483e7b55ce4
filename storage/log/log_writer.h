#pragma once
// The write-ahead log's writer: a step's writes made into one change in
// videoshop.journal, then into the six files; the checkpoint; the end of
// a run; the journal made again or refused at start-up.  The pager
// (storage/file_set.h) holds the step's pages and hands them over when the
// step ends.  The protocol is at the top of log_writer.cpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/disk/io.h"
#include "storage/log/decoded_log.h"
#include "storage/disk/layout.h"
#include "storage/disk/record_map.h"

// A run of bytes the step under way wrote, [from, to) in file.
struct step_write {
  int file;
  std::int64_t from, to;
};

// Bytes a write of the step replaced: len bytes at pos, as the file held
// them before the step, kept at `at` in the step's store of such bytes.
struct step_replaced {
  int file;
  recpos pos;
  std::size_t len, at;
};

// A step at its end, as the pager hands it to the writer.  writes is
// sorted in place; every page a write touched is held by the pager.
struct step_writes {
  std::span<step_write> writes;
  std::span<const step_replaced> replaced;  // in the order of the writes
  std::span<const u8> replaced_bytes;
  const per_file<recpos>& sizes_before;  // as the last change left them
  const per_file<recpos>& sizes_after;   // with the step's writes
};

// What the writer reads through the pager.
class step_pages {
 public:
  // A page the step under way wrote, with its bytes as they now stand.
  virtual const u8* step_page(int file, recpos page_no) = 0;
  // The files as the last change left them: what a new log belongs to.
  virtual log_base files_base() = 0;
  // A finished change's n bytes at pos of a file, copied in place where
  // the pager writes through a mapping and they lie within the file as it
  // stood: how many of the first bytes it wrote (none, or all of those
  // within the file; the rest are the writer's), or "Write Error".
  virtual std::size_t write_in_place(int file, std::int64_t pos, const u8* bytes, std::size_t n) = 0;
  // Whether write_in_place copies at all: the change's entries then carry
  // the bytes as they stood, and a copied mark follows its copies.
  virtual bool writes_in_place() const = 0;

 protected:
  ~step_pages() = default;
};

struct log_writer_options {
  bool sync = true;  // false: no fdatasync (bulk work); a killed process still loses no step
  // A checkpoint once the log holds this many changes or bytes (see
  // log_writer.cpp for why these).
  std::uint32_t checkpoint_changes = 1000;
  std::size_t checkpoint_bytes = 4u << 20;
};

class log_writer {
 public:
  // fds: the six files, and dir_fd their directory, where the journal
  // lives: the pager's, which closes them.  The journal is the writer's.
  log_writer(const shop_fds& fds, int dir_fd, log_writer_options opt, storage_io& io, step_pages& pager);
  ~log_writer();
  log_writer(const log_writer&) = delete;
  log_writer& operator=(const log_writer&) = delete;

  // At start-up: the finished changes of a journal made again in the
  // files, without a sync, and the log kept for the next checkpoint; a
  // journal with none cut; refused (fatal) as the protocol says.
  log_state recover();
  // A journal was found (at start-up) or made: the files may have been
  // changed through it.
  bool has_journal() const { return journal_fd_ >= 0; }
  // The change of a step: appended to the journal, synced, written to the
  // files.  A failure leaves the change in flight: the journal is kept as
  // it is for the next start.
  void append(const step_writes& step);
  // The pager has kept the step's pages: the change is made.
  void appended();
  bool checkpoint_due() const { return log_seq_ >= opt_.checkpoint_changes || log_end_ >= opt_.checkpoint_bytes; }
  void checkpoint();
  void close();
  // The end of the set: close(), unless a change or checkpoint was cut
  // short (a failure, a test's cut), whose journal is left for the next
  // start.
  void close_unless_cut_short() noexcept;
  // The files changed from outside: a new log belongs to them as they are
  // (a log under way keeps what it began with: one kept at start-up).
  void rebase() {
    if (log_end_ == 0) base_ = pager_.files_base();
  }
  // A log made again at start-up and kept is longer than a checkpoint's
  // size: a checkpoint before anything is appended to it.
  bool too_long() const { return log_end_ >= opt_.checkpoint_bytes; }

  std::uint64_t checkpoints() const { return checkpoints_; }
  std::uint32_t changes_since_checkpoint() const { return log_seq_; }

 private:
  // A run of whole pages of the change: at, where its bytes lie in
  // log_buf_ once encoded; before_at, where its pages as they stood
  // before the step lie in before_buf_.
  struct run {
    int file;
    std::int64_t from, to;
    std::size_t at = 0, before_at = 0;
  };

  void coalesce(const step_writes& step);
  void copy_run(const run& r, u8* out);
  void before_images(const step_writes& step);
  void encode(const step_writes& step);
  void mark_copied(std::size_t at);
  bool put(int fd, std::int64_t pos, const u8* buf, std::size_t n);
  void sync_written();
  void sync_journal();
  std::uint32_t new_salt() const;

  shop_fds fds_;
  int dir_fd_;
  int journal_fd_ = -1;
  log_writer_options opt_;
  storage_io& io_;
  step_pages& pager_;
  // Kept between steps so that a step allocates nothing once they have grown.
  std::vector<run> runs_;
  std::vector<u8> before_buf_;
  std::vector<u8> log_buf_;
  std::size_t mark_room_ = 0;  // log_buf_'s last bytes: room for the copied mark
  record_map journal_map_;     // where the copied mark is written
  // The log: its length in the journal (0: none started), salt, the last
  // change's number, the files as it started, the files written since.
  std::size_t log_end_ = 0;
  std::uint32_t log_salt_ = 0;
  std::uint32_t log_seq_ = 0;
  log_base base_;
  std::array<bool, FILE_COUNT> written_{};
  // A change or checkpoint under way: if the set is destroyed meanwhile
  // (a failure, a test's cut) the journal is left for the next start.
  bool in_flight_ = false;
  bool closed_ = false;
  std::uint64_t commits_ = 0;
  std::uint64_t checkpoints_ = 0;
};
