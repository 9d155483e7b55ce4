#pragma once
// How videoshop-admin puts new files in place of a shop's (repair writes
// the files it mended, restore an archive's), all or nothing: whatever
// the kill, power cut or full disk, the next open of the directory (the
// program's start, any videoshop-admin command, a reader) finds the old
// shop whole or the new shop whole, never a mix, and never a shop without
// its removed.dat.  The rule, with the journal's:
//
//   1. Every new file is written beside the old ones under its temporary
//      name (.NAME.repair), each synced; the new misc.dat is locked
//      exclusively, and the directory synced.  Nothing of the shop has
//      changed: a stop here leaves the old shop, and the new files are
//      litter the next replacement removes before it writes its own.
//   2. The intent, REPLACE_INTENT_NAME, is written under a name of its
//      own, synced, renamed into place and the directory synced.  From
//      here the replacement is made: the intent lists, in order, each new
//      file to rename over its old one ("put NAME", misc.dat last) and
//      each old file to remove ("remove NAME": the old journal, which
//      belongs to the old files, unless a repair emptied it first, and
//      removed.dat when the new shop has none), and ends with a checksum
//      of what it lists.
//   3. What it lists is done: a put whose temporary file is gone was made
//      already, a remove of a missing file too, so doing it again after a
//      stop (or after a power cut that kept any of the renames in any
//      order) comes to the same files.
//   4. The directory synced, then the intent removed and the directory
//      synced again: the renames are durable before the intent goes.
//
// open_shop_files (storage/shop_handles.h), the one door of the program's
// start and of every videoshop-admin command, finishes an intent it finds
// before it opens anything, once it holds the exclusive locks on misc.dat
// and on the new misc.dat (whoever holds them is the replacement at work,
// and is left to it).  A reader beside the program sees a replacement at
// work by the lock on the new misc.dat or by the intent (repair_at_work)
// and takes nothing it read across it (storage/read_beside.h).
#include <optional>
#include <string>
#include <vector>

#include "storage/disk/layout.h"

inline constexpr const char* REPLACE_INTENT_NAME = "videoshop.replace";

// Where the new file of a shop file is written before it is renamed.
std::string repair_temporary_path(const std::string& dir, std::size_t file);
// Whether a replacement is at work now (its lock held or its intent there).
bool repair_at_work(const std::string& dir);

// What stopped a replacement: where, the path it was at and the errno.
struct replace_fault {
  enum class stage { none, write, lock, intent, rename } at = stage::none;
  std::string path;
  int err = 0;
};

// The fault in words, after the command's name: nothing_done ("nothing
// restored") ends a fault that left the old shop.
std::string replace_fault_text(const replace_fault& f, const char* nothing_done);

// What becomes of removed.dat with the new files.
enum class removed_fate {
  keep,     // the old one stays (repair: the files mended name the same removals)
  replace,  // the new shop's own (restore of an archive holding one)
  remove,   // none (restore of an archive holding none)
};

class shop_replacement {
 public:
  explicit shop_replacement(std::string dir) : dir_(std::move(dir)) {}
  // New files not yet committed to are removed; the lock goes.
  ~shop_replacement();
  shop_replacement(const shop_replacement&) = delete;
  shop_replacement& operator=(const shop_replacement&) = delete;

  // Step 1: the six new files (and removed.dat's, replacing) written and
  // synced beside the old ones, the new misc.dat locked.
  // The old journal goes with the old files unless journal_emptied (a
  // repair that made or set aside its changes and left it empty).
  replace_fault prepare(const shop_image& files, removed_fate removed = removed_fate::keep,
                        const std::vector<u8>& new_removed = {}, bool journal_emptied = false);
  // Steps 2 to 4.  A fault at the intent leaves the old shop; one after
  // it, a replacement the next open of the directory finishes.
  replace_fault rename_into_place();
  // Whether the intent was made durable (the new shop is the shop).
  bool committed() const { return committed_; }

 private:
  std::string dir_;
  removed_fate removed_ = removed_fate::keep;
  bool journal_emptied_ = false;
  bool prepared_ = false;
  bool committed_ = false;
  int lock_fd_ = -1;
};

// Step 3 and 4 for an intent a stopped replacement left in dir, under the
// locks; none when there is none or its locks are held (it is at work).
struct replace_finish {
  enum class state { none, at_work, finished, failed } is = state::none;
  std::string path;  // failed: where
  int err = 0;       // failed: the errno (EBADMSG: the intent is damaged)
};
replace_finish finish_replacement(const std::string& dir);

// The bytes as the whole of a new regular file at path (whatever was at
// the name is removed first, never written through), synced; false with
// errno set.
bool write_durable(const std::string& path, const std::vector<u8>& bytes);
// The directory synced, so that names made or renamed in it last.
bool sync_dir(const std::string& dir);
