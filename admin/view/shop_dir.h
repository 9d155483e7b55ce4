#pragma once
// The six files of a shop directory, opened for the admin commands as
// storage/shop_handles.h opens them (a writer is repair; a reader that cannot
// have the lock reads beside the program, and shop_snapshot takes a
// consistent view through the journal, storage/read_beside.h), with a
// look at the journal.
#include <array>
#include <optional>
#include <string>

#include "storage/disk/fault.h"
#include "storage/log/log_reader.h"
#include "storage/disk/layout.h"
#include "storage/read_beside.h"
#include "storage/shop_handles.h"

enum class shop_access {
  read,   // read-only, also while the program runs
  write,  // read-write under an exclusive lock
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
  // Whether the file was missing and was made empty (write access only).
  bool made(int file) const { return files_.made(file); }

 private:
  shop_dir() = default;
  std::string path_;
  shop_handles files_;
  decoded_log journal_;
};

// Why DIR is no shop at all, or nothing when it is one: a directory that
// is missing, or that holds none of the shop's files (the six, the
// journal, removed.dat), was mistyped or is the wrong one, and nothing
// there is for repair to mend.  A directory holding some of the files is a
// shop with files missing, which the opening names file by file.
std::optional<std::string> no_shop_in(const std::string& dir);

// The line said when the journal exists and cannot be opened.
std::string journal_unopenable(const std::string& dir, const regular_open& found);
