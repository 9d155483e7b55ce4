#pragma once
// Where an export or a backup writes: never over the shop it reads, and a
// named file replaced only once the new one is complete.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "admin/view/shop_dir.h"
#include "storage/shop_replace.h"

// A one-line reason when path is one of the shop's six files or its
// journal (the same file, by device and inode, whatever the path says);
// "" otherwise, and when path does not exist yet.
std::string shop_file_at(const shop_dir& shop, const std::string& path);

// Writes f's output to path.  A regular file (or a new one) is written as
// a file without a name in path's directory (O_TMPFILE), given a
// temporary name once complete and renamed into place, so that a failed,
// stopped or killed export leaves the old file as it was and nothing
// beside it.  Where the file system has no unnamed files, it is written
// under the temporary name itself, and one left behind by a killed
// process is removed at the next write to the same path.  A path that is
// something else (a terminal, a pipe, /dev/null) is written to directly.
// A link is followed to the file it names.  durable: the file and the
// directory are synced before this returns (a backup), so that the
// rename is not seen before the bytes.  False with the reason in error.
bool write_whole_file(const std::string& path, const std::function<void(std::ostream&)>& f, std::string& error,
                      bool durable = false);

// The temporary name a file at final_path is written under before it is
// renamed into place: ".NAME.partial-PID" in the same directory, NAME cut
// short so that the whole stays within the directory's longest name (a
// legal name of 250 bytes has no room for the suffix).
std::string temporary_path_beside(const std::string& final_path);
// Removes the temporary files of final_path whose process is gone (a
// killed export's).
void remove_stale_temporaries(const std::string& final_path);
