/*
 * Gives storage one seam over its file system calls and the loops that read and write through it.
 * Each storage_io and file_reader method passes its arguments straight to the system call it is
 * named after. read_upto and write_full move an offset forward over partial transfers and retry a
 * call a signal interrupted. read_full and read_whole are built on read_upto.
 */
#include "storage/disk/io.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

ssize_t file_reader::pread(int fd, void* buf, std::size_t n, off_t pos) { return ::pread(fd, buf, n, pos); }
ssize_t storage_io::pwrite(int fd, const void* buf, std::size_t n, off_t pos) { return ::pwrite(fd, buf, n, pos); }
int storage_io::fdatasync(int fd) { return ::fdatasync(fd); }
int storage_io::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
off_t file_reader::size(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// The subclass overrides only writes_may_be_mapped. The static is built on the first call and is
// the object every default io argument names.
storage_io& real_io() {
  struct system_calls final : storage_io {
    bool writes_may_be_mapped() const override { return true; }
  };
  static system_calls io;
  return io;
}

ssize_t read_upto(int fd, void* buf, std::size_t n, off_t pos, file_reader& io) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = io.pread(fd, static_cast<u8*>(buf) + done, n - done, pos + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    // A zero from pread is the end of the file, so a count below n means the file ended.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool read_full(int fd, void* buf, std::size_t n, off_t pos, file_reader& io) {
  return read_upto(fd, buf, n, pos, io) == static_cast<ssize_t>(n);
}

bool write_full(int fd, const void* buf, std::size_t n, off_t pos, storage_io& io) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = io.pwrite(fd, static_cast<const u8*>(buf) + done, n - done, pos + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // A zero from pwrite fails the write rather than being tried again, which could loop forever.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

off_t file_size(int fd) { return real_io().size(fd); }

bool read_whole(int fd, std::vector<u8>& out, whole_read how) {
  const off_t size = file_size(fd);
  if (size < 0) return false;
  out.resize(static_cast<std::size_t>(size));
  const ssize_t got = read_upto(fd, out.data(), out.size(), 0);
  // Say fstat gave 120 bytes and the file is cut to 100 during the read. With exact this fails;
  // with up_to_end, out is shrunk to 100.
  if (got < 0 || (how == whole_read::exact && static_cast<std::size_t>(got) != out.size())) return false;
  out.resize(static_cast<std::size_t>(got));
  return true;
}
