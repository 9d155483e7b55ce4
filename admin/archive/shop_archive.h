#pragma once
// A backup of a shop as one file: a tar archive (POSIX ustar) holding the
// six files under their own names and a short manifest, MANIFEST_NAME,
// first, and the book of removed customers (removed.dat) last when the
// shop has one.  Any tar lists and unpacks it; restore reads it back only after
// every header has been checked, and takes nothing from it but the six
// files and the manifest.
#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "storage/disk/layout.h"

inline constexpr const char* MANIFEST_NAME = "manifest.txt";
inline constexpr const char* MANIFEST_FIRST_LINE = "videoshop backup";

// Writes the archive: the manifest, then the six files in their order,
// then removed.dat when given, each stamped with time `taken`.
void write_archive(std::ostream& out, const std::string& manifest, const shop_image& files,
                   const std::optional<std::vector<u8>>& removed, std::time_t taken);

struct archive_contents {
  std::string manifest;
  shop_image files;
  std::optional<std::vector<u8>> removed;  // removed.dat, when the shop had one
};

// The contents of an archive, or nothing with the reason in error: a
// header whose checksum fails, a member that is not a plain file (a link,
// a directory, a device), a name other than the seven and the manifest (a
// path among them), a name given twice, a size beyond the bytes present,
// a file or the manifest missing.
std::optional<archive_contents> read_archive(std::span<const u8> bytes, std::string& error);

// The manifest's "name: value" line for name, "" when there is none.
std::string manifest_value(const std::string& manifest, const std::string& name);
