#pragma once
// The one way a shop directory's six files are opened, by the program and
// by every videoshop-admin command: each file looked at and opened as a
// regular file (storage/disk/regular_file.h), the missing ones made, the lock
// on misc.dat taken, and the whole opened again when a repair renamed its
// new files over the old ones meanwhile.  What stops it is a value,
// shop_refusal, worded here for both programs.
//
// The lock is an advisory flock(2) on misc.dat, taken without waiting and
// held until the files are closed: the program holds an exclusive one for
// its whole run, repair an exclusive one and is refused while the program
// runs, a reader a shared one when it can and otherwise reads beside the
// program.  A file system without locks leaves every user unlocked.
#include <functional>
#include <string>

#include "storage/disk/fault.h"
#include "storage/disk/layout.h"
#include "storage/disk/regular_file.h"

enum class shop_use {
  program,  // read-write; missing files made; the only user of the directory
  repair,   // read-write; missing files made empty; refused while the program runs
  read,     // read-only; nothing made; beside the program when it runs
};

enum class shop_refusal_kind {
  none,
  file,                    // a file is refused: missing (read), a link, not regular, not openable (found)
  cannot_make,             // a missing file could not be made (found)
  program_running,         // the program holds the lock
  being_read,              // videoshop-admin's readers hold it (said to the program)
  replaced,                // the files were renamed over at every try
  unfinished_replacement,  // a replacement's intent cannot be carried out (path, found.err)
};

struct shop_refusal {
  shop_refusal_kind kind = shop_refusal_kind::none;
  int file = -1;
  regular_open found;  // what was found in the file's place
  std::string path;    // unfinished_replacement: where it stopped
};

// The six descriptors (-1: not open), closed with the object.
class shop_handles {
 public:
  shop_handles() { fds_.fill(-1); }
  shop_handles(shop_handles&& other) noexcept;
  shop_handles& operator=(shop_handles&& other) noexcept;
  shop_handles(const shop_handles&) = delete;
  shop_handles& operator=(const shop_handles&) = delete;
  ~shop_handles() { close_all(); }

  const shop_fds& fds() const { return fds_; }
  // false: the lock is held elsewhere (a reader beside the program) or the
  // file system has none.
  bool locked() const { return locked_; }
  // Whether nothing was in the file's place when it was looked at.
  bool missing(int file) const { return missing_[static_cast<std::size_t>(file)]; }
  // Whether this open made the file (empty), in its place.
  bool made(int file) const { return made_[static_cast<std::size_t>(file)]; }
  // Lets go of the lock; the descriptors stay open.
  void release_lock();
  // Hands the descriptors over (to a file set); the object then holds none.
  shop_fds release();

 private:
  friend shop_refusal open_shop_files(const std::string&, shop_use, shop_handles&,
                                      const std::function<void(const shop_handles&)>&);
  void close_all();
  shop_fds fds_{};
  per_file<bool> missing_{};
  per_file<bool> made_{};
  bool locked_ = false;
};

// A file of the shop in dir ("" or "." for the current directory).
std::string shop_path(const std::string& dir, const char* name);

// Opens dir's six files for use into out.  before_making is called once
// every file that exists is open and locked, before a missing one is made
// (the program refuses there, by a throw, a shop whose records a new file
// would lose).  Returns the refusal; out is then empty.
shop_refusal open_shop_files(const std::string& dir, shop_use use, shop_handles& out,
                             const std::function<void(const shop_handles&)>& before_making = {});

// The refusal as the program says it (a fatal error) and as
// videoshop-admin says it (a line after the command's name).
storage_fatal program_refusal(const shop_refusal& r);
std::string admin_refusal(const shop_refusal& r, const std::string& dir);

// Whether each of the six names is still the file open under it.
bool files_still_named(const std::string& dir, const shop_fds& fds);

// Whether the regular file at path is locked elsewhere in a way that
// keeps the flock op (LOCK_SH or LOCK_EX) from taking it: closed again at
// once, so the caller holds nothing.  false when there is no such file.
bool lock_held_elsewhere(const std::string& path, int op);
