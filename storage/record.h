#pragma once
// Record files and the control file misc.dat: exact positioned reads and
// writes, placing a new record last on a file's chain (reusing freed
// records first) and releasing a record onto the file's free list.  Each
// operation that writes is one step of the file set: all or nothing.
#include <cstdint>
#include <span>
#include <vector>

#include "storage/disk/layout.h"

class file_set;

// A data file of the set: which file, where its header lies in misc.dat,
// and its record length.
struct record_file {
  file_set* fs;
  int file;
  int header_off;
  int rec_len;
};

inline record_file record_file_of(file_set& fs, const data_layout& l) { return {&fs, l.file, l.header_off, l.rec_len}; }

struct file_header {
  recpos free_head = NIL;
  recpos first = NIL;
  recpos last = NIL;
};

// Exactly n bytes or the fatal "Read Error" / "Write Error"; a write
// belongs to the step under way.
int read_at(file_set& fs, int file, recpos pos, void* buf, int n);
int write_at(file_set& fs, int file, recpos pos, const void* buf, int n);

file_header read_header(const record_file& f);
void write_header(const record_file& f, const file_header& h);

// A record position read from disk (a link, an index entry) must be NIL or
// name a whole record of the file before anything is read or written
// through it; otherwise the program ends with the consistency message.
void check_record_link(const record_file& f, recpos p);
// The whole record at p, after checking that p names one.
void read_record(const record_file& f, recpos p, std::span<u8> rec);
// Writes a record back in place, as one step.
void write_record(const record_file& f, recpos p, std::span<const u8> rec);

// Chooses where a new record goes: the head of the free list (the header
// copy's free_head moves on, in memory only) or the end of the file.
// Checks the chain's last record and the free record taken.
recpos choose_record_position(const record_file& f, file_header& h);
// Links the record at p last on the chain (header copy and the old last
// record's next), writes the record, then writes the header.
void link_and_store(const record_file& f, recpos p, std::span<u8> rec, file_header& h);

void append_record(const record_file& f, recpos& pos_out, std::span<u8> rec);
void free_record(const record_file& f, recpos rec_pos, std::span<const u8> rec);

// Many new records placed last on a file's chain within one step
// (videoshop-admin import's), each where choose_record_position puts it
// and linked as link_and_store links it, so the files end in the same
// bytes.  Records appended at the file's end are kept here and written in
// one piece by flush, with the header once; a record taken from the free
// list goes through those two functions themselves, after a flush.
// Nothing else may change the file or its header between the first store
// and flush, and flush comes before the step ends.
class record_batch {
 public:
  explicit record_batch(const record_file& f) : f_(f), h_(read_header(f)) {}
  // Where the next store puts its record (nothing is taken yet).
  recpos next_position() const;
  // rec holds the new record (links NIL); returns its position.
  recpos store(std::span<u8> rec);
  // Writes the kept records, the old last record's link and the header
  // into the step under way.
  void flush();

 private:
  record_file f_;
  file_header h_;
  recpos start_ = NIL;    // where kept_ starts in the file
  recpos link_at_ = NIL;  // the chain's last record before them, on disk
  std::vector<u8> kept_;
};
