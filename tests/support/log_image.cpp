/*
 * Builds journal images from plain writes. Each change is replayed onto a copy of the files, the
 * LOG_PAGE pages it touches are marked, and each run of marked pages becomes one entry carrying
 * the pages' checksums from before the change and their bytes after it. read_shop_log decodes the
 * journal in the current directory beside the shop files.
 */
#include "tests/support/log_image.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "storage/disk/layout.h"

using namespace log_format;

std::vector<u8> encode_log(std::uint32_t salt, log_files files, std::span<const std::vector<journal_entry>> changes) {
  std::vector<u8> out;
  log_base base;
  // The header records each file's size before the first change and the checksum of at most the
  // first LOG_PAGE bytes of the last file.
  for (std::size_t f = 0; f < FILES; ++f) base.sizes[f] = static_cast<std::int64_t>(files[f].size());
  const std::vector<u8>& misc = files[FILES - 1];
  base.misc_crc = page_crc(misc.data(), std::min(misc.size(), LOG_PAGE));
  encode_log_header(out, salt, base);
  std::uint32_t seq = 0;
  for (const std::vector<journal_entry>& change : changes) {
    log_files after = files;
    std::array<std::vector<bool>, FILES> touched;
    std::vector<const journal_entry*> as_given;
    for (const journal_entry& e : change) {
      // A write with no such file, a negative position or an end past 0x7FFFFFFF is kept aside,
      // changes no file, and is encoded first, as given.
      if (e.file < 0 || e.file >= static_cast<int>(FILES) || e.pos < 0 ||
          static_cast<std::int64_t>(e.pos) + static_cast<std::int64_t>(e.bytes.size()) > 0x7FFFFFFF) {
        as_given.push_back(&e);  // as no build writes it: for tests of the reader
        continue;
      }
      std::vector<u8>& f = after[static_cast<std::size_t>(e.file)];
      const std::size_t end = static_cast<std::size_t>(e.pos) + e.bytes.size();
      if (f.size() < end) f.resize(end);
      std::copy(e.bytes.begin(), e.bytes.end(), f.begin() + e.pos);
      auto& t = touched[static_cast<std::size_t>(e.file)];
      if (t.size() < (end + LOG_PAGE - 1) / LOG_PAGE) t.resize((end + LOG_PAGE - 1) / LOG_PAGE);
      // A write at P of length L marks pages P / LOG_PAGE through (P + L - 1) / LOG_PAGE.
      for (std::size_t p = static_cast<std::size_t>(e.pos) / LOG_PAGE; p * LOG_PAGE < end; ++p) t[p] = true;
    }
    change_encoder c(out, salt, ++seq);
    for (const journal_entry* e : as_given) {
      const change_encoder::room r = c.add_entry(e->file, e->pos, e->bytes.size());
      std::copy(e->bytes.begin(), e->bytes.end(), r.bytes);
    }
    for (std::size_t f = 0; f < FILES; ++f) {
      const auto& t = touched[f];
      for (std::size_t p = 0; p < t.size();) {
        if (!t[p]) {
          ++p;
          continue;
        }
        std::size_t q = p;
        while (q < t.size() && t[q] && (q - p) * LOG_PAGE < MAX_ENTRY) ++q;
        // The end is clipped to the file's size after the change, so an entry's last page may be
        // partial.
        const std::size_t from = p * LOG_PAGE, to = std::min(q * LOG_PAGE, after[f].size());
        const change_encoder::room r = c.add_entry(static_cast<int>(f), static_cast<std::int32_t>(from), to - from);
        for (std::size_t k = p; k < q; ++k) {
          const std::size_t at = k * LOG_PAGE;
          // Each page's before checksum covers the bytes the file held there before this change: a
          // full page, the shorter tail, or zero bytes for a page past the old end.
          const std::size_t had = at < files[f].size() ? std::min(LOG_PAGE, files[f].size() - at) : 0;
          put_i32(r.before + 4 * (k - p), static_cast<std::int32_t>(page_crc(files[f].data() + at, had)));
        }
        std::copy(after[f].begin() + static_cast<std::ptrdiff_t>(from),
                  after[f].begin() + static_cast<std::ptrdiff_t>(to), r.bytes);
        p = q;
      }
    }
    c.finish();
    // The next change's before state is this change's after state.
    files = std::move(after);
  }
  return out;
}

decoded_log read_shop_log() {
  std::array<int, FILE_COUNT> fds{};
  // A file that fails to open leaves -1 in fds, and read_log receives it as it is.
  for (std::size_t f = 0; f < FILE_COUNT; ++f) fds[f] = open(FILE_NAMES[f], O_RDONLY | O_CLOEXEC);
  const int jfd = open(JOURNAL_NAME, O_RDONLY | O_CLOEXEC);
  file_reader io;
  decoded_log log = read_log(jfd, fds, io);
  close(jfd);
  for (const int fd : fds) close(fd);
  return log;
}
