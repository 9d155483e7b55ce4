#pragma once
// How videoshop-admin puts six new files in place of a shop's (repair
// writes the files it mended, restore an archive's), so that neither the
// program nor a reader beside it ever takes half old and half new files
// for a shop.  The new files are written beside the old ones under
// repair_temporary_path and synced; the new misc.dat is locked
// exclusively, then the six are renamed over the old ones, misc.dat last,
// and the lock is held until the command ends.  A program started
// meanwhile finds misc.dat locked (or the old files whole); a reader sees
// the lock by repair_at_work and takes nothing it read across the renames
// (storage/read_beside.h).
#include <string>
#include <vector>

#include "storage/disk/layout.h"

// Where the new file of a shop file is written before it is renamed.
std::string repair_temporary_path(const std::string& dir, std::size_t file);
// Whether a replacement holds its lock now (its renames are under way).
bool repair_at_work(const std::string& dir);

// What stopped a replacement: where, the path it was at and the errno.
struct replace_fault {
  enum class stage { none, write, lock, rename } at = stage::none;
  std::string path;
  int err = 0;
};

class shop_replacement {
 public:
  explicit shop_replacement(std::string dir) : dir_(std::move(dir)) {}
  // The new files not renamed into place are removed; the lock goes.
  ~shop_replacement();
  shop_replacement(const shop_replacement&) = delete;
  shop_replacement& operator=(const shop_replacement&) = delete;

  // The six new files written and synced beside the old ones, and the new
  // misc.dat locked.  Nothing of the shop has changed yet.
  replace_fault prepare(const shop_image& files);
  // The six renamed over the old ones, misc.dat last (the caller syncs
  // the directory once it has done what goes with them).  A fault
  // part-way leaves some files new: the caller says how to put the old
  // ones back.
  replace_fault rename_into_place();

 private:
  std::string dir_;
  std::size_t written_ = 0;  // new files written (and not yet renamed)
  std::size_t renamed_ = 0;
  int lock_fd_ = -1;
};

// The bytes as the whole of a new regular file at path (whatever was at
// the name is removed first, never written through), synced; false with
// errno set.
bool write_durable(const std::string& path, const std::vector<u8>& bytes);
// The directory synced, so that names made or renamed in it last.
bool sync_dir(const std::string& dir);
