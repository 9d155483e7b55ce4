#include <gtest/gtest.h>

#include <array>

#include "screens/shop_files.h"
#include "screens/transaction.h"
#include "storage/chain.h"
#include "tests/support/fatal_of.h"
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
  // A child's links written into transaction.dat at its position.
  void put_links(recpos child, const std::array<u8, 12>& l) {
    auto t = read_file("transaction.dat");
    std::copy(l.begin(), l.end(), t.begin() + child + 8);
    write_file("transaction.dat", t);
    files.reopen();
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
  put_links(0, links(5, 88, NIL));
  put_links(88, links(5, NIL, 0));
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

// Owner 5's chain is 0, 88; owner 9's is 44; 132 names owner 5 but is on
// no chain (as a child unlinked and freed keeps its old links); 176 names
// owner 5 and 0 as the child before it, but 0's next is 88.  A head whose
// last does not end owner 5's chain is refused before anything is
// written: appending after a child of another owner would hang the new
// child on that owner's chain, and after a child the chain does not reach
// would leave the new child off it.
TEST_F(ChainTest, AppendThroughAHeadThatDoesNotEndTheChainWritesNothing) {
  struct row {
    recpos first, last;
    const char* fault;
  };
  const row cases[] = {
      {NIL, 88, "only one end of the owner's chain names a child"},
      {0, NIL, "only one end of the owner's chain names a child"},
      {0, 44, "a child on the owner's chain names another owner"},
      {0, 0, "the owner's last child has a next child"},
      {0, 132, "the owner's chain does not lead to its last child"},
      {0, 176, "the owner's chain does not lead to its last child"},
  };
  put_links(0, links(5, 88, NIL));
  put_links(88, links(5, NIL, 0));
  put_links(44, links(9, NIL, NIL));
  put_links(132, links(5, NIL, NIL));
  put_links(176, links(5, NIL, 0));
  const auto before = read_file("transaction.dat");
  const auto misc_before = read_file("misc.dat");
  for (const row& r : cases) {
    put_i32(head.data(), r.first);
    put_i32(head.data() + 4, r.last);
    const auto head_before = head;
    auto l = links(NIL, NIL, NIL);
    EXPECT_NE(fatal_of([&] { chain_append(transaction_file(), 220, l.data(), 8, 5, head.data()); }).find(r.fault),
              std::string::npos)
        << r.last;
    // The browser's first child and import's rows: nothing placed either.
    transaction_rec t = transaction_template;
    EXPECT_NE(fatal_of([&] {
                store_child_last(transaction_file(), t, T_OWNER, customer_file().data, 5, head.data(),
                                 C_FIRST_TRANSACTION);
              }).find(r.fault),
              std::string::npos)
        << r.last;
    EXPECT_EQ(head, head_before) << r.last;
    EXPECT_EQ(read_file("transaction.dat"), before) << r.last;
    EXPECT_EQ(read_file("misc.dat"), misc_before) << r.last;
  }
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
