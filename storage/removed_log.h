#pragma once
// removed.dat: the book of removed customers, beside the six files.  When
// a customer is removed its transactions stay on transaction.dat's chain,
// but the freed record that named them is soon reused by a new customer;
// so before the removal is made the record as it was is appended here,
// and the reports name a removed customer's rows from it.
//
// The file is only ever appended to, one entry of RL_ENTRY_LEN bytes per
// removal, little-endian:
//
//   offset  size  field
//        0     4  RL_MAGIC: the bytes "VSRC"
//        4     8  RL_STAMP: when the removal was made, seconds since 1970 (UTC)
//       12     4  RL_POS: the record's position in customer.dat
//       16   116  RL_RECORD: the customer record as it was (storage/disk/layout.h)
//      132     4  RL_CHECK: CRC-32 of the 132 bytes before it
//
// An entry names the rows it left by its record's position (their owner)
// and its first and last transaction (the ends of their list), so an
// entry whose removal never came to pass (the program ended between the
// append and the removal) names no rows: its customer is still live.
// The entry is written and made durable before the removal's change, so
// a reader that sees the removal in the files sees its entry too.  A
// reader checks each entry.  As a change in the journal, the last entry
// can be cut short by a crash, or torn by a power cut (an entry across a
// sector edge whose second sector never reached the disk: whole in length,
// its check fails); either way its removal was never made, so every reader
// drops it as no entry and the next append writes over it.  An entry
// that fails its check before another is damage: check counts it, repair
// drops it (keeping every entry that reads whole).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/disk/layout.h"

inline constexpr const char* REMOVED_LOG_NAME = "removed.dat";
// The file's number where a fatal error names a file (beside the six's
// and the journal's -1).
inline constexpr int REMOVED_LOG = -2;
inline constexpr int RL_MAGIC = 0;
inline constexpr int RL_STAMP = 4;
inline constexpr int RL_POS = 12;
inline constexpr int RL_RECORD = 16;
inline constexpr int RL_CHECK = RL_RECORD + CUSTOMER_LEN;
inline constexpr int RL_ENTRY_LEN = RL_CHECK + 4;
inline constexpr std::array<u8, 4> RL_MAGIC_BYTES = {'V', 'S', 'R', 'C'};
static_assert(RL_ENTRY_LEN == 136);

struct removed_entry {
  std::int64_t stamp = 0;
  recpos pos = NIL;
  std::array<u8, CUSTOMER_LEN> record{};
  recpos first() const { return get_i32(record.data() + C_FIRST_TRANSACTION); }
  recpos last() const { return get_i32(record.data() + C_LAST_TRANSACTION); }
};

// Appends the entry for the customer record rec at pos to removed.dat in
// the directory dir_fd (made when missing), and makes it durable, before
// the removal is made.  Nothing is appended when the last entry already
// holds the same position and record (a removal tried again after the
// program ended between the append and the removal).  A failed write or
// sync is the fatal "Write Error".
void append_removed(int dir_fd, recpos pos, std::span<const u8> rec, std::int64_t stamp);

struct removed_book {
  std::vector<removed_entry> entries;  // in the order of the removals
  std::size_t damaged = 0;             // entries whose check failed, skipped
  bool cut_short = false;              // the file ends inside an entry
  bool torn = false;                   // the last entry torn by a power cut, dropped
  std::string error;                   // the file exists but cannot be read
};
// The entries of removed.dat in dir_fd's directory; none when it is
// missing.  Each entry is checked.
removed_book read_removed_book(int dir_fd);
// The same from bytes already read.
removed_book parse_removed_book(std::span<const u8> bytes);
