#include "storage/log/log_fit.h"

#include <algorithm>
#include <array>
#include <vector>

#include "storage/log/change_encoder.h"

using namespace log_format;

namespace {

// fit_log's reads of the files: pages at most this many apart are read
// together, and a read is at most this long.
constexpr std::int64_t FIT_READ_GAP_PAGES = 8;
constexpr std::int64_t FIT_READ_PAGES = 256;

constexpr int MISC = FILES - 1;

// A page the log writes, once, with its versions (refs[i, j)), or
// misc.dat's first page, tied to the log whether it writes it or not.
struct page_at {
  int file;
  std::uint32_t page_no, before;
  std::size_t i, j;
};

std::vector<page_at> pages_of(const decoded_log& log, const std::vector<page_ref>& refs, const u8* image) {
  std::vector<page_at> pages;
  bool misc_seen = false;
  for (std::size_t i = 0, j; i < refs.size(); i = j) {
    for (j = i + 1; j < refs.size() && same_page(refs[i], refs[j]);) ++j;
    misc_seen = misc_seen || (refs[i].file == MISC && refs[i].page_no == 0);
    pages.push_back({refs[i].file, refs[i].page_no, get_u32(image + refs[i].crc_at), i, j});
  }
  if (!misc_seen) pages.push_back({MISC, 0, log.base.misc_crc, refs.size(), refs.size()});
  return pages;
}

}  // namespace

bool page_fits(const page_versions& p, std::span<const u8> page, std::int64_t held) {
  // As one of the log's versions left it, up to the file's end: a power
  // loss can keep a page's bytes without the size a later write gave
  // the file (the two reach the disk apart); the bytes past the end are
  // what the log makes again.  The last version first: after a kill the
  // files hold it.
  const auto same = [&](const page_ref& v) {
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(v.len, held));
    return std::equal(p.image + v.at, p.image + v.at + n, page.begin()) &&
           std::all_of(page.begin() + n, page.end(), [](u8 b) { return b == 0; });
  };
  if (std::any_of(p.versions.rbegin(), p.versions.rend(), same)) return true;
  // Or as the log found it.
  const std::uint32_t crc = page_crc(page.data(), LOG_PAGE);
  if (crc == p.before && (!p.misc_head || crc == p.misc_crc)) return true;
  // Or, a page of the last change whose entry carries what it held
  // before, each byte either that or the change's, and no copied mark
  // after it: a copy into a mapping cut by a kill (log_format.h).
  if (p.versions.empty() || !p.may_be_cut_copy) return false;
  const page_ref& last = p.versions.back();
  if (last.prior_at == 0 || last.at < p.last_change) return false;
  for (std::size_t b = 0; b < LOG_PAGE; ++b)
    if (b < last.len ? page[b] != p.image[last.prior_at + b] && page[b] != p.image[last.at + b] : page[b] != 0)
      return false;
  return true;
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
  const std::vector<page_at> pages = pages_of(log, refs, image);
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
      std::int64_t to = at + static_cast<std::int64_t>(LOG_PAGE);
      for (std::size_t n = k + 1; n < pages.size() && pages[n].file == pg.file; ++n) {
        const std::int64_t next = static_cast<std::int64_t>(pages[n].page_no) * static_cast<std::int64_t>(LOG_PAGE);
        if (next < at || next - to > GAP || next + static_cast<std::int64_t>(LOG_PAGE) - at > LONGEST) break;
        to = next + static_cast<std::int64_t>(LOG_PAGE);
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
    const page_versions versions{.image = image,
                                 .versions = std::span(refs).subspan(pg.i, pg.j - pg.i),
                                 .before = pg.before,
                                 .misc_head = pg.file == MISC && pg.page_no == 0,
                                 .misc_crc = log.base.misc_crc,
                                 .may_be_cut_copy = !log.copied,
                                 .last_change = log.last_change};
    if (!page_fits(versions, page, held)) ++log.pages_differing;
  }
  if (log.pages_differing == 0) log.fit = log_fit::exact;
  return true;
}
