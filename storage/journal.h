#pragma once
// The write-ahead log's encoding and its one reader.  The layout is in
// storage/log_format.h; the protocol that writes it in storage/file_set.cpp.
// The program's start-up, `videoshop-admin check` and `repair` all read a
// log through read_log, so they agree on what it holds.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/bytes.h"
#include "storage/io.h"
#include "storage/log_format.h"

inline constexpr const char* JOURNAL_NAME = log_format::NAME;

struct journal_entry {
  int file;          // the file's number in the file set
  std::int32_t pos;  // byte offset in that file
  std::vector<u8> bytes;
};

// What a log is tied to: the six files as they stood when it started.
struct log_base {
  std::array<std::int64_t, log_format::FILES> sizes{};
  std::array<std::uint64_t, log_format::FILES> inodes{};
  std::array<u8, log_format::MISC_BYTES> misc{};
};

// Appends a log's header to out.
void encode_log_header(std::vector<u8>& out, std::uint32_t salt, const log_base& base);

// Builds one change at the end of out: entries, then finish() for the
// commit mark.  Nothing is allocated once out has grown to its size.
class change_encoder {
 public:
  change_encoder(std::vector<u8>& out, std::uint32_t salt, std::uint32_t seq);
  // Room for an entry of n bytes (1 .. MAX_ENTRY): where its bytes go,
  // valid until the next call.
  u8* add_entry(int file, std::int32_t pos, std::size_t n);
  // Writes the commit mark; returns the change's length.
  std::size_t finish();

 private:
  std::vector<u8>& out_;
  std::size_t start_;
  std::uint32_t salt_, seq_;
};

// A whole log: header and changes (a write longer than an entry may be
// goes in as several), for tests and the fuzzing targets.
std::vector<u8> encode_log(std::uint32_t salt, const log_base& base,
                           std::span<const std::vector<journal_entry>> changes);

enum class log_state {
  none,        // no journal, an empty one, or none of its changes finished
  committed,   // finished changes, to be made again in order
  damaged,     // damage before a later commit mark: finished changes cannot be read
  foreign,     // whole, but written for files other than these (restored, repaired, replaced)
  too_large,   // longer than any log the program writes
  old_format,  // a change left by an earlier build of the program
  unreadable,  // the journal could not be read
};

struct decoded_log {
  log_state state = log_state::none;
  std::uint32_t salt = 0;
  log_base base;
  int changes = 0;                     // finished changes
  std::vector<journal_entry> entries;  // their writes, in order
  std::size_t end = 0;                 // where the finished changes end
  bool torn_tail = false;              // bytes after them that are no finished change
};

// Classifies an image: none, committed, damaged, too_large or old_format.
// files: how many files the set has; an entry naming another is damage.
decoded_log decode_log(std::span<const u8> image, int files);

// Whether the log's changes were written for the files as they stand now:
// the same files (inodes), each as long as when the log started or as
// some of its changes left it, and every field of misc.dat as the log
// started or as one of its changes wrote it.
bool log_belongs(const decoded_log& log, const log_base& now);

// The six files as they stand: sizes, inodes, misc.dat's first bytes.
// false when one cannot be looked at.
bool base_of_files(std::span<const int> fds, storage_io& io, log_base& out);

// The one reader: the journal open at jfd, read whole (bounded), decoded,
// and tied to the files open at fds (foreign when it does not belong).
decoded_log read_log(int jfd, std::span<const int> fds, storage_io& io);

// Makes a committed log's writes in order and makes the written files
// durable (unless sync is false); false when a write or sync fails.
bool apply_log(const decoded_log& log, std::span<const int> fds, storage_io& io, bool sync);

std::uint32_t crc32(std::span<const u8> bytes, std::uint32_t crc = 0);
