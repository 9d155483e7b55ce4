/*
 * Turns every storage_fatal into its printed line and picks the stream for it. journal_words holds
 * one wording per refused journal kind, in a brief and a long form. journal_problem uses the brief
 * form, reaching it from a log_state through journal_refusal. fatal_text uses the long form inside
 * its own sentence. Every other kind in fatal_text builds its own sentence.
 */
#include "storage/messages.h"

#include <cstring>

#include <sys/stat.h>

#include "storage/log/log_reader.h"
#include "storage/disk/layout.h"
#include "storage/log/log_format.h"
#include "storage/disk/regular_file.h"
#include "storage/removed_log.h"

namespace {
// REMOVED_LOG is checked first; any other number outside the file table names the journal.
const char* name_of(int file) {
  if (file == REMOVED_LOG) return REMOVED_LOG_NAME;
  return file >= 0 && file < FILE_COUNT ? FILE_NAMES[static_cast<std::size_t>(file)] : log_format::NAME;
}
// An index file's message names its data file, found through the layout's file number.
const char* data_file_of_index(int file) { return name_of(layout_of(file).file); }
constexpr const char* REBUILD = "rebuild it with videoshop-admin repair, or restore the six files from a backup\n";

// A journal start-up refuses, after its name: in a few words (check, the
// readers), or as the program's refusal says it.
std::string journal_words(fatal_kind kind, bool brief) {
  // Only the foreign kind gets this clause appended, in both forms.
  constexpr const char* SINCE = " (an older backup of them restored beside it, or the files changed since)";
  switch (kind) {
    case fatal_kind::journal_damaged:
      // The brief form follows the journal's name in a list, so it drops the verb that the long
      // form needs after "videoshop.journal".
      return brief ? "damaged" : "is damaged before its last finished change, so changes the files need cannot be made";
    case fatal_kind::journal_foreign:
      return std::string(brief ? "not fitting these files" : "holds changes that do not fit these files") + SINCE;
    case fatal_kind::journal_too_large:
      return std::string(brief ? "" : "is ") + "larger than any journal videoshop writes";
    case fatal_kind::journal_old_format:
      return std::string(brief ? "" : "was ") + "left by an earlier version of videoshop with a change in it";
    // Any kind not named above reads "unreadable" in both forms.
    default: return "unreadable";
  }
}
}  // namespace

// The state is first mapped to the kind the program would refuse with, so both tools word it
// alike.
std::string journal_problem(log_state state) { return journal_words(journal_refusal(state), true); }

std::string fatal_text(const storage_fatal& e) {
  switch (e.kind) {
    case fatal_kind::read_error: return "Read Error\n";
    case fatal_kind::write_error: return "Write Error\n";
    case fatal_kind::cannot_create:
      // misc.dat's line ends without the full stop that the other files' lines have.
      if (e.file == MISC_DAT) return "Can't create file misc.dat\n";
      return std::string("Can't create file ") + FILE_NAMES[static_cast<std::size_t>(e.file)] + ".\n";
    case fatal_kind::control_file_write: return "Error writing to file misc.dat\n";
    case fatal_kind::control_file_empty:
    case fatal_kind::control_file_size:
      // The two kinds share one sentence, differing only in what is said about misc.dat.
      return std::string("videoshop: misc.dat ") +
             (e.kind == fatal_kind::control_file_empty ? "is empty" : "is not 44 bytes long") +
             " while the data files hold records; restore the six files from a backup, or rebuild it with "
             "videoshop-admin repair\n";
    case fatal_kind::journal_damaged:
    case fatal_kind::journal_foreign:
    case fatal_kind::journal_too_large:
    case fatal_kind::journal_old_format:
      return std::string("videoshop: videoshop.journal ") + journal_words(e.kind, false) +
             "; the files are left as they are: run videoshop-admin repair\n";
    case fatal_kind::journal_unopenable:
      // For this kind and the next, e.pos carries the errno of the failed open or read.
      return std::string("videoshop: videoshop.journal cannot be opened for reading and writing (") +
             std::strerror(static_cast<int>(e.pos)) +
             "); it may hold changes the files need, so nothing was changed: give it back to the user who runs "
             "videoshop\n";
    case fatal_kind::journal_unreadable:
      return std::string("videoshop: videoshop.journal cannot be read (") + std::strerror(static_cast<int>(e.pos)) +
             "); it may hold changes the files need, so nothing was changed\n";
    case fatal_kind::not_regular: {
      regular_open r;
      // A regular_open is built here so that refusal_text words this the same way as any other
      // refused open; the mode in e.found tells a symbolic link from another kind of file.
      r.refusal = S_ISLNK(e.found) ? open_refusal::link : open_refusal::not_regular;
      r.found = e.found;
      const bool index = is_index_file(e.file);
      return std::string("videoshop: ") + name_of(e.file) + " " + refusal_text(r) +
             (index && !S_ISLNK(e.found) ? index_in_the_way_advice(data_file_of_index(e.file)) : "") + "\n";
    }
    case fatal_kind::control_file_missing:
      return std::string("videoshop: misc.dat is missing while ") + name_of(e.file) +
             " holds records; a new one would leave them on no list: " + REBUILD;
    case fatal_kind::control_file_blank:
      return std::string("videoshop: misc.dat names none of the records ") + name_of(e.file) +
             " holds (its heads are NIL or lie outside it); a new chain would be started over them: " + REBUILD;
    case fatal_kind::control_file_foreign:
      // Here e.pos holds misc.dat's length in bytes.
      return "videoshop: misc.dat is " + std::to_string(e.pos) +
             " bytes long, not 44, and no data file holds records: it is not a control file this program "
             "wrote; move it out of the directory to start a new shop here\n";
    case fatal_kind::index_missing:
      return std::string("videoshop: ") + name_of(e.file) + " is missing or empty while " + data_file_of_index(e.file) +
             " holds records; a title or account could be added a second time: " + REBUILD;
    case fatal_kind::data_file_missing:
      return std::string("videoshop: ") + name_of(e.file) + " is missing while " +
             (e.pos == MISC_DAT ? "misc.dat" : name_of(static_cast<int>(e.pos))) +
             " names records in it; a new one would lose them: restore the six files from a backup, or run "
             "videoshop-admin repair to go on without them\n";
    case fatal_kind::already_running:
      return "videoshop is already running in this directory; only one copy may use its files.\n";
    case fatal_kind::being_read:
      return "videoshop-admin is reading the files in this directory; start videoshop again when it has "
             "finished.\n";
    case fatal_kind::assertion: {
      // The source file's own name, not where it lay on the machine that built it.
      const char* slash = std::strrchr(e.source, '/');
      // For example, a source of "src/storage/x.cpp" prints as "x.cpp"; a name with no slash is
      // printed whole.
      return std::string("Assertion failure: '") + e.condition + "' on line " + std::to_string(e.line) + " in file '" +
             (slash != nullptr ? slash + 1 : e.source) + "'\n";
    }
  }
  // A kind that no case returns for gets an empty line.
  return "";
}

fatal_stream fatal_stream_of(const storage_fatal& e) {
  switch (e.kind) {
    case fatal_kind::read_error:
    case fatal_kind::write_error:
    case fatal_kind::cannot_create:
    // Only these four fixed lines go to standard output; every other kind, the assertion included,
    // goes to standard error.
    case fatal_kind::control_file_write: return fatal_stream::output;
    default: return fatal_stream::error;
  }
}
