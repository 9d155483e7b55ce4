// A damaged journal at start-up: whatever videoshop.journal holds, start-up
// must leave the six files either as they were or with the journal's
// change made whole (never a part of it), refuse a damaged journal without
// touching the files, and leave no journal behind when it carries on.
//
// Input: a first byte below 0x80 builds a change of (byte % 8) + 1 writes,
// each [file, offset (2 bytes), length, bytes], encoded as the program
// encodes a change, then damages it with triples [offset (2 bytes), value]:
// 0 cuts the journal there, any other value is xor'd into that byte.  A
// first byte of 0x80 or more takes the rest as the journal's bytes as they
// stand.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/byte_reader.h"
#include "fuzz/scratch_dir.h"
#include "shell/startup.h"
#include "storage/fatal.h"
#include "storage/journal.h"

namespace {

const shop_image& seed_shop() {
  static const shop_image shop = make_shop({12, 5, 30});
  return shop;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

struct built_journal {
  std::vector<u8> image;
  std::vector<journal_entry> change;  // what was encoded
  bool intact = false;                // encoded from valid writes and not damaged since
};

built_journal build(byte_reader& in) {
  built_journal j;
  const u8 mode = in.byte();
  if (mode >= 0x80) {
    j.image.assign(in.rest(), in.rest() + in.left());
    return j;
  }
  bool valid = true;
  for (int n = mode % 8 + 1; n > 0 && !in.empty(); --n) {
    journal_entry e;
    e.file = in.byte() % (FILE_COUNT + 1);  // one past the last: a file the set does not have
    e.pos = in.u16();
    e.bytes.resize(1 + in.byte() % 64u);  // the program journals no empty write
    for (u8& b : e.bytes) b = in.byte();
    valid = valid && e.file < FILE_COUNT;
    j.change.push_back(std::move(e));
  }
  j.image = encode_journal(j.change, 0x5EED);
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

shop_image applied(shop_image shop, const std::vector<journal_entry>& change) {
  for (const journal_entry& e : change) {
    auto& f = shop[static_cast<std::size_t>(e.file)];
    const std::size_t end = static_cast<std::size_t>(e.pos) + e.bytes.size();
    if (f.size() < end && !e.bytes.empty()) f.resize(end);
    std::copy(e.bytes.begin(), e.bytes.end(), f.begin() + e.pos);
  }
  return shop;
}

bool same_change(const std::vector<journal_entry>& a, const std::vector<journal_entry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].file != b[i].file || a[i].pos != b[i].pos || a[i].bytes != b[i].bytes) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const shop_image& before = seed_shop();
  const in_scratch_dir here;
  byte_reader in(data, size);
  const built_journal j = build(in);
  // Which change the journal stands for, as the program reads it.
  const decoded_journal d = decode_journal(j.image, FILE_COUNT);
  if (j.intact && (d.state != journal_state::committed || !same_change(d.entries, j.change)))
    finding("a whole journal does not read back as the change it was made from");
  write_shop(before);
  write_whole(JOURNAL_NAME, j.image);

  bool refused = false;
  try {
    const std::unique_ptr<file_set> fs = open_files();
  } catch (const storage_fatal&) {
    refused = true;
  }
  const shop_image after = read_shop();
  const bool unchanged = after == before;
  const bool whole = d.state == journal_state::committed && after == applied(before, d.entries);
  if (!unchanged && !whole) finding("start-up made part of the journal's change");
  if (d.state == journal_state::damaged && !refused) finding("start-up carried on past a damaged journal");
  if (d.state == journal_state::damaged && !unchanged) finding("a damaged journal changed the files");
  if (!refused && !read_whole(JOURNAL_NAME).empty()) finding("start-up carried on and left the journal behind");
  return 0;
}
