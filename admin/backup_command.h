#pragma once
// videoshop-admin backup [DIR] [-o FILE]: the shop as one archive file
// (admin/archive/shop_archive.h), taken beside the running program as the readers
// take their view, and checked before it is called done.
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "admin/view/shop_snapshot.h"
#include "storage/check.h"

int backup_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The manifest of a backup of the shop at dir: time, counts, the check's
// verdict and the program's version.
std::string backup_manifest(const std::string& dir, const check_result& r, std::time_t taken);
// Writes the archive of the view (and removed.dat's bytes, when the shop
// has one) durably to path (replaced whole); false with the reason in
// error.
bool write_backup(const std::string& path, const shop_snapshot& view, const std::optional<std::vector<u8>>& removed,
                  const std::string& manifest, std::time_t taken, std::string& error);
// removed.dat of the shop at dir as it stands: nothing when it is missing;
// false with the reason when it cannot be read.  Read after the view of
// the six files: a removal the view shows has its entry there already.
bool read_removed_file(const std::string& dir, std::optional<std::vector<u8>>& out, std::string& error);
// A name for a new backup in dir: videoshop-backup-YYYYMMDD-HHMMSS.tar,
// with -2, -3 ... when that is taken.
std::string new_backup_name(const std::string& dir, std::time_t now);
