// A damaged log at start-up: whatever videoshop.journal holds, start-up
// must leave the six files either as they were or with the log's first
// finished changes made whole (never a part of a change), refuse a log it
// cannot trust (damaged, written for other files, too large, of an earlier
// build) without touching the files, and leave no journal behind when it
// carries on.
//
// Input: a first byte below 0x80 builds (byte % 3) + 1 changes of
// (byte % 8) + 1 writes each, [file, offset (2 bytes), length, bytes],
// encoded as the program encodes a log tied to the files, then damages it
// with triples [offset (2 bytes), value]: 0 cuts the log there, any other
// value is xor'd into that byte.  A first byte of 0x80 or more takes the
// rest as the journal's bytes as they stand; below 0xC0 a whole header among
// them is first tied to the files (their sizes written into it, its
// checksum made again), so that logs the program wrote replay.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include "fuzz/byte_reader.h"
#include "fuzz/scratch_dir.h"
#include "shell/startup.h"
#include "storage/disk/fault.h"
#include "storage/log/change_encoder.h"
#include "storage/log/log_reader.h"
#include "storage/log/log_overlay.h"
#include "storage/log/log_fit.h"
#include "tests/support/log_image.h"

namespace {

using change = std::vector<journal_entry>;

const shop_image& seed_shop() {
  static const shop_image shop = make_shop({12, 5, 30});
  return shop;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

// How a decoded log fits the six files as they stand in the current
// directory, as start-up reads it.
void fit_now(decoded_log& d) {
  std::array<int, FILE_COUNT> fds{};
  for (int f = 0; f < FILE_COUNT; ++f)
    fds[static_cast<std::size_t>(f)] = open(FILE_NAMES[static_cast<std::size_t>(f)], O_RDONLY | O_CLOEXEC);
  const bool ok = fit_log(d, fds, real_io());
  for (int fd : fds) close(fd);
  if (!ok) finding("the shop's files cannot be looked at");
}

struct built_log {
  std::vector<u8> image;
  std::vector<change> changes;  // what was encoded
  bool built = false;           // from changes, not raw bytes
  bool intact = false;          // encoded from valid writes and not damaged since
};

built_log build(byte_reader& in, const shop_image& files) {
  built_log j;
  const u8 mode = in.byte();
  if (mode >= 0x80) {
    j.image.assign(in.rest(), in.rest() + in.left());
    if (mode < 0xC0 && j.image.size() >= log_format::LOG_HEADER_SIZE &&
        std::equal(log_format::HEADER_MAGIC.begin(), log_format::HEADER_MAGIC.end(), j.image.begin())) {
      const std::uint32_t salt = static_cast<std::uint32_t>(get_i32(j.image.data() + log_format::H_SALT));
      log_base base;
      for (std::size_t f = 0; f < FILE_COUNT; ++f) base.sizes[f] = static_cast<std::int64_t>(files[f].size());
      std::vector<u8> header;
      encode_log_header(header, salt, base);
      std::copy(header.begin(), header.end(), j.image.begin());
    }
    return j;
  }
  j.built = true;
  bool valid = true;
  for (int c = mode % 3 + 1; c > 0; --c) {
    change ch;
    for (int n = in.byte() % 8 + 1; n > 0 && !in.empty(); --n) {
      journal_entry e;
      e.file = in.byte() % (FILE_COUNT + 1);  // one past the last: a file the set does not have
      e.pos = in.u16();
      e.bytes.resize(1 + in.byte() % 64u);  // the program logs no empty write
      for (u8& b : e.bytes) b = in.byte();
      valid = valid && e.file < FILE_COUNT;
      ch.push_back(std::move(e));
    }
    j.changes.push_back(std::move(ch));
  }
  j.image = encode_log(0x5EED, files, j.changes);
  j.intact = valid;
  while (!in.empty()) {
    const std::size_t at = in.u16() % (j.image.size() + 1);
    const u8 value = in.byte();
    if (value == 0) {
      j.image.resize(at);
    } else if (at < j.image.size()) {
      j.image[at] ^= value;
    }
    j.intact = false;
  }
  return j;
}

// The files as writes leave them (those encoded, or a decoded log's).
template <class Writes>
shop_image applied(shop_image shop, const Writes& writes) {
  for (const auto& e : writes) {
    auto& f = shop[static_cast<std::size_t>(e.file)];
    const std::size_t end = static_cast<std::size_t>(e.pos) + e.bytes.size();
    if (f.size() < end && !e.bytes.empty()) f.resize(end);
    std::copy(e.bytes.begin(), e.bytes.end(), f.begin() + e.pos);
  }
  return shop;
}

// The writes of the first n changes, one after another.
change first_changes(const std::vector<change>& changes, int n) {
  change out;
  for (int i = 0; i < n; ++i)
    out.insert(out.end(), changes[static_cast<std::size_t>(i)].begin(), changes[static_cast<std::size_t>(i)].end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const shop_image& before = seed_shop();
  const in_scratch_dir here;
  write_shop(before);
  byte_reader in(data, size);
  const built_log j = build(in, before);
  // Which changes the log stands for, as the program reads it: the pages
  // it holds make the files as the writes it was made from would.
  decoded_log d = decode_log(j.image, FILE_COUNT);
  if (d.state == log_state::committed) {
    fit_now(d);
    if (d.fit != log_fit::exact) d.state = log_state::foreign;
  }
  const auto made_as_written = [&] {
    return applied(before, d.entries) == applied(before, first_changes(j.changes, d.changes));
  };
  if (j.intact &&
      (d.state != log_state::committed || d.changes != static_cast<int>(j.changes.size()) || !made_as_written()))
    finding("a whole log does not read back as the changes it was made from");
  // Damage may drop changes at the end, never change one.
  if (j.built && d.state == log_state::committed &&
      (d.changes > static_cast<int>(j.changes.size()) || !made_as_written()))
    finding("a damaged log reads as changes it was not made from");
  write_whole(JOURNAL_NAME, j.image);

  bool refused = false;
  try {
    const std::unique_ptr<file_set> fs = open_files();
  } catch (const storage_fatal&) {
    refused = true;
  }
  const shop_image after = read_shop();
  const bool unchanged = after == before;
  const bool whole = d.state == log_state::committed && after == applied(before, d.entries);
  if (!unchanged && !whole) finding("start-up made part of the log's changes");
  const bool untrusted = d.state != log_state::none && d.state != log_state::committed;
  if (untrusted && !refused) finding("start-up carried on past a log it cannot trust");
  if (untrusted && !unchanged) finding("a log start-up cannot trust changed the files");
  if (!refused && !read_whole(JOURNAL_NAME).empty()) finding("start-up carried on and left the journal behind");
  return 0;
}
