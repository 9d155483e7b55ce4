#pragma once
// The shop's six files as one object: every read and write of storage goes
// through it.  It keeps a bounded cache of the files' 512-byte pages (valid
// while the directory's lock is held), and groups writes into steps: a
// step's writes reach the files all together or not at all, through the
// write-ahead log (storage/log/log_writer.h), and are in the files when the
// step ends.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/disk/io.h"
#include "storage/log/log_reader.h"
#include "storage/log/log_writer.h"
#include "storage/page_cache.h"
#include "storage/record.h"
#include "storage/disk/record_map.h"

// With the writer's own (sync, when to checkpoint).
struct file_set_options : log_writer_options {
  bool cache = true;  // false where the lock could not be taken
  std::size_t cache_bytes = 64u << 20;
  storage_io* io = nullptr;  // null: the real system calls
};

// VIDEOSHOP_SYNC=0 in the environment turns the syncs off.
bool sync_wanted_by_environment();

class file_set : private step_pages {
 public:
  // Takes over the six descriptors (closed on destruction) and a
  // descriptor of their directory, where the journal lives.
  file_set(shop_fds fds, int dir_fd, file_set_options opt = {});
  ~file_set();
  file_set(const file_set&) = delete;
  file_set& operator=(const file_set&) = delete;

  // At start-up, before anything else: makes again the finished changes a
  // log holds (without a sync, the log kept until the next checkpoint),
  // drops a change cut short; refuses (fatal, naming the repair
  // tool) a log that is damaged or does not fit the files, and a journal
  // that cannot be opened.
  log_state recover();
  // Makes the files written since the last checkpoint durable and starts
  // the log anew; nothing when no change was made since.  Between steps.
  void checkpoint() { log_.checkpoint(); }
  // The normal end of a run: a checkpoint, and the journal left empty.
  // The destructor does it too, unless a change was cut short.
  void close() { log_.close(); }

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
  // An index or record file's bytes where they lie in the system's page
  // cache, read through a read-only mapping, for a lookup to search and
  // copy in place (inside
  // guarded_call, see storage/disk/record_map.h): bytes is null where they may
  // not be read so (without the lock, or when the step under way has
  // written the file: the cache holds bytes the file does not yet); only
  // the first length bytes are the file's.  Valid until the next call on
  // the set.
  struct in_place {
    const u8* bytes;
    recpos length;
  };
  in_place mapped(int file);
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
  std::uint64_t checkpoints() const { return log_.checkpoints(); }
  // Memory of the cache (the record files' mappings are the system's page
  // cache, not counted here).
  std::size_t cache_memory() const { return cache_.memory_bytes(); }
  std::uint32_t changes_since_checkpoint() const { return log_.changes_since_checkpoint(); }

 private:
  using page = page_cache::page;

  page get_page(int file, recpos page_no, bool whole_write);
  void forget_pages();
  void revalidate();
  void refresh_sizes();
  void commit();
  void forget_step() noexcept;
  const u8* step_page(int file, recpos page_no) override;
  log_base files_base() override;
  std::size_t write_in_place(int file, std::int64_t pos, const u8* bytes, std::size_t n) override;
  bool writes_in_place() const override { return mapped_writes_ != 0; }

  shop_fds fds_;
  int dir_fd_;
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
  // The index files, searched in place through maps_ (only with the lock).
  unsigned mapped_indexes_ = 0;
  // The files a finished change is copied into through maps_ (see
  // write_in_place in file_set.cpp).
  unsigned mapped_writes_ = 0;
  unsigned step_files_ = 0;  // a bit per file the step under way has written
  int depth_ = 0;
  // The step under way: what it wrote, and the bytes its writes replaced,
  // so that its change carries the checksums of the pages as they stood.
  // Kept between steps so that a step allocates nothing once they have grown.
  std::vector<step_write> writes_;
  std::vector<step_replaced> replaced_;
  std::vector<u8> replaced_bytes_;
  log_writer log_;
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
