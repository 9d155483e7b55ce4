#pragma once
// How a log fits the files as they stand (log_format.h says the rule and
// why): each file's size within what the log explains, and each page the
// log writes holding one of its versions, the bytes the log found there,
// or (the last change only, before its copied mark) a copy of it cut
// short.
#include <cstdint>
#include <span>

#include "storage/disk/bytes.h"
#include "storage/disk/io.h"
#include "storage/log/decoded_log.h"
#include "storage/log/page_refs.h"

// The fit rule for one page of the log (versions: its writes of the page,
// in order; before: the checksum of what it held before the log's first
// change of it) against the page's bytes as the files hold them, held of
// them up to the file's end and zeros after.
struct page_versions {
  const u8* image;                     // the log's image, which the refs point into
  std::span<const page_ref> versions;  // empty: a page the log is tied to but does not write
  std::uint32_t before;
  bool misc_head;  // misc.dat's first page, also tied by the header's checksum
  std::uint32_t misc_crc;
  bool may_be_cut_copy;  // of the log's last change, and no copied mark after it
  std::size_t last_change;
};
bool page_fits(const page_versions& p, std::span<const u8> page, std::int64_t held);

// How the files open at fds stand against a decoded log (its fit and
// pages_differing set); false when one cannot be read.
bool fit_log(decoded_log& log, std::span<const int> fds, file_reader& io);
