#pragma once
// Record files and the control file misc.dat: exact positioned reads and
// writes, placing a new record last on a file's chain (reusing freed
// records first) and releasing a record onto the file's free list.
#include <cstdint>
#include <span>

#include "storage/bytes.h"

using recpos = std::int32_t;
inline constexpr recpos NIL = -1;
inline bool is_nil(recpos p) { return p < 0; }

// Offsets of the data files' headers in misc.dat; the index free-list head
// of a keyed file lies 12 bytes after its header.
inline constexpr int TRANSACTION_HEADER = 0;
inline constexpr int CUSTOMER_HEADER = 12;
inline constexpr int VIDEO_HEADER = 28;
inline constexpr int MISC_SIZE = 44;
inline constexpr int HEADER_SIZE = 12;
inline constexpr int INDEX_FREE_OFFSET = 12;

// Header offset of the data file that storage last worked on; the index
// node allocator finds its free-list head through it.
extern std::int16_t header_offset;

struct file_header {
  recpos free_head = NIL;
  recpos first = NIL;
  recpos last = NIL;
};

// Exactly n bytes, or false (an error or the end of the file).
bool read_exact(int fd, recpos pos, void* buf, int n);
// Exactly n bytes or the fatal "Read Error" / "Write Error".
int read_at(int fd, recpos pos, void* buf, int n);
int write_at(int fd, recpos pos, const void* buf, int n);
void write_recpos(int fd, recpos pos, recpos value);  // one 4-byte link in place
recpos read_recpos(int fd, recpos pos);
recpos file_size(int fd);

file_header read_header(int offset);
void write_header(int offset, const file_header& h);

// Chooses where a new record of rec_len bytes goes: the head of the free
// list (the header copy's free_head moves on, in memory only) or the end
// of the file.  Also checks the header's last record.  Used by
// append_record and by the keyed add, before link_and_store.
recpos choose_record_position(int fd, file_header& h, int rec_len);
// Links the record at p last on the chain (header copy and the old last
// record's next on disk), writes the record, then writes the header.
void link_and_store(int fd, recpos p, std::span<u8> rec, file_header& h, int offset);

void append_record(int fd, recpos& pos_out, std::span<u8> rec, int header_off);
void free_record(int fd, recpos rec_pos, std::span<const u8> rec, int header_off);

// A link read from disk must be NIL or name a whole record of the file
// before anything is written through it; otherwise the program ends with
// the consistency-check message.
void check_record_link(int fd, recpos p, int rec_len);
// The same for two links of one record, with one look at the file's size.
void check_record_links(int fd, recpos a, recpos b, int rec_len);

// Free lists read from disk are walked once per file per run before they
// are first trusted: a loop or a bad link ends the program.  Tests that
// reuse descriptors for new files forget what was verified.
void verify_free_list(int fd, recpos head, int unit, const char* what);
void forget_verified_free_lists();
