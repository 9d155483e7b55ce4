#include "storage/log/log_overlay.h"

#include "storage/log/change_encoder.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace {

using namespace log_format;

// One page of one entry, where the log's image holds its bytes, the
// checksum of what it held before and, if the entry carries them, the
// bytes it held before (prior_at, else 0).  Sorted by page and then by
// place in the log, a page's versions follow one another in the order they
// were written.  20 bytes a page, counted and allocated once.
struct page_ref {
  std::uint32_t page_no;
  std::uint32_t at, crc_at, prior_at;
  std::uint16_t len;
  std::uint8_t file;
  bool operator<(const page_ref& o) const { return std::tie(file, page_no, at) < std::tie(o.file, o.page_no, o.at); }
};

std::vector<page_ref> page_refs(const decoded_log& log) {
  std::size_t n = 0;
  for (const log_entry& e : log.entries) n += e.pages();
  std::vector<page_ref> refs;
  refs.reserve(n);
  const u8* image = log.entries.empty() ? nullptr : log.entries.image()->data();
  for (const log_entry& e : log.entries)
    for (std::size_t k = 0; k < e.pages(); ++k) {
      const std::size_t from = k * LOG_PAGE;
      refs.push_back(
          {static_cast<std::uint32_t>(e.pos / LOG_PAGE + k), static_cast<std::uint32_t>(e.bytes.data() + from - image),
           static_cast<std::uint32_t>(e.before.data() + 4 * k - image),
           e.prior.empty() ? 0 : static_cast<std::uint32_t>(e.prior.data() + from - image),
           static_cast<std::uint16_t>(std::min(LOG_PAGE, e.bytes.size() - from)), static_cast<std::uint8_t>(e.file)});
    }
  std::sort(refs.begin(), refs.end());
  return refs;
}

bool same_page(const page_ref& a, const page_ref& b) { return a.file == b.file && a.page_no == b.page_no; }

// fit_log's reads of the files: pages at most this many apart are read
// together, and a read is at most this long.
constexpr std::int64_t FIT_READ_GAP_PAGES = 8;
constexpr std::int64_t FIT_READ_PAGES = 256;

}  // namespace

log_overlay::log_overlay(const decoded_log& log) : image_(log.entries.image()) {
  for (const log_entry& e : log.entries) {
    auto& end = end_[static_cast<std::size_t>(e.file)];
    end = std::max<std::int64_t>(end, e.pos + static_cast<std::int64_t>(e.bytes.size()));
  }
  if (log.entries.empty()) return;
  const u8* image = image_->data();
  if (log.version < 3) {
    in_log_order_ = true;
    for (const log_entry& e : log.entries)
      pieces_.push_back({e.pos, static_cast<std::uint32_t>(e.bytes.data() - image),
                         static_cast<std::uint32_t>(e.bytes.size()), e.file});
    return;
  }
  const std::vector<page_ref> refs = page_refs(log);
  for (std::size_t i = 0; i < refs.size(); ++i)
    if (i + 1 == refs.size() || !same_page(refs[i], refs[i + 1]))
      pieces_.push_back({static_cast<std::int64_t>(refs[i].page_no) * static_cast<std::int64_t>(LOG_PAGE), refs[i].at,
                         refs[i].len, refs[i].file});
}

void log_overlay::lay_over(int file, std::int64_t pos, std::span<u8> buf) const {
  const std::int64_t to = pos + static_cast<std::int64_t>(buf.size());
  auto p = pieces_.begin();
  if (!in_log_order_)
    p = std::lower_bound(pieces_.begin(), pieces_.end(), std::pair{file, pos}, [](const piece& a, const auto& key) {
      return a.file != key.first ? a.file < key.first : a.pos + a.len <= key.second;
    });
  for (; p != pieces_.end(); ++p) {
    if (p->file != file) {
      if (in_log_order_) continue;
      break;
    }
    if (p->pos >= to) {
      if (in_log_order_) continue;
      break;
    }
    const std::int64_t lo = std::max(pos, p->pos), hi = std::min(to, p->pos + p->len);
    if (lo < hi)
      std::memcpy(buf.data() + (lo - pos), image_->data() + p->at + (lo - p->pos), static_cast<std::size_t>(hi - lo));
  }
}

void log_overlay::lay_over(int file, std::vector<u8>& whole) const {
  if (static_cast<std::int64_t>(whole.size()) < end(file)) whole.resize(static_cast<std::size_t>(end(file)));
  lay_over(file, 0, whole);
}

bool log_overlay::make(std::span<const int> fds, storage_io& io, bool sync) const {
  std::array<bool, FILES> touched{};
  std::vector<u8> run;
  for (std::size_t i = 0; i < pieces_.size();) {
    const piece& first = pieces_[i];
    // Neighbouring pages in one write (the build before's entries one by
    // one, in order).
    std::size_t j = i + 1;
    std::int64_t end = first.pos + first.len;
    while (!in_log_order_ && j < pieces_.size() && pieces_[j].file == first.file && pieces_[j].pos == end &&
           end - first.pos < MAX_ENTRY)
      end += pieces_[j++].len;
    const u8* bytes = image_->data() + first.at;
    if (j > i + 1) {
      run.clear();
      for (std::size_t k = i; k < j; ++k)
        run.insert(run.end(), image_->data() + pieces_[k].at, image_->data() + pieces_[k].at + pieces_[k].len);
      bytes = run.data();
    }
    touched[static_cast<std::size_t>(first.file)] = true;
    if (!write_full(fds[static_cast<std::size_t>(first.file)], bytes, static_cast<std::size_t>(end - first.pos),
                    first.pos, io))
      return false;
    i = j;
  }
  if (sync)
    for (std::size_t f = 0; f < FILES; ++f)
      if (touched[f] && io.fdatasync(fds[f]) != 0) return false;
  return true;
}

int overlay_reader::file_of(int fd) const {
  for (std::size_t i = 0; i < FILE_COUNT; ++i)
    if (fds_[i] == fd) return static_cast<int>(i);
  return -1;
}

off_t overlay_reader::size(int fd) {
  const off_t on_disk = file_reader::size(fd);
  const int f = file_of(fd);
  if (on_disk < 0 || f < 0) return on_disk;
  return std::max<off_t>(on_disk, static_cast<off_t>(overlay_.end(f)));
}

ssize_t overlay_reader::pread(int fd, void* buf, std::size_t n, off_t pos) {
  ssize_t r = file_reader::pread(fd, buf, n, pos);
  const int f = file_of(fd);
  if (r < 0 || f < 0 || n == 0) return r;
  // Bytes past the file's end that the log writes are read as the log
  // leaves them (zeros where it leaves a gap, as a write past the end does).
  const auto want = static_cast<std::int64_t>(n);
  if (r < want && pos + r < overlay_.end(f)) {
    const std::int64_t upto = std::min<std::int64_t>(overlay_.end(f) - pos, want);
    std::memset(static_cast<u8*>(buf) + r, 0, static_cast<std::size_t>(upto - r));
    r = static_cast<ssize_t>(upto);
  }
  overlay_.lay_over(f, pos, std::span(static_cast<u8*>(buf), static_cast<std::size_t>(r)));
  return r;
}

bool fit_log(decoded_log& log, std::span<const int> fds, file_reader& io) {
  log.fit = log_fit::none;
  log.pages_differing = 0;
  std::array<std::int64_t, FILES> now{};
  std::array<std::int64_t, FILES> longest = log.base.sizes;
  for (const log_entry& e : log.entries) {
    auto& l = longest[static_cast<std::size_t>(e.file)];
    l = std::max<std::int64_t>(l, e.pos + static_cast<std::int64_t>(e.bytes.size()));
  }
  for (std::size_t f = 0; f < FILES && f < fds.size(); ++f) {
    const off_t size = io.size(fds[f]);
    if (size < 0) return false;
    now[f] = size;
  }
  for (std::size_t f = 0; f < FILES; ++f)
    if (now[f] < log.base.sizes[f] || now[f] > longest[f]) return true;
  log.fit = log_fit::sizes;
  if (log.version < 3) {
    log.pages_differing = -1;  // no checksums to tell by
    return true;
  }
  const std::vector<page_ref> refs = page_refs(log);
  const u8* image = log.entries.empty() ? nullptr : log.entries.image()->data();
  // The pages the log writes, each once with its versions (refs[i, j)),
  // and misc.dat's first page, tied to the log whether it writes it or not.
  constexpr int MISC = FILES - 1;
  struct page_at {
    int file;
    std::uint32_t page_no, before;
    std::size_t i, j;
  };
  std::vector<page_at> pages;
  bool misc_seen = false;
  for (std::size_t i = 0, j; i < refs.size(); i = j) {
    for (j = i + 1; j < refs.size() && same_page(refs[i], refs[j]);) ++j;
    misc_seen = misc_seen || (refs[i].file == MISC && refs[i].page_no == 0);
    pages.push_back({refs[i].file, refs[i].page_no, get_u32(image + refs[i].crc_at), i, j});
  }
  if (!misc_seen) pages.push_back({MISC, 0, log.base.misc_crc, refs.size(), refs.size()});
  // The files are read a run of pages at a time: pages the log writes a
  // few apart (a file's appended records, an index's neighbouring nodes)
  // in one read, the pages between read and passed over.  A read per page
  // was most of a start's work after a crash with a full journal.
  constexpr std::int64_t GAP = FIT_READ_GAP_PAGES * static_cast<std::int64_t>(LOG_PAGE);
  constexpr std::int64_t LONGEST = FIT_READ_PAGES * static_cast<std::int64_t>(LOG_PAGE);
  std::vector<u8> run;
  std::int64_t run_from = 0, run_to = 0;
  int run_file = -1;
  std::array<u8, LOG_PAGE> page{};
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const page_at& pg = pages[k];
    const auto f = static_cast<std::size_t>(pg.file);
    const std::int64_t at = static_cast<std::int64_t>(pg.page_no) * static_cast<std::int64_t>(LOG_PAGE);
    const std::int64_t held = std::clamp<std::int64_t>(now[f] - at, 0, LOG_PAGE);
    if (held > 0 && (pg.file != run_file || at < run_from || at + held > run_to)) {
      std::int64_t to = at + LOG_PAGE;
      for (std::size_t n = k + 1; n < pages.size() && pages[n].file == pg.file; ++n) {
        const std::int64_t next = static_cast<std::int64_t>(pages[n].page_no) * static_cast<std::int64_t>(LOG_PAGE);
        if (next < at || next - to > GAP || next + static_cast<std::int64_t>(LOG_PAGE) - at > LONGEST) break;
        to = next + LOG_PAGE;
      }
      to = std::min(to, now[f]);
      run.resize(static_cast<std::size_t>(to - at));
      if (!read_full(fds[f], run.data(), run.size(), at, io)) return false;
      run_file = pg.file;
      run_from = at;
      run_to = to;
    }
    // The page's bytes as the files hold it (held of them, zeros after).
    if (held > 0) std::copy_n(run.data() + (at - run_from), held, page.begin());
    std::fill(page.begin() + held, page.end(), u8{0});
    // As one of the log's versions left it, up to the file's end: a power
    // loss can keep a page's bytes without the size a later write gave
    // the file (the two reach the disk apart); the bytes past the end are
    // what the log makes again.  The last version first: after a kill the
    // files hold it.
    const auto same = [&](const page_ref& v) {
      const auto n = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(v.len, held));
      return std::equal(image + v.at, image + v.at + n, page.begin()) &&
             std::all_of(page.begin() + n, page.end(), [](u8 b) { return b == 0; });
    };
    const auto versions = std::span(refs).subspan(pg.i, pg.j - pg.i);
    if (std::any_of(versions.rbegin(), versions.rend(), same)) continue;
    // Or as the log found it.
    const std::uint32_t crc = page_crc(page.data(), LOG_PAGE);
    const bool as_begun = crc == pg.before && (pg.file != MISC || pg.page_no != 0 || crc == log.base.misc_crc);
    // Or, a page of the last change whose entry carries what it held
    // before, each byte either that or the change's, and no copied mark
    // after it: a copy into a mapping cut by a kill (log_format.h).
    const auto cut_copy = [&] {
      if (pg.i == pg.j || log.copied) return false;
      const page_ref& last = refs[pg.j - 1];
      if (last.prior_at == 0 || last.at < log.last_change) return false;
      for (std::size_t b = 0; b < LOG_PAGE; ++b)
        if (b < last.len ? page[b] != image[last.prior_at + b] && page[b] != image[last.at + b] : page[b] != 0)
          return false;
      return true;
    };
    if (!as_begun && !cut_copy()) ++log.pages_differing;
  }
  if (log.pages_differing == 0) log.fit = log_fit::exact;
  return true;
}
