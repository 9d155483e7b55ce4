#include <gtest/gtest.h>

#include <array>

#include "storage/chain.h"
#include "screens/shop_files.h"
#include "tests/support/temp_dir.h"

namespace {

struct ChainTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  std::array<u8, 8> head{};
  // Five transactions at 0, 44, 88, 132, 176 with bytes 8-19 set to 0x11.
  void SetUp() override {
    put_i32(head.data(), NIL);
    put_i32(head.data() + 4, NIL);
    write_file("transaction.dat", std::vector<unsigned char>(220, 0x11));
    files.reopen();
  }
  std::array<u8, 12> links(recpos owner, recpos next, recpos prev) {
    std::array<u8, 12> l{};
    put_i32(l.data(), owner);
    put_i32(l.data() + 4, next);
    put_i32(l.data() + 8, prev);
    return l;
  }
};

TEST_F(ChainTest, AppendToAnOwnerWithoutChildrenWritesNothing) {
  auto l = links(NIL, NIL, 77);
  const auto before = read_file("transaction.dat");
  chain_append(transaction_file(), 44, l.data(), 8, 232, head.data());
  EXPECT_EQ(read_file("transaction.dat"), before);
  EXPECT_EQ(get_i32(head.data()), 44);
  EXPECT_EQ(get_i32(head.data() + 4), 44);
  EXPECT_EQ(get_i32(l.data()), 232);
  EXPECT_EQ(get_i32(l.data() + 8), NIL);
}

TEST_F(ChainTest, AppendAfterTheLastChildWritesItsNextInPlace) {
  put_i32(head.data(), 0);
  put_i32(head.data() + 4, 88);
  auto l = links(NIL, NIL, NIL);
  auto before = read_file("transaction.dat");
  chain_append(transaction_file(), 132, l.data(), 8, 5, head.data());
  const auto after = read_file("transaction.dat");
  put_i32(before.data() + 100, 132);  // 88 + 8 + 4
  EXPECT_EQ(after, before);
  EXPECT_EQ(get_i32(head.data() + 4), 132);
  EXPECT_EQ(get_i32(l.data() + 8), 88);
  EXPECT_EQ(get_i32(l.data() + 4), NIL);
}

TEST_F(ChainTest, UnlinkWritesOnlyTheNeighbours) {
  struct row {
    recpos child, next, prev, first, last;
    recpos want_first, want_last;
    std::vector<std::pair<int, recpos>> writes;
  };
  const row cases[] = {
      {44, NIL, NIL, 44, 44, NIL, NIL, {}},                     // only child
      {0, 44, NIL, 0, 88, 44, 88, {{44 + 16, NIL}}},            // first of several
      {88, NIL, 44, 0, 88, 0, 44, {{44 + 12, NIL}}},            // last of several
      {44, 88, 0, 0, 88, 0, 88, {{0 + 12, 88}, {88 + 16, 0}}},  // middle
  };
  for (const row& r : cases) {
    write_file("transaction.dat", std::vector<unsigned char>(220, 0x11));
    files.reopen();
    put_i32(head.data(), r.first);
    put_i32(head.data() + 4, r.last);
    auto l = links(7, r.next, r.prev);
    auto want = read_file("transaction.dat");
    for (auto [at, v] : r.writes) put_i32(want.data() + at, v);
    chain_unlink(transaction_file(), r.child, l.data(), 8, head.data());
    EXPECT_EQ(read_file("transaction.dat"), want) << r.child;
    EXPECT_EQ(get_i32(head.data()), r.want_first);
    EXPECT_EQ(get_i32(head.data() + 4), r.want_last);
    EXPECT_EQ(l, links(NIL, NIL, NIL));
  }
}

}  // namespace
