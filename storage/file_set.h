#pragma once
// The shop's six files as one object: every read and write of storage goes
// through it.  It keeps a bounded cache of the files' 512-byte pages (valid
// while the directory's lock is held), and groups writes into steps: a
// step's writes reach the files all together or not at all, through the
// journal (see file_set.cpp for the protocol).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/io.h"
#include "storage/journal.h"
#include "storage/page_cache.h"
#include "storage/record.h"

struct file_set_options {
  bool cache = true;  // false where the lock could not be taken
  bool sync = true;   // false: no fdatasync (bulk work); a killed process still loses no step
  std::size_t cache_bytes = 64u << 20;
  storage_io* io = nullptr;  // null: the real system calls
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

  // At start-up, before anything else: applies a journal whose change had
  // been committed, drops one cut short; refuses (fatal) a damaged one.
  journal_state recover();

  // Exactly n bytes at pos, or "Read Error" (a position past the end too).
  void read(int file, recpos pos, void* buf, int n);
  // false instead of the fatal error.
  bool try_read(int file, recpos pos, void* buf, int n);
  // The n bytes at pos where they lie in the cache, for reading in place:
  // valid until the next call on the set.  n bytes within one 512-byte
  // page; "Read Error" past the end of the file.
  const u8* view(int file, recpos pos, int n);
  // Only inside a step.
  void write(int file, recpos pos, const void* buf, int n);
  recpos read_recpos(int file, recpos pos);
  void write_recpos(int file, recpos pos, recpos value);
  recpos size(int file);

  // Steps nest; the outermost end_step makes the change.
  void begin_step();
  void end_step();
  // Forgets the writes of the step under way, on the way out of a fatal
  // error: nothing of it reached the files, or a failed commit has taken
  // back what it wrote.
  void abandon_step() noexcept;
  bool in_step() const { return depth_ > 0; }
  // Forgets what the cache knows, after the files were changed from outside.
  void reload() {
    forget_pages();
    refresh_sizes();
  }

  int fd(int file) const { return fds_[static_cast<std::size_t>(file)]; }
  const shop_fds& fds() const { return fds_; }

 private:
  using page = page_cache::page;

  page get_page(int file, recpos page_no, bool whole_write);
  void forget_pages();
  void revalidate();
  void refresh_sizes();
  void commit();
  std::vector<journal_entry> coalesced();
  void apply(const std::vector<journal_entry>& entries, bool undoable);
  bool roll_back(const std::vector<journal_entry>& undo);
  void open_journal();
  void clear_journal();
  void cut_journal();
  bool put(int fd, recpos pos, const u8* buf, std::size_t n);
  void sync_files(const std::array<bool, FILE_COUNT>& touched);

  shop_fds fds_;
  int dir_fd_;
  int journal_fd_ = -1;
  bool journal_holds_change_ = false;  // written and not yet cleared
  file_set_options opt_;
  storage_io* io_;
  std::array<recpos, FILE_COUNT> size_{};       // as the files stand with this step's writes
  std::array<recpos, FILE_COUNT> disk_size_{};  // as they stand on disk
  page_cache cache_;
  int depth_ = 0;
  std::vector<journal_entry> pending_;
  std::vector<journal_entry> undo_;  // the bytes each pending write replaced
  std::uint32_t salt_;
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
