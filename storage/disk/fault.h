#pragma once
// A fatal error of the shop's files, as a value: what went wrong and where
// (its words are storage/messages.h's).
// It is thrown where the fault is found and unwinds to the top of the
// program, abandoning on its way every step under way (so nothing of an
// unfinished change reaches the files).  There the program's one door
// prints fatal_text() on the stream fatal_stream() names and ends the
// process with status 1; videoshop-admin reports it the same way.
#include <cstdint>
#include <string>

enum class fatal_kind {
  read_error,            // a read fell short or failed
  write_error,           // a write, sync or truncation failed
  cannot_create,         // a file could be neither opened nor created
  control_file_write,    // writing the first misc.dat failed
  control_file_empty,    // misc.dat is empty while the data files hold records
  control_file_size,     // misc.dat is not 44 bytes long while the data files hold records
  journal_damaged,       // the log is damaged before a later commit mark
  journal_foreign,       // the log does not fit the files as they stand
  journal_too_large,     // the journal is longer than any log the program writes
  journal_old_format,    // a journal of an earlier build, holding a change
  journal_unopenable,    // the journal cannot be opened for reading and writing (pos: errno)
  journal_unreadable,    // the journal or the files it is tied to cannot be read (pos: errno)
  already_running,       // another copy of the program holds the directory
  being_read,            // videoshop-admin holds the directory's files for reading
  not_regular,           // a link, FIFO, device or socket stands in a file's place (file; what in found)
  control_file_missing,  // misc.dat is missing while a data file (file) holds records
  control_file_blank,    // misc.dat's heads name none of the records a data file (file) holds
  control_file_foreign,  // misc.dat is not 44 bytes long (pos) while no data file holds records
  index_missing,         // an index (file) is missing or empty while its data file holds records
  data_file_missing,     // a data file (file) is missing while its index or misc.dat (pos) names records in it
  assertion,             // a consistency check of the files failed
};

struct storage_fatal {
  fatal_kind kind;
  int file = -1;          // the file's number in the file set; -1: the journal, or none
  std::int64_t pos = -1;  // the byte offset read or written there; -1: none
  // A failed consistency check: what was found wrong, and where it is checked.
  const char* condition = nullptr;
  unsigned line = 0;
  const char* source = nullptr;
  unsigned found = 0;  // not_regular: the kind of thing found (S_IFLNK, S_IFIFO, ...)
};

[[noreturn]] void read_failed(int file, std::int64_t pos);
[[noreturn]] void write_failed(int file, std::int64_t pos);
[[noreturn]] void assertion_failure(const char* condition, unsigned line, const char* source);

// A consistency check of the files, printed as
// "Assertion failure: '<what was found wrong>' on line N in file 'F'".
#define FILES_ASSERT(cond, text) ((cond) ? static_cast<void>(0) : assertion_failure(text, __LINE__, __FILE__))
