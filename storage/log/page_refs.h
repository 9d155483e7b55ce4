#pragma once
// A decoded log's writes page by page: what the overlay keeps of each
// page and what the fit rule compares with the files.
#include <cstdint>
#include <tuple>
#include <vector>

#include "storage/log/decoded_log.h"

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

std::vector<page_ref> page_refs(const decoded_log& log);
inline bool same_page(const page_ref& a, const page_ref& b) { return a.file == b.file && a.page_no == b.page_no; }
