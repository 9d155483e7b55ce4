#pragma once
// Consistency checker for a data file (and its index, if it has one):
// the record chain both ways and against the header, the free lists, and
// for an index the key order, counts, leaf depth, and that every key names
// a live record whose key field equals it.  Returns an empty string when
// all is well, otherwise the first fault found, in words.  It reads the
// files as they stand on disk.
#include <string>

#include "storage/record.h"

struct checked_file {
  int data_fd;
  int rec_len;
  int header_off;  // in misc.dat
  int index_fd;    // -1 for a file without an index
  int key_off;     // offset of the key field in a record
  int klen;
  int misc_fd;
};

std::string check_data_file(const checked_file& f);
