// Record files and the control file; their layout is storage/disk/layout.h.
#include "storage/record.h"

#include "storage/disk/fault.h"
#include "storage/file_set.h"

int read_at(file_set& fs, int file, recpos pos, void* buf, int n) {
  fs.read(file, pos, buf, n);
  return n;
}

int write_at(file_set& fs, int file, recpos pos, const void* buf, int n) {
  fs.write(file, pos, buf, n);
  return n;
}

file_header read_header(const record_file& f) {
  u8 b[FILE_HEADER_SIZE];
  f.fs->read(MISC_DAT, f.header_off, b, FILE_HEADER_SIZE);
  return {get_i32(b + H_FREE_HEAD), get_i32(b + H_FIRST), get_i32(b + H_LAST)};
}

void write_header(const record_file& f, const file_header& h) {
  u8 b[FILE_HEADER_SIZE];
  put_i32(b + H_FREE_HEAD, h.free_head);
  put_i32(b + H_FIRST, h.first);
  put_i32(b + H_LAST, h.last);
  f.fs->write(MISC_DAT, f.header_off, b, FILE_HEADER_SIZE);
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
  u8 links[LINKS_SIZE];
  f.fs->read(f.file, p, links, LINKS_SIZE);
  const recpos next_free = get_i32(links);
  const recpos old_prev = get_i32(links + L_PREV);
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
    u8 links[LINKS_SIZE];
    f.fs->read(f.file, h.last, links, LINKS_SIZE);
    FILES_ASSERT(is_nil(get_i32(links)), "the chain's last record has a next");
    // The last record must be reached by the chain: from its prev, or as
    // the first.  A new record linked after a last record the chain no
    // longer leads to would be lost with it.
    const recpos prev = get_i32(links + L_PREV);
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
    put_i32(rec.data() + L_PREV, h.last);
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
  const recpos prev = get_i32(rec.data() + L_PREV);
  check_record_link(f, next);
  check_record_link(f, prev);
  file_header h = read_header(f);
  // The record's neighbours (or the header, at an end) must link back to
  // it: links that do not would be joined across records that are not
  // neighbours, and a live record could go on the free list.
  FILES_ASSERT(is_nil(next) ? h.last == rec_pos : f.fs->read_recpos(f.file, next + L_PREV) == rec_pos,
               "a record's next does not link back to it");
  FILES_ASSERT(is_nil(prev) ? h.first == rec_pos : f.fs->read_recpos(f.file, prev) == rec_pos,
               "a record's prev does not link back to it");
  // The list it joins is checked as a list being taken from is: a head
  // that is live would put the whole chain behind the freed record.
  if (!is_nil(h.free_head)) check_free_head(f, h);
  if (!is_nil(next)) f.fs->write_recpos(f.file, next + L_PREV, prev);
  if (!is_nil(prev)) f.fs->write_recpos(f.file, prev, next);
  if (h.first == rec_pos) h.first = next;
  if (h.last == rec_pos) h.last = prev;
  f.fs->write_recpos(f.file, rec_pos, h.free_head);
  h.free_head = rec_pos;
  write_header(f, h);
  s.commit();
}

recpos record_batch::next_position() const {
  if (!is_nil(h_.free_head)) return h_.free_head;
  return kept_.empty() ? f_.fs->size(f_.file) : start_ + static_cast<recpos>(kept_.size());
}

recpos record_batch::store(std::span<u8> rec) {
  if (!is_nil(h_.free_head)) {
    flush();
    const recpos p = choose_record_position(f_, h_);
    link_and_store(f_, p, rec, h_);
    return p;
  }
  recpos p;
  if (kept_.empty()) {
    // The chain's last record as it stands in the file, checked as for a
    // single store; later ones are this batch's own.
    p = choose_record_position(f_, h_);
    start_ = p;
    link_at_ = h_.last;
  } else {
    p = start_ + static_cast<recpos>(kept_.size());
    put_i32(kept_.data() + (h_.last - start_) + L_NEXT, p);
  }
  if (!is_nil(h_.last)) {
    put_i32(rec.data() + L_PREV, h_.last);
  } else {
    h_.first = p;
  }
  h_.last = p;
  kept_.insert(kept_.end(), rec.begin(), rec.end());
  return p;
}

void record_batch::flush() {
  if (kept_.empty()) return;
  if (!is_nil(link_at_)) f_.fs->write_recpos(f_.file, link_at_ + L_NEXT, start_);
  f_.fs->write(f_.file, start_, kept_.data(), static_cast<int>(kept_.size()));
  write_header(f_, h_);
  kept_.clear();
  link_at_ = NIL;
}
