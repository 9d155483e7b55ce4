// What reading a journal costs in memory, counted by the allocator: a
// program of its own, since it replaces operator new to count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "storage/log/change_encoder.h"
#include "storage/log/log_reader.h"
#include "storage/log/log_overlay.h"
#include "tests/support/temp_dir.h"

namespace {
std::atomic<std::size_t> held{0}, peak{0};
}  // namespace

// The replacements below pair malloc with free themselves; the compiler
// sees free called on what operator delete was given.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = held += malloc_usable_size(p);
  for (std::size_t was = peak; now > was && !peak.compare_exchange_weak(was, now);) {
  }
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  held -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// A journal of one change of many one-byte entries (the smallest an entry
// can be: 17 bytes of log each) once took fourteen times its size to read,
// each entry copied into vectors of its own: a 64 MiB journal, a gigabyte.
// Read, tied to the files and made into an overlay, it now costs at most
// three times its size.
TEST(JournalMemory, ALogOfManyTinyEntriesIsReadWithinABoundOfItsSize) {
  temp_dir dir;
  constexpr int ENTRIES = 200000;
  const u8 byte = 'a';
  log_base base;
  base.sizes[VIDEO_DAT] = 1;
  base.misc_crc = page_crc(nullptr, 0);
  std::vector<u8> image;
  encode_log_header(image, 7, base);
  change_encoder change(image, 7, 1);
  for (int i = 0; i < ENTRIES; ++i) {
    const change_encoder::room r = change.add_entry(VIDEO_DAT, 0, 1);
    put_i32(r.before, static_cast<std::int32_t>(page_crc(&byte, 1)));
    r.bytes[0] = byte;
  }
  change.finish();
  write_file(JOURNAL_NAME, image);
  shop_fds fds{};
  for (std::size_t f = 0; f < FILE_COUNT; ++f) {
    write_file(FILE_NAMES[f], f == VIDEO_DAT ? std::vector<u8>{byte} : std::vector<u8>{});
    fds[f] = open(FILE_NAMES[f], O_RDONLY | O_CLOEXEC);
  }
  const int jfd = open(JOURNAL_NAME, O_RDONLY | O_CLOEXEC);

  const std::size_t before = held;
  peak = before;
  {
    const decoded_log log = read_log(jfd, fds, real_io());
    ASSERT_EQ(log.state, log_state::committed);
    ASSERT_EQ(log.entries.size(), static_cast<std::size_t>(ENTRIES));
    const log_overlay overlay(log);
    EXPECT_EQ(overlay.end(VIDEO_DAT), 1);
  }
  const std::size_t used = peak - before;
  EXPECT_LE(used, 3 * image.size()) << used << " bytes to read a journal of " << image.size();
  EXPECT_EQ(held, before) << "all of it given back";

  close(jfd);
  for (int fd : fds) close(fd);
}

}  // namespace
