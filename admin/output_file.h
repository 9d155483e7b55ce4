#pragma once
// Where an export writes: never over the shop it reads, and a named file
// replaced only once the new one is complete.
#include <functional>
#include <ostream>
#include <string>

#include "admin/shop_dir.h"

// A one-line reason when path is one of the shop's six files or its
// journal (the same file, by device and inode, whatever the path says);
// "" otherwise, and when path does not exist yet.
std::string shop_file_at(const shop_dir& shop, const std::string& path);

// Writes f's output to path.  A regular file (or a new one) is written
// beside it under a temporary name and renamed into place when complete,
// so that a failed or stopped export leaves the old file as it was; a
// path that is something else (a terminal, a pipe, /dev/null) is written
// to directly.  A link is followed to the file it names.  False with the
// reason in error.
bool write_whole_file(const std::string& path, const std::function<void(std::ostream&)>& f, std::string& error);
