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

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "storage/fatal.h"
#include "storage/handles.h"

static_assert(MISC_SIZE == 3 * HEADER_SIZE + 2 * 4);
static_assert(VIDEO_HEADER + HEADER_SIZE + 4 == MISC_SIZE);

std::int16_t header_offset = 0;

namespace {

// pread/pwrite until all n bytes are moved; false on an error or a short
// transfer that makes no progress (end of file).
template <typename Op, typename Ptr>
bool transfer(Op op, int fd, recpos pos, Ptr buf, int n) {
  if (pos < 0 || n < 0) return false;
  std::size_t done = 0;
  const auto want = static_cast<std::size_t>(n);
  while (done < want) {
    const ssize_t got = op(fd, buf + done, want - done, static_cast<off_t>(pos) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::set<std::pair<int, int>> g_verified;  // (fd, unit) of trusted free lists

}  // namespace

bool read_exact(int fd, recpos pos, void* buf, int n) {
  return transfer(::pread, fd, pos, static_cast<u8*>(buf), n);
}

int read_at(int fd, recpos pos, void* buf, int n) {
  if (!transfer(::pread, fd, pos, static_cast<u8*>(buf), n)) fatal_error("Read Error\n");
  return n;
}

int write_at(int fd, recpos pos, const void* buf, int n) {
  if (!transfer(::pwrite, fd, pos, static_cast<const u8*>(buf), n)) fatal_error("Write Error\n");
  return n;
}

void write_recpos(int fd, recpos pos, recpos value) {
  u8 b[4];
  put_i32(b, value);
  write_at(fd, pos, b, 4);
}

recpos read_recpos(int fd, recpos pos) {
  u8 b[4];
  read_at(fd, pos, b, 4);
  return get_i32(b);
}

recpos file_size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) fatal_error("Read Error\n");
  FILES_ASSERT(st.st_size <= INT32_MAX, "file size fits a record position");
  return static_cast<recpos>(st.st_size);
}

file_header read_header(int offset) {
  u8 b[HEADER_SIZE];
  read_at(misc_fd, offset, b, HEADER_SIZE);
  return {get_i32(b), get_i32(b + 4), get_i32(b + 8)};
}

void write_header(int offset, const file_header& h) {
  u8 b[HEADER_SIZE];
  put_i32(b, h.free_head);
  put_i32(b + 4, h.first);
  put_i32(b + 8, h.last);
  write_at(misc_fd, offset, b, HEADER_SIZE);
}

namespace {
void check_link_in(recpos p, int rec_len, recpos size) {
  FILES_ASSERT(is_nil(p) || (p % rec_len == 0 && p <= size - rec_len), "record link names a record of the file");
}
}  // namespace

void check_record_link(int fd, recpos p, int rec_len) {
  if (!is_nil(p)) check_link_in(p, rec_len, file_size(fd));
}

void check_record_links(int fd, recpos a, recpos b, int rec_len) {
  if (is_nil(a) && is_nil(b)) return;
  const recpos size = file_size(fd);
  check_link_in(a, rec_len, size);
  check_link_in(b, rec_len, size);
}

void forget_verified_free_lists() { g_verified.clear(); }

void verify_free_list(int fd, recpos head, int unit, const char* what) {
  if (g_verified.count({fd, unit}) != 0) return;
  const recpos size = file_size(fd);
  const recpos limit = size / unit;
  recpos p = head;
  for (recpos steps = 0; !is_nil(p); ++steps) {
    FILES_ASSERT(steps < limit, what);
    FILES_ASSERT(p % unit == 0 && p <= size - unit, what);
    p = read_recpos(fd, p);
  }
  g_verified.insert({fd, unit});
}

recpos choose_record_position(int fd, file_header& h, int rec_len) {
  // One look at the size serves both the end of the file and the check of
  // the header's last record, which link_and_store writes through.
  const recpos size = file_size(fd);
  check_link_in(h.last, rec_len, size);
  if (!is_nil(h.free_head)) {
    verify_free_list(fd, h.free_head, rec_len, "free list of records is well-formed");
    const recpos p = h.free_head;
    h.free_head = read_recpos(fd, p);
    return p;
  }
  return size;
}

void link_and_store(int fd, recpos p, std::span<u8> rec, file_header& h, int offset) {
  if (!is_nil(h.last)) {
    put_i32(rec.data() + 4, h.last);
    write_recpos(fd, h.last, p);
    h.last = p;
  } else {
    h.first = p;
    h.last = p;
  }
  write_at(fd, p, rec.data(), static_cast<int>(rec.size()));
  write_header(offset, h);
}

void append_record(int fd, recpos& pos_out, std::span<u8> rec, int header_off) {
  header_offset = static_cast<std::int16_t>(header_off);
  file_header h = read_header(header_off);
  const recpos p = choose_record_position(fd, h, static_cast<int>(rec.size()));
  link_and_store(fd, p, rec, h, header_off);
  pos_out = p;
}

void free_record(int fd, recpos rec_pos, std::span<const u8> rec, int header_off) {
  header_offset = static_cast<std::int16_t>(header_off);
  const recpos next = get_i32(rec.data());
  const recpos prev = get_i32(rec.data() + 4);
  check_record_links(fd, next, prev, static_cast<int>(rec.size()));
  if (!is_nil(next)) write_recpos(fd, next + 4, prev);
  if (!is_nil(prev)) write_recpos(fd, prev, next);
  file_header h = read_header(header_off);
  if (h.first == rec_pos) h.first = next;
  if (h.last == rec_pos) h.last = prev;
  write_recpos(fd, rec_pos, h.free_head);
  h.free_head = rec_pos;
  write_header(header_off, h);
}
