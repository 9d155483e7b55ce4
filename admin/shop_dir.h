#pragma once
// The six files of a shop directory, opened for the admin commands as
// storage/shop_open.h opens them (a writer is repair; a reader that cannot
// have the lock reads beside the program, and shop_snapshot takes a
// consistent view through the journal), with a look at the journal.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "storage/fatal.h"
#include "storage/journal.h"
#include "storage/layout.h"
#include "storage/shop_open.h"

enum class shop_access {
  read,   // read-only, also while the program runs
  write,  // read-write under an exclusive lock
};

// The journal as one look at it found it: what stat said and what read_log
// made of it.  A change appends to the log (its size and its finished
// changes move), a checkpoint gives it a new salt, the end of a run cuts
// it to 0 bytes (its size and times move).  Two looks that agree saw none
// of these between them, but for one case: a whole run, from its first
// change to its end, between two looks that both found 0 bytes and within
// one tick of the file system's clock for the journal's times.
struct journal_look {
  bool exists = false;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  decoded_log log;              // unreadable: read short (cut while it was read), or a read failed
  bool files_replaced = false;  // a file's name no longer names the file opened
  bool repair_at_work = false;  // videoshop-admin repair is renaming its new files into place
  // Both looks saw the same journal, and no repair at work.
  bool same_as(const journal_look& o) const;
};

class shop_dir {
 public:
  // Opens dir's six files, or returns nothing with the reason in error.
  static std::optional<shop_dir> open(const std::string& dir, shop_access how, std::string& error);

  const shop_fds& fds() const { return files_.fds(); }
  const std::string& path() const { return path_; }
  // false: the program runs (or the file system has no locks), and the
  // files may change while they are read.
  bool locked() const { return files_.locked(); }
  // Lets go of the lock taken at the open (the descriptors stay open): a
  // reader does so once it holds its own copy of the files, before it
  // writes its output, so that a reader whose output waits (a pager left
  // open) does not keep the program from starting.  locked() still tells
  // how the files were read.
  void release_lock() { files_.release_lock(); }
  // What the journal beside the files held when they were opened, read as
  // the program reads it (under the lock, or for writing; beside the
  // running program the readers look for themselves, and this is none).
  // A log the program refuses is let through, so that check can report it
  // and repair can set it aside.
  log_state journal() const { return journal_.state; }
  const decoded_log& journal_log() const { return journal_; }
  // The journal looked at again; false, with the reason, when it exists
  // and cannot be opened.
  bool look_at_journal(journal_look& out, std::string& error) const;
  // Whether each of the six names is still the file opened under it.
  bool files_still_named() const;
  // The files that were missing and were made empty (write access only).
  const std::vector<std::string>& made() const { return made_; }

 private:
  shop_dir() = default;
  std::string path_;
  shop_handles files_;
  decoded_log journal_;
  std::vector<std::string> made_;
};

// Where repair writes the new file of a shop file before renaming it into
// place.  Repair holds an exclusive lock on misc.dat's from the first
// rename to its end; repair_at_work tells whether one does now.
std::string repair_temporary_path(const std::string& dir, std::size_t file);
bool repair_at_work(const std::string& dir);
