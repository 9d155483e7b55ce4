#pragma once
// The shop's six files as one object: every read and write of storage goes
// through it.  It keeps a bounded cache of the files' 512-byte pages (valid
// while the directory's lock is held), and groups writes into steps: a
// step's writes reach the files all together or not at all, through the
// write-ahead log, and are in the files when the step ends (see
// file_set.cpp for the protocol).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/io.h"
#include "storage/journal.h"
#include "storage/page_cache.h"
#include "storage/record.h"
#include "storage/record_map.h"

struct file_set_options {
  bool cache = true;  // false where the lock could not be taken
  bool sync = true;   // false: no fdatasync (bulk work); a killed process still
                      // loses no step
  std::size_t cache_bytes = 64u << 20;
  storage_io* io = nullptr;  // null: the real system calls
  // A checkpoint once the log holds this many changes or bytes (see
  // file_set.cpp for why these).
  std::uint32_t checkpoint_changes = 1000;
  std::size_t checkpoint_bytes = 4u << 20;
};

// VIDEOSHOP_SYNC=0 in the environment turns the syncs off.
bool sync_wanted_by_environment();

class file_set {
 public:
  // Takes over the six descriptors (closed on destruction) and a
  // descriptor of their directory, where the journal lives.
  file_set(shop_fds fds, int dir_fd, file_set_options opt = {});
  ~file_set();
  file_set(const file_set&) = delete;
  file_set& operator=(const file_set&) = delete;

  // At start-up, before anything else: makes again the finished changes a
  // log holds, drops a change cut short; refuses (fatal, naming the repair
  // tool) a log that is damaged or does not fit the files, and a journal
  // that cannot be opened.
  log_state recover();
  // Makes the files written since the last checkpoint durable and starts
  // the log anew; nothing when no change was made since.  Between steps.
  void checkpoint();
  // The normal end of a run: a checkpoint, and the journal left empty.
  // The destructor does it too, unless a change was cut short.
  void close();

  // Exactly n bytes at pos, or "Read Error" (a position past the end too).
  void read(int file, recpos pos, void* buf, int n);
  // false instead of the fatal error.
  bool try_read(int file, recpos pos, void* buf, int n);
  // The n bytes at pos where they lie in the cache, for reading in place:
  // valid until the next call on the set.  n bytes within one 512-byte
  // page; "Read Error" past the end of the file.
  const u8* view(int file, recpos pos, int n) { return view_tagged(file, pos, n).bytes; }
  // The same, with the tag of the cached page that holds them (see
  // page_cache::tag): set it once the bytes are checked, and it reads 0
  // again once the page is written or read again from the disk.  Without
  // the lock, the cache and its tags are dropped before every operation.
  struct tagged_view {
    const u8* bytes;
    std::uint8_t* tag;
  };
  tagged_view view_tagged(int file, recpos pos, int n);
  // Only inside a step.
  void write(int file, recpos pos, const void* buf, int n);
  recpos read_recpos(int file, recpos pos);
  void write_recpos(int file, recpos pos, recpos value);
  recpos size(int file);

  // Steps nest; the outermost end_step makes the change.
  void begin_step();
  void end_step();
  // Forgets the writes of the step under way, on the way out of a fatal
  // error: nothing of it reached the files.
  void abandon_step() noexcept;
  bool in_step() const { return depth_ > 0; }
  // Forgets what the cache knows, after the files were changed from outside.
  void reload();

  int fd(int file) const { return fds_[static_cast<std::size_t>(file)]; }
  const shop_fds& fds() const { return fds_; }
  std::uint64_t commits() const { return commits_; }
  std::uint64_t checkpoints() const { return checkpoints_; }
  // Memory of the cache (the record files' mappings are the system's page
  // cache, not counted here).
  std::size_t cache_memory() const { return cache_.memory_bytes(); }
  std::uint32_t changes_since_checkpoint() const { return log_seq_; }

 private:
  using page = page_cache::page;

  page get_page(int file, recpos page_no, bool whole_write);
  void forget_pages();
  void revalidate();
  void refresh_sizes();
  void commit();
  void coalesce();
  void before_images();
  bool put(int fd, recpos pos, const u8* buf, std::size_t n);
  void sync_files(const std::array<bool, FILE_COUNT>& touched);
  void sync_journal();
  void snapshot_base();
  std::uint32_t new_salt() const;
  [[noreturn]] void refuse_journal(log_state state, int err);

  // A run of bytes written by the step under way; at: where its bytes
  // lie in log_buf_ once the change is encoded, before_at: where its
  // pages as they stood before the step lie in before_buf_.
  struct span_of {
    int file;
    std::int64_t from, to;
    std::size_t at = 0, before_at = 0;
  };
  // Bytes a write replaced, at undo_bytes_[at]: what the pages held before
  // the step, whose checksums the change carries.
  struct undo_of {
    int file;
    recpos pos;
    std::size_t len, at;
  };

  shop_fds fds_;
  int dir_fd_;
  int journal_fd_ = -1;
  file_set_options opt_;
  storage_io* io_;
  std::array<recpos, FILE_COUNT> size_{};            // as the files stand with this step's writes
  std::array<recpos, FILE_COUNT> committed_size_{};  // as the last change left them
  std::array<recpos, FILE_COUNT> disk_size_{};       // as they stand on disk
  page_cache cache_;
  // The record files read through mappings where the cache misses (only
  // with the lock held).
  std::array<record_map, FILE_COUNT> maps_;
  unsigned mapped_files_ = 0;  // a bit per file read so
  int depth_ = 0;
  // Kept between steps so that a step allocates nothing once they have grown.
  std::vector<span_of> pending_;
  std::vector<span_of> runs_;
  std::vector<undo_of> undo_;
  std::vector<u8> undo_bytes_;
  std::vector<u8> before_buf_;
  std::vector<u8> log_buf_;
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

// A step as a scope: begun on construction; commit() ends it; leaving the
// scope otherwise (a fatal error, in commit() too) abandons it.
class step {
 public:
  explicit step(file_set& fs) : fs_(fs) { fs_.begin_step(); }
  ~step() {
    if (!done_) fs_.abandon_step();
  }
  step(const step&) = delete;
  step& operator=(const step&) = delete;
  void commit() {
    fs_.end_step();
    done_ = true;
  }

 private:
  file_set& fs_;
  bool done_ = false;
};
