#pragma once
// The system calls storage makes on its files, behind one seam so that
// tests can fail a chosen write, stop the process at a chosen point or
// drop the writes a power loss would lose.  real_io() is the ordinary
// set; every call has the meaning of the system call it is named after.
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "storage/bytes.h"

class storage_io {
 public:
  virtual ~storage_io() = default;
  virtual ssize_t pread(int fd, void* buf, std::size_t n, off_t pos);
  virtual ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t pos);
  virtual int fdatasync(int fd);
  virtual int ftruncate(int fd, off_t length);
  // The file's size in bytes, or -1 on an error.
  virtual off_t size(int fd);
  // Told after each change has been made (logged and written to the
  // files): a seam for tests that note the states between changes.
  virtual void change_made() {}
  // true when pread returns what the files hold, so that they may be
  // read through a mapping instead; false for a set that shows other
  // bytes than the files' (a log laid over them).
  virtual bool reads_the_files() const { return true; }
};

storage_io& real_io();

// The one read loop: up to n bytes at pos, a call interrupted by a signal
// tried again, fewer only at the end of the file.  The count read, or -1
// on an error (errno says which).
ssize_t read_upto(int fd, void* buf, std::size_t n, off_t pos, storage_io& io = real_io());
// Exactly n bytes at pos, a call interrupted by a signal tried again:
// false on an error, or (reading) at the end of the file.
bool read_full(int fd, void* buf, std::size_t n, off_t pos, storage_io& io = real_io());
bool write_full(int fd, const void* buf, std::size_t n, off_t pos, storage_io& io = real_io());
// The file's size in bytes, or -1 on an error.
off_t file_size(int fd);
enum class whole_read {
  exact,      // a file cut short while it is read is an error
  up_to_end,  // what it holds when the read reaches its end (an append-only file)
};
// The whole file from offset 0; false on an error.
bool read_whole(int fd, std::vector<u8>& out, whole_read how = whole_read::exact);
