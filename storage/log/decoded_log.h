#pragma once
// A journal as decoded: its state, what it is tied to, and its finished
// changes' writes as views of its image.  The format is
// storage/log/log_format.h; log_reader.h makes these.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/disk/bytes.h"
#include "storage/log/log_format.h"

inline constexpr const char* JOURNAL_NAME = log_format::NAME;

// A write of a decoded log, seen where it lies in the log's image: valid
// while a decoded_log holding that image (or a copy of it) lives.
struct log_entry {
  int file;          // the file's number in the file set
  std::int32_t pos;  // byte offset in that file
  std::span<const u8> bytes;
  // Per 512-byte page of the entry, 4 bytes: the CRC-32 of its bytes as
  // they stood before the change (zeros past the file's end).  Empty in a
  // log of the build before, whose entries carry none.
  std::span<const u8> before;
  // The bytes as they stood before the change (zeros past the file's
  // end), where the entry carries them (see log_format.h); else empty.
  std::span<const u8> prior;
  std::size_t pages() const { return before.size() / 4; }
  std::uint32_t before_crc(std::size_t page) const { return get_u32(&before[4 * page]); }
};

// A decoded log's entries, in order: the image they lie in, and where
// each starts in it (4 bytes an entry, however small the entries: a
// journal's worth of one-byte writes costs a quarter of its size more,
// not a copy and an allocation each).
class log_entries {
 public:
  std::size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  log_entry operator[](std::size_t i) const;
  void clear() { at_.clear(); }
  const std::shared_ptr<const std::vector<u8>>& image() const { return image_; }

  class iterator {
   public:
    using value_type = log_entry;
    using difference_type = std::ptrdiff_t;
    iterator(const log_entries* of, std::size_t i) : of_(of), i_(i) {}
    log_entry operator*() const { return (*of_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const log_entries* of_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, at_.size()}; }

 private:
  friend class log_decoder;
  std::shared_ptr<const std::vector<u8>> image_;
  std::vector<std::uint32_t> at_;
  bool paged_ = true;  // entries carry their pages' checksums
};

// What a log is tied to: the six files' sizes and misc.dat's first page
// as they stood when it started (the pages it writes are tied by their
// own checksums, see log_format.h).
struct log_base {
  std::array<std::int64_t, log_format::FILES> sizes{};
  std::uint32_t misc_crc = 0;
};

enum class log_state {
  none,        // no journal, an empty one, or none of its changes finished
  committed,   // finished changes that fit the files, to be made again in order
  damaged,     // damage before a later commit mark: finished changes cannot be read
  foreign,     // whole, but its pages or sizes are not as it left the files
  too_large,   // longer than any log the program writes
  old_format,  // a change left by an earlier build of the program
  unreadable,  // the journal could not be read
};

// How far a log fits the files as they stand.
enum class log_fit {
  exact,  // each page it writes holds one of its versions, each size in range
  sizes,  // only the sizes are in range: pages hold bytes it never saw
  none,   // a file is shorter than when it started, or longer than it made it
};

struct decoded_log {
  log_state state = log_state::none;
  int version = 3;  // 2: the build before's log (no checksums)
  std::uint32_t salt = 0;
  log_base base;
  int changes = 0;              // finished changes (before the damage, in a damaged log)
  int marks_past_damage = 0;    // a damaged log: commit marks of its changes at or after the damage
  log_entries entries;          // their writes, in order
  std::size_t end = 0;          // where the finished changes end
  std::size_t last_change = 0;  // where the last of them starts
  bool torn_tail = false;       // bytes after them (and the copied mark) that are no finished change
  bool torn_change = false;     // among them, the head of this log's next change: one cut short
  bool copied = false;          // the last of them has its copied mark: no copy of it was cut
  // A read log: how it fits the files, and how many of the pages it writes
  // hold bytes none of its versions has.
  log_fit fit = log_fit::none;
  int pages_differing = 0;
};
