/*
 * Turns a fatal storage error, carried as a storage_fatal, into the line shown to the user and
 * picks the stream it goes to. read_failed, write_failed and assertion_failure throw such a value,
 * filled with the kind and the place where it arose.
 */
#include "storage/fatal.h"

#include <cstring>

#include "storage/file_set.h"

std::string fatal_text(const storage_fatal& e) {
  switch (e.kind) {
    case fatal_kind::read_error: return "Read Error\n";
    case fatal_kind::write_error: return "Write Error\n";
    case fatal_kind::cannot_create:
      // misc.dat is named without the trailing period; any other file is looked up in FILE_NAMES
      // by its number, giving "Can't create file " plus that name plus ".\n".
      if (e.file == MISC_DAT) return "Can't create file misc.dat\n";
      return std::string("Can't create file ") + FILE_NAMES[static_cast<std::size_t>(e.file)] + ".\n";
    case fatal_kind::control_file_write: return "Error writing to file misc.dat\n";
    case fatal_kind::control_file_empty:
    case fatal_kind::control_file_size:
      return std::string("videoshop: misc.dat ") +
             (e.kind == fatal_kind::control_file_empty ? "is empty" : "is not 44 bytes long") +
             " while the data files hold records; restore the six files from a backup, or rebuild it with "
             "videoshop-admin repair\n";
    case fatal_kind::journal_damaged:
      return "videoshop: videoshop.journal is damaged, so the last change may be half made; the files are left "
             "as they are: check them with videoshop-admin check\n";
    case fatal_kind::already_running:
      return "videoshop is already running in this directory; only one copy may use its files.\n";
    case fatal_kind::assertion: {
      // The source file's own name, not where it lay on the machine that built it.
      const char* slash = std::strrchr(e.source, '/');
      return std::string("Assertion failure: '") + e.condition + "' on line " + std::to_string(e.line) +
             " in file '" + (slash != nullptr ? slash + 1 : e.source) + "'\n";
    }
  }
  // Reached only for a kind value outside the listed cases, which yields an empty line.
  return "";
}

// Read, write, create and misc.dat write errors go to standard output; every other kind,
// assertions included, goes to standard error.
fatal_stream fatal_stream_of(const storage_fatal& e) {
  switch (e.kind) {
    case fatal_kind::read_error:
    case fatal_kind::write_error:
    case fatal_kind::cannot_create:
    case fatal_kind::control_file_write: return fatal_stream::output;
    default: return fatal_stream::error;
  }
}

// The position travels with the error, but fatal_text prints only the kind's fixed line.
void read_failed(int file, std::int64_t pos) { throw storage_fatal{fatal_kind::read_error, file, pos}; }

void write_failed(int file, std::int64_t pos) { throw storage_fatal{fatal_kind::write_error, file, pos}; }

void assertion_failure(const char* condition, unsigned line, const char* source) {
  throw storage_fatal{.kind = fatal_kind::assertion, .condition = condition, .line = line, .source = source};
}
