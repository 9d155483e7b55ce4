/*
 * Each storage_io member passes straight to the system call of its name; real_io hands out one
 * shared instance, built on first use.
 */
#include "storage/io.h"

#include <sys/stat.h>
#include <unistd.h>

ssize_t storage_io::pread(int fd, void* buf, std::size_t n, off_t pos) { return ::pread(fd, buf, n, pos); }
ssize_t storage_io::pwrite(int fd, const void* buf, std::size_t n, off_t pos) { return ::pwrite(fd, buf, n, pos); }
int storage_io::fdatasync(int fd) { return ::fdatasync(fd); }
int storage_io::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
off_t storage_io::size(int fd) {
  struct stat st {};
  // -1 where fstat fails, so an error differs from an empty file.
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

storage_io& real_io() {
  static storage_io io;
  return io;
}
