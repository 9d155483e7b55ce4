// Record files and the control file.
//
// misc.dat, 44 bytes, every field a little-endian recpos (NIL = -1):
//   OFFSET SIZE DESCRIPTION
//    0     12   file_header of transaction.dat
//   12     12   file_header of customer.dat
//   24      4   head of the free list of customer.idx nodes
//   28     12   file_header of video.dat
//   40      4   head of the free list of video.idx nodes
//
// file_header, 12 bytes:
//   0  4  free_head  most recently freed record, NIL if none
//   4  4  first      first record of the file's chain, NIL if empty
//   8  4  last       last record of the file's chain, NIL if empty
//
// Every record begins with its record_links, 8 bytes:
//   0  4  next       next record of the chain, NIL for the last
//   4  4  prev       previous record of the chain, NIL for the first
// A freed record's bytes 0-3 hold the next freed record (NIL in the
// oldest); its other bytes keep what they held.  Records lie back to back
// from offset 0 and the file only grows, by whole records.
#include "storage/record.h"

#include "storage/fatal.h"
#include "storage/file_set.h"

static_assert(MISC_SIZE == 3 * HEADER_SIZE + 2 * 4);
static_assert(VIDEO_HEADER + HEADER_SIZE + 4 == MISC_SIZE);

int read_at(file_set& fs, int file, recpos pos, void* buf, int n) {
  fs.read(file, pos, buf, n);
  return n;
}

int write_at(file_set& fs, int file, recpos pos, const void* buf, int n) {
  fs.write(file, pos, buf, n);
  return n;
}

file_header read_header(const record_file& f) {
  u8 b[HEADER_SIZE];
  f.fs->read(MISC_DAT, f.header_off, b, HEADER_SIZE);
  return {get_i32(b), get_i32(b + 4), get_i32(b + 8)};
}

void write_header(const record_file& f, const file_header& h) {
  u8 b[HEADER_SIZE];
  put_i32(b, h.free_head);
  put_i32(b + 4, h.first);
  put_i32(b + 8, h.last);
  f.fs->write(MISC_DAT, f.header_off, b, HEADER_SIZE);
}

namespace {
bool names_record(const record_file& f, recpos p) {
  return p >= 0 && p % f.rec_len == 0 && p <= f.fs->size(f.file) - f.rec_len;
}

// The free record at the head of the list, checked before it is reused: a
// damaged list must not hand out a live record.  A live record is an end
// of the chain or the next of its prev; a free one is neither, because the
// list is a stack: whatever was freed after it has been reused (and
// rewritten) before it comes to the top.
// Returns the next free record after the head.
recpos check_free_head(const record_file& f, const file_header& h) {
  const recpos p = h.free_head;
  FILES_ASSERT(names_record(f, p), "free list names a record outside the file");
  FILES_ASSERT(p != h.first && p != h.last, "free list names a live record");
  u8 links[8];
  f.fs->read(f.file, p, links, 8);
  const recpos next_free = get_i32(links);
  const recpos old_prev = get_i32(links + 4);
  FILES_ASSERT(is_nil(next_free) || names_record(f, next_free), "free list names a record outside the file");
  // The next head must not be this record (a list that loops on itself)
  // nor an end of the chain, where this record is about to go: either would
  // leave the list naming a live record.
  FILES_ASSERT(is_nil(next_free) || (next_free != p && next_free != h.first && next_free != h.last),
               "free list names a live record");
  if (names_record(f, old_prev) && old_prev != p)
    FILES_ASSERT(f.fs->read_recpos(f.file, old_prev) != p, "free list names a live record");
  return next_free;
}

recpos take_free_record(const record_file& f, file_header& h) {
  const recpos p = h.free_head;
  h.free_head = check_free_head(f, h);
  return p;
}
}  // namespace

void check_record_link(const record_file& f, recpos p) {
  FILES_ASSERT(is_nil(p) || (p % f.rec_len == 0 && p <= f.fs->size(f.file) - f.rec_len),
               "record link names a record outside the file");
}

void read_record(const record_file& f, recpos p, std::span<u8> rec) {
  FILES_ASSERT(p >= 0 && p % f.rec_len == 0, "record position is not a record's start");
  f.fs->read(f.file, p, rec.data(), static_cast<int>(rec.size()));
}

void write_record(const record_file& f, recpos p, std::span<const u8> rec) {
  FILES_ASSERT(p >= 0 && p % f.rec_len == 0, "record position is not a record's start");
  step s(*f.fs);
  f.fs->write(f.file, p, rec.data(), static_cast<int>(rec.size()));
  s.commit();
}

recpos choose_record_position(const record_file& f, file_header& h) {
  // A header with one end of the chain and not the other would start a new
  // chain at the new record and lose every record on the old one.
  FILES_ASSERT(is_nil(h.first) == is_nil(h.last), "the file header's first and last disagree");
  if (!is_nil(h.last)) {
    check_record_link(f, h.last);
    u8 links[8];
    f.fs->read(f.file, h.last, links, 8);
    FILES_ASSERT(is_nil(get_i32(links)), "the chain's last record has a next");
    // The last record must be reached by the chain: from its prev, or as
    // the first.  A new record linked after a last record the chain no
    // longer leads to would be lost with it.
    const recpos prev = get_i32(links + 4);
    check_record_link(f, prev);
    FILES_ASSERT(is_nil(prev) ? h.first == h.last : f.fs->read_recpos(f.file, prev) == h.last,
                 "the chain does not lead to its last record");
  }
  if (!is_nil(h.free_head)) return take_free_record(f, h);
  const recpos size = f.fs->size(f.file);
  FILES_ASSERT(size % f.rec_len == 0, "data file is not a whole number of records");
  return size;
}

void link_and_store(const record_file& f, recpos p, std::span<u8> rec, file_header& h) {
  if (!is_nil(h.last)) {
    put_i32(rec.data() + 4, h.last);
    f.fs->write_recpos(f.file, h.last, p);
    h.last = p;
  } else {
    h.first = p;
    h.last = p;
  }
  f.fs->write(f.file, p, rec.data(), static_cast<int>(rec.size()));
  write_header(f, h);
}

void append_record(const record_file& f, recpos& pos_out, std::span<u8> rec) {
  step s(*f.fs);
  file_header h = read_header(f);
  const recpos p = choose_record_position(f, h);
  link_and_store(f, p, rec, h);
  s.commit();
  pos_out = p;
}

void free_record(const record_file& f, recpos rec_pos, std::span<const u8> rec) {
  step s(*f.fs);
  const recpos next = get_i32(rec.data());
  const recpos prev = get_i32(rec.data() + 4);
  check_record_link(f, next);
  check_record_link(f, prev);
  file_header h = read_header(f);
  // The record's neighbours (or the header, at an end) must link back to
  // it: links that do not would be joined across records that are not
  // neighbours, and a live record could go on the free list.
  FILES_ASSERT(is_nil(next) ? h.last == rec_pos : f.fs->read_recpos(f.file, next + 4) == rec_pos,
               "a record's next does not link back to it");
  FILES_ASSERT(is_nil(prev) ? h.first == rec_pos : f.fs->read_recpos(f.file, prev) == rec_pos,
               "a record's prev does not link back to it");
  // The list it joins is checked as a list being taken from is: a head
  // that is live would put the whole chain behind the freed record.
  if (!is_nil(h.free_head)) check_free_head(f, h);
  if (!is_nil(next)) f.fs->write_recpos(f.file, next + 4, prev);
  if (!is_nil(prev)) f.fs->write_recpos(f.file, prev, next);
  if (h.first == rec_pos) h.first = next;
  if (h.last == rec_pos) h.last = prev;
  f.fs->write_recpos(f.file, rec_pos, h.free_head);
  h.free_head = rec_pos;
  write_header(f, h);
  s.commit();
}
