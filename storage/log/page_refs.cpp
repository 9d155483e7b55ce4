/*
 * Spreads each decoded log entry over the log pages it covers, one page_ref per page holding
 * offsets into the log's shared image, then sorts them.
 */
#include "storage/log/page_refs.h"

#include <algorithm>

using namespace log_format;

std::vector<page_ref> page_refs(const decoded_log& log) {
  std::size_t n = 0;
  for (const log_entry& e : log.entries) n += e.pages();
  std::vector<page_ref> refs;
  refs.reserve(n);
  const u8* image = log.entries.empty() ? nullptr : log.entries.image()->data();
  for (const log_entry& e : log.entries)
    for (std::size_t k = 0; k < e.pages(); ++k) {
      // Each page except the entry's last spans a whole LOG_PAGE; the last one's len is whatever
      // remains, through the min below.
      const std::size_t from = k * LOG_PAGE;
      // before holds a 4-byte checksum for each page, so page k's checksum sits at 4 * k.
      refs.push_back(
          {static_cast<std::uint32_t>(e.pos / LOG_PAGE + k), static_cast<std::uint32_t>(e.bytes.data() + from - image),
           static_cast<std::uint32_t>(e.before.data() + 4 * k - image),
           e.prior.empty() ? 0 : static_cast<std::uint32_t>(e.prior.data() + from - image),
           static_cast<std::uint16_t>(std::min(LOG_PAGE, e.bytes.size() - from)), static_cast<std::uint8_t>(e.file)});
    }
  std::sort(refs.begin(), refs.end());
  return refs;
}
