#pragma once
// A record file read through a read-only shared mapping: where the file
// set's cache does not hold a record's page, its bytes are copied from the
// system's page cache without a system call, and no page of ours is spent
// on them (the cache's budget stays for the trees and the pages written).
// An index file is mapped the same way and its nodes searched in place by
// a lookup (see btree_search), inside guarded_call.
//
// Only bytes known to be in the file are read through it: up to the
// file's length on the disk as the caller knows it (the file set, which
// alone writes the files while the directory's lock is held, and asks
// again when they are changed from outside).
// Past that length the caller reads as it would without a mapping; the
// cache is always asked first, so bytes a change holds there and has not
// yet written to the file are never taken from the mapping.
//
// Where the file set writes through it too (write(), see file_set.h), the
// mapping is writable: a finished change's bytes that lie within the file
// are copied into it, after the change is whole in the journal, rather
// than written with a system call; the file is never grown through it.
//
// A file shortened underneath by a process that ignores the lock turns the
// copy into a SIGBUS past the system page (4 KiB) that holds its new end;
// bytes copied into that page past the end are lost without a word, and
// the next start finds the file shorter than the journal explains and
// refuses it.  A write the file system cannot find room for when it makes
// a page writable (one that copies on write) is a SIGBUS too.  The copy is
// guarded: a SIGBUS inside it ends the copy and reads as a short read or a
// failed write (the caller's "Read Error" or "Write Error"); any other
// SIGBUS goes on to the handler that was there before.
#include <cstddef>

#include "storage/disk/bytes.h"
#include "storage/disk/layout.h"

class record_map {
 public:
  record_map() = default;
  ~record_map();
  record_map(const record_map&) = delete;
  record_map& operator=(const record_map&) = delete;

  enum class result {
    done,     // the n bytes are in out
    outside,  // not on the disk as far as the system says, or no mapping: read them otherwise
    failed,   // the file was shortened underneath: a short read
  };
  // n bytes at pos of the file open on fd, whose length on the disk is
  // length; mapped again when the file has outgrown the mapping.
  result read(int fd, recpos length, recpos pos, void* out, int n);
  // Maps the file writable from now on (before the first mapping: an
  // existing one is dropped and made again so).
  void allow_writes();
  // The n bytes at pos of in into the file (a writable mapping only), all
  // within its first length bytes: done, outside (nothing written: write
  // them otherwise), or failed (the file was cut short underneath, or the
  // file system found no room: some of them may have been written).
  result write(int fd, recpos length, recpos pos, const void* in, int n);
  // The mapping's first byte, covering at least the file's first length
  // bytes, for reading in place (only inside guarded_call, and only below
  // length); null without a mapping.  Valid until the next call.
  const u8* bytes(int fd, recpos length) { return length > 0 && cover(fd, length) ? base_ : nullptr; }

 private:
  bool cover(int fd, recpos length);
  void unmap() noexcept;

  u8* base_ = nullptr;
  std::size_t reserved_ = 0;
  bool writable_ = false;
  bool broken_ = false;  // the system refused a mapping: never tried again
};

// Runs fn(arg) with the guard up: a SIGBUS inside it (a mapped file cut
// short underneath) ends it, and guarded_call returns false.  fn may
// neither throw nor leave anything to be destroyed or freed behind it (the
// jump skips its frames): it reads, and returns what it found through arg.
bool guarded_call(void (*fn)(void*), void* arg);

// Installs the guard's SIGBUS handler on top of whatever handler is there,
// which it passes every SIGBUS outside a guarded copy to.  record_map
// installs it with its first mapping; a program that installs SIGBUS
// handlers of its own afterwards calls it again.
void install_record_map_guard();
