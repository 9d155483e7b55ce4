#pragma once
// The system calls storage makes on its files, behind one seam so that
// tests can fail a chosen write, stop the process at a chosen point or
// drop the writes a power loss would lose.  real_io() is the ordinary
// set; every call has the meaning of the system call it is named after.
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "storage/disk/bytes.h"

// The reads alone: what the checker reads through, the files themselves
// or a view of other bytes under their descriptors (a log laid over them,
// a copy in memory).
class file_reader {
 public:
  virtual ~file_reader() = default;
  virtual ssize_t pread(int fd, void* buf, std::size_t n, off_t pos);
  // The file's size in bytes, or -1 on an error.
  virtual off_t size(int fd);
};

// Reads and writes of the files themselves: a file set given one may read
// the record files through a mapping instead of its pread, so a view of
// other bytes is a file_reader only and cannot be given to one.
class storage_io : public file_reader {
 public:
  virtual ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t pos);
  virtual int fdatasync(int fd);
  virtual int ftruncate(int fd, off_t length);
  // Told after each change has been made (logged and written to the
  // files): a seam for tests that note the states between changes.
  virtual void change_made() {}
  // Whether a finished change may reach the files by a copy into a
  // writable mapping rather than by pwrite (storage/file_set.cpp): the
  // system's own calls may, and a seam that only counts them; a seam that
  // fails, cuts or holds back writes must see every one, so by default
  // none may.
  virtual bool writes_may_be_mapped() const { return false; }
};

storage_io& real_io();

// The one read loop: up to n bytes at pos, a call interrupted by a signal
// tried again, fewer only at the end of the file.  The count read, or -1
// on an error (errno says which).
ssize_t read_upto(int fd, void* buf, std::size_t n, off_t pos, file_reader& io = real_io());
// Exactly n bytes at pos, a call interrupted by a signal tried again:
// false on an error, or (reading) at the end of the file.
bool read_full(int fd, void* buf, std::size_t n, off_t pos, file_reader& io = real_io());
bool write_full(int fd, const void* buf, std::size_t n, off_t pos, storage_io& io = real_io());
// The file's size in bytes, or -1 on an error.
off_t file_size(int fd);
enum class whole_read {
  exact,      // a file cut short while it is read is an error
  up_to_end,  // what it holds when the read reaches its end (an append-only file)
};
// The whole file from offset 0; false on an error.
bool read_whole(int fd, std::vector<u8>& out, whole_read how = whole_read::exact);
