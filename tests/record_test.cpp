#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "screens/shop_files.h"
#include "storage/record.h"
#include "storage/disk/record_map.h"
#include "tests/support/fatal_of.h"
#include "tests/support/temp_dir.h"

namespace {

using rec44 = std::array<u8, 44>;

rec44 fresh(u8 fill) {
  rec44 r{};
  r.fill(fill);
  put_i32(r.data(), NIL);
  put_i32(r.data() + 4, NIL);
  return r;
}

struct RecordTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  file_header header() { return read_header(transaction_file()); }
  rec44 stored(recpos p) {
    rec44 r{};
    read_at(shop_files(), TRANSACTION_DAT, p, r.data(), 44);
    return r;
  }
  recpos add(u8 fill) {
    rec44 r = fresh(fill);
    recpos p = -7;
    append_record(transaction_file(), p, r);
    return p;
  }
  void release(recpos p) {
    const rec44 r = stored(p);
    free_record(transaction_file(), p, r);
  }
};

TEST_F(RecordTest, FirstAndSecondPlacementLinkTheChain) {
  rec44 first = fresh('a');
  recpos p = -7;
  append_record(transaction_file(), p, first);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(get_i32(first.data() + 4), NIL);
  EXPECT_EQ(header().first, 0);
  EXPECT_EQ(header().last, 0);
  EXPECT_EQ(header().free_head, NIL);

  rec44 second = fresh('b');
  append_record(transaction_file(), p, second);
  EXPECT_EQ(p, 44);
  EXPECT_EQ(get_i32(second.data() + 4), 0);
  EXPECT_EQ(get_i32(stored(0).data()), 44);
  EXPECT_EQ(get_i32(stored(44).data() + 4), 0);
  EXPECT_EQ(header().last, 44);
  EXPECT_EQ(file_length("transaction.dat"), 88);
}

TEST_F(RecordTest, ReleasingTheOnlyRecordEmptiesTheChain) {
  add('a');
  release(0);
  EXPECT_EQ(header().first, NIL);
  EXPECT_EQ(header().last, NIL);
  EXPECT_EQ(header().free_head, 0);
  const rec44 r = stored(0);
  EXPECT_EQ(get_i32(r.data()), NIL);
  EXPECT_EQ(get_i32(r.data() + 4), NIL);  // bytes 4 on are kept
  EXPECT_EQ(r[8], 'a');
}

TEST_F(RecordTest, ReleasingTheFirstOrLastRelinksItsNeighbour) {
  add('a');
  add('b');
  add('c');
  release(0);
  EXPECT_EQ(header().first, 44);
  EXPECT_EQ(get_i32(stored(44).data() + 4), NIL);
  release(88);
  EXPECT_EQ(header().last, 44);
  EXPECT_EQ(get_i32(stored(44).data()), NIL);
  EXPECT_EQ(header().free_head, 88);
  EXPECT_EQ(get_i32(stored(88).data()), 0);  // 88 -> 0 on the free list
}

TEST_F(RecordTest, FreedRecordsAreReusedLastFreedFirstAndTheFileDoesNotGrow) {
  add('a');
  add('b');
  add('c');
  release(0);   // A
  release(44);  // B
  EXPECT_EQ(add('d'), 44);
  EXPECT_EQ(add('e'), 0);
  EXPECT_EQ(file_length("transaction.dat"), 132);
  EXPECT_EQ(header().free_head, NIL);
  // Chain: c(88) -> d(44) -> e(0)
  EXPECT_EQ(header().first, 88);
  EXPECT_EQ(get_i32(stored(88).data()), 44);
  EXPECT_EQ(get_i32(stored(44).data()), 0);
  EXPECT_EQ(get_i32(stored(0).data() + 4), 44);
  EXPECT_EQ(header().last, 0);
}

TEST_F(RecordTest, EachFileKeepsItsOwnHeader) {
  std::array<u8, 60> v{};
  put_i32(v.data(), NIL);
  put_i32(v.data() + 4, NIL);
  recpos p = NIL;
  append_record(video_file().data, p, v);
  EXPECT_EQ(read_header(video_file().data).first, 0);
  EXPECT_EQ(read_header(transaction_file()).first, NIL);
  free_record(video_file().data, p, v);
  EXPECT_EQ(read_header(video_file().data).free_head, 0);
  EXPECT_EQ(peek_recpos(MISC_DAT, VIDEO_HEADER + INDEX_FREE_OFFSET), NIL) << "the index free list is not touched";
}

TEST_F(RecordTest, ReadsAndWritesSurviveLargeTransfers) {
  std::vector<u8> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7);
  poke(TRANSACTION_DAT, 100, big.data(), static_cast<int>(big.size()));
  std::vector<u8> back(big.size());
  read_at(shop_files(), TRANSACTION_DAT, 100, back.data(), static_cast<int>(back.size()));
  EXPECT_EQ(back, big);
}

TEST_F(RecordTest, ShortTransfersAreFatal) {
  add('a');
  u8 buf[44];
  EXPECT_EQ(fatal_of([&] { read_at(shop_files(), TRANSACTION_DAT, 44, buf, 44); }), "Read Error\n");
  EXPECT_EQ(fatal_of([&] { read_at(shop_files(), TRANSACTION_DAT, 20, buf, 44); }), "Read Error\n");
  EXPECT_EQ(fatal_of([&] { read_at(shop_files(), TRANSACTION_DAT, NIL, buf, 4); }), "Read Error\n");
  const std::vector<unsigned char> before = read_file("transaction.dat");
  // The descriptor made read-only: every write through it fails, when the
  // step's end writes the change into the file.
  const int read_only = open("transaction.dat", O_RDONLY);
  dup2(read_only, shop_files().fd(TRANSACTION_DAT));
  close(read_only);
  EXPECT_EQ(fatal_of([&] {
              poke(TRANSACTION_DAT, 0, buf, 4);
              shop_files().checkpoint();
            }),
            "Write Error\n");
  std::ifstream in("transaction.dat", std::ios::binary);
  EXPECT_EQ(std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {}), before);
}

// Records the cache does not hold are read through a mapping of the file:
// a file cut short underneath (by a process that ignores the lock) turns
// such a read into a SIGBUS, which must end as the short read it is.
TEST_F(RecordTest, AFileCutShortUnderAMappedReadIsAReadErrorNotASignal) {
  std::vector<u8> big(64 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 13);
  poke(TRANSACTION_DAT, 0, big.data(), static_cast<int>(big.size()));
  files.reopen();  // nothing of it in the cache
  std::array<u8, 44> buf{};
  read_at(shop_files(), TRANSACTION_DAT, 44, buf.data(), 44);
  EXPECT_EQ(buf[0], big[44]);
  ASSERT_EQ(truncate("transaction.dat", 0), 0);
  EXPECT_EQ(fatal_of([&] { read_at(shop_files(), TRANSACTION_DAT, 40000, buf.data(), 44); }), "Read Error\n");
  // Read again from the start, the file is what it now is.
  files.reopen();
  EXPECT_EQ(fatal_of([&] { read_at(shop_files(), TRANSACTION_DAT, 44, buf.data(), 44); }), "Read Error\n");
}

// The guard passes every SIGBUS outside its copies to the handler that was
// there before it (the terminal's, which restores the terminal).
volatile sig_atomic_t g_buses = 0;
void count_bus(int) { g_buses = g_buses + 1; }

TEST_F(RecordTest, ASigbusOutsideAMappedReadGoesToTheHandlerBefore) {
  struct sigaction before {
  }, counting{};
  counting.sa_handler = count_bus;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &counting, &before), 0);
  install_record_map_guard();
  g_buses = 0;
  raise(SIGBUS);
  EXPECT_EQ(g_buses, 1);
  sigaction(SIGBUS, &before, nullptr);
}

}  // namespace
