#include "storage/removed_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/disk/fault.h"
#include "storage/disk/io.h"
#include "storage/disk/crc32.h"
#include "storage/disk/regular_file.h"

namespace {

std::array<u8, RL_ENTRY_LEN> make_entry(recpos pos, std::span<const u8> rec, std::int64_t stamp) {
  std::array<u8, RL_ENTRY_LEN> e{};
  std::copy(RL_MAGIC_BYTES.begin(), RL_MAGIC_BYTES.end(), e.begin() + RL_MAGIC);
  put_u64(e.data() + RL_STAMP, static_cast<std::uint64_t>(stamp));
  put_i32(e.data() + RL_POS, pos);
  std::copy_n(rec.begin(), CUSTOMER_LEN, e.begin() + RL_RECORD);
  put_u32(e.data() + RL_CHECK, crc32(std::span<const u8>(e.data(), RL_CHECK)));
  return e;
}

bool entry_sound(const u8* e) {
  return std::equal(RL_MAGIC_BYTES.begin(), RL_MAGIC_BYTES.end(), e + RL_MAGIC) &&
         get_u32(e + RL_CHECK) == crc32(std::span<const u8>(e, RL_CHECK));
}

}  // namespace

removed_book parse_removed_book(std::span<const u8> bytes) {
  removed_book b;
  const std::size_t whole = bytes.size() / RL_ENTRY_LEN;
  b.cut_short = bytes.size() % RL_ENTRY_LEN != 0;
  for (std::size_t i = 0; i < whole; ++i) {
    const u8* e = bytes.data() + i * RL_ENTRY_LEN;
    if (!entry_sound(e)) {
      // The last entry, whole in length but not sound, is an append a
      // power cut tore (its sectors not all on the disk): its removal was
      // never made, as a torn change never was.
      if (i + 1 == whole && !b.cut_short)
        b.torn = true;
      else
        ++b.damaged;
      continue;
    }
    removed_entry r;
    r.stamp = static_cast<std::int64_t>(get_u64(e + RL_STAMP));
    r.pos = get_i32(e + RL_POS);
    std::copy_n(e + RL_RECORD, CUSTOMER_LEN, r.record.begin());
    b.entries.push_back(r);
  }
  return b;
}

removed_book read_removed_book(int dir_fd) {
  const regular_open r = open_regular(dir_fd, REMOVED_LOG_NAME, O_RDONLY | O_NONBLOCK);
  if (r.refusal == open_refusal::missing) return {};
  removed_book b;
  std::vector<u8> bytes;
  if (r.fd < 0 || !read_whole(r.fd, bytes, whole_read::up_to_end)) {
    b.error = std::string(REMOVED_LOG_NAME) + " " +
              (r.fd < 0 ? refusal_text(r) : std::string("cannot be read: ") + std::strerror(errno));
    if (r.fd >= 0) close(r.fd);
    return b;
  }
  close(r.fd);
  return parse_removed_book(bytes);
}

void append_removed(int dir_fd, recpos pos, std::span<const u8> rec, std::int64_t stamp) {
  const regular_open r = open_regular(dir_fd, REMOVED_LOG_NAME, O_RDWR | O_CREAT, 0666);
  if (r.fd < 0) {
    if (r.refusal == open_refusal::link || r.refusal == open_refusal::not_regular)
      throw storage_fatal{.kind = fatal_kind::not_regular, .file = REMOVED_LOG, .found = r.found};
    write_failed(-1, 0);
  }
  const int fd = r.fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    write_failed(-1, 0);
  }
  // An entry cut short, or the last one torn (whole in length, not sound),
  // is one whose append the program did not finish, so its removal was
  // never made: it goes.
  off_t end = st.st_size - st.st_size % RL_ENTRY_LEN;
  const auto entry = make_entry(pos, rec, stamp);
  if (end >= RL_ENTRY_LEN) {
    std::array<u8, RL_ENTRY_LEN> last{};
    if (pread(fd, last.data(), last.size(), end - RL_ENTRY_LEN) != RL_ENTRY_LEN) {
      close(fd);
      write_failed(-1, end);
    }
    if (!entry_sound(last.data())) {
      if (end == st.st_size) end -= RL_ENTRY_LEN;
    } else if (std::equal(last.begin() + RL_POS, last.begin() + RL_CHECK, entry.begin() + RL_POS)) {
      close(fd);
      return;  // the same removal, tried again
    }
  }
  const bool ok = (end == st.st_size || ftruncate(fd, end) == 0) && write_full(fd, entry.data(), entry.size(), end) &&
                  fsync(fd) == 0;
  close(fd);
  if (!ok) write_failed(-1, end);
  // A new file's name made durable too, so that the entry is found after
  // a crash.
  if (st.st_size == 0) {
    const int d = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = d >= 0 && (fsync(d) == 0 || errno == EINVAL);
    if (d >= 0) close(d);
    if (!synced) write_failed(-1, end);
  }
}
