#pragma once
// What a sync saw of the shop, kept beside its rows (in the database, and
// in memory while --follow runs), so that the next sync builds again only
// the rows whose records may have changed: a CRC-32 of each 512-byte page
// of the three data files, the removed customers' book, and for each
// table a digest of the keys of its rows.
//
// The pages say which records changed; the keys' digest checks that the
// rows a sync built again and the rows it found gone account for every
// row that came or went (a check that fails sends the sync back to a walk
// of every row).  The index files and misc.dat are not summed: which
// records are live is read from them at every sync, which costs little
// beside building a row's text.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/sync/sync_keys.h"
#include "storage/disk/layout.h"
#include "storage/removed_log.h"

inline constexpr std::size_t SYNC_PAGE = 512;

// The files a row is made from: transaction.dat, customer.dat, video.dat.
inline constexpr std::array<shop_file, 3> SUMMED_FILES = {TRANSACTION_DAT, CUSTOMER_DAT, VIDEO_DAT};

struct sync_state {
  int year = 0;                                // dates are read in it: another year, other rows
  per_file<std::uint64_t> sizes{};             // of the summed files
  per_file<std::vector<std::uint32_t>> pages;  // CRC-32 of each page; the last one zero-padded
  std::uint64_t removed_entries = 0;           // removed.dat's entries read
  std::uint32_t removed_crc = 0;               // over them, in order
  sync_keys keys{};                            // of the rows the database holds for the shop

  // The bytes kept in the database; nothing when they are not a state
  // this build wrote (another format: the next sync walks every row).
  std::string encode() const;
  static std::optional<sync_state> decode(std::string_view bytes);
};

// The pages and the removed book of a view of the shop (keys left empty).
sync_state state_of(std::span<const std::span<const u8>> files, const removed_book& removed, int year);

// What changed between two states, in terms the rows are made of.
class changed_records {
 public:
  // Nothing when the states cannot be compared (another year, a file
  // shorter than it was): only a walk of every row is exact then.
  static std::optional<changed_records> between(const sync_state& before, const sync_state& now,
                                                const removed_book& removed);
  // Whether a byte of the record [pos, pos + len) of file f lies on a
  // page that changed (or was not there before).
  bool record(shop_file f, std::int64_t pos, std::int64_t len) const;
  // The positions of the records of length len on the changed pages of f.
  std::vector<std::int64_t> records_on_changed_pages(shop_file f, std::int64_t len, std::int64_t file_size) const;
  // Whether the removed customers' names may have changed for the lists
  // of the former record at pos.
  bool removed_names(recpos pos) const;

 private:
  per_file<std::vector<std::uint8_t>> changed_;  // per page
  bool removed_all_ = false;                     // removed.dat is not the old one with entries added
  std::vector<recpos> removed_new_;              // records of the entries added, sorted
};
