/*
 * Builds a text fingerprint of a shop directory from stat alone: for each data file, then the
 * removed-rows log and the journal, its name with inode, size and nanosecond modification and
 * change times, or "=none" when stat fails, followed by the journal's salt when its header starts
 * with the expected magic. Two fingerprints compared as strings tell whether any file was
 * replaced, resized or touched in between.
 */
#include "admin/sync/files_look.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "storage/disk/bytes.h"
#include "storage/disk/layout.h"
#include "storage/log/decoded_log.h"
#include "storage/log/log_format.h"
#include "storage/removed_log.h"
#include "storage/shop_handles.h"

files_look look_at_files(const std::string& dir) {
  files_look look;
  std::string& f = look.fingerprint;
  // removed.dat names removed customers' rows.
  std::vector<const char*> names(FILE_NAMES.begin(), FILE_NAMES.end());
  names.push_back(REMOVED_LOG_NAME);
  names.push_back(JOURNAL_NAME);
  for (const char* name : names) {
    struct stat st {};
    f += name;
    if (::stat(shop_path(dir, name).c_str(), &st) != 0) {
      f += "=none;";
      continue;
    }
    f += '=' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) + ':' +
         std::to_string(static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec) + ';';
  }
  // No journal: nothing opened, no salt.
  if (const int fd = ::open(shop_path(dir, JOURNAL_NAME).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // Reads only the magic and the four-byte salt at H_SALT; a short read or a foreign header
    // leaves journal_salt empty and adds nothing to the fingerprint.
    u8 head[log_format::H_SALT + 4];
    if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        std::equal(log_format::HEADER_MAGIC.begin(), log_format::HEADER_MAGIC.end(), head)) {
      look.journal_salt = get_u32(head + log_format::H_SALT);
      f += "salt=" + std::to_string(*look.journal_salt) + ';';
    }
    ::close(fd);
  }
  return look;
}
