// Which titles of a customer's list are out, on lists made in memory
// (the shop fixtures' field structs share names with the readers', so
// this stands apart from rental_book_test).
#include <gtest/gtest.h>

#include "admin/view/rental_book.h"

namespace {

// A title is out when its last loan or return in the list is a loan, its
// letters matched in either case: short lists and long ones (looked
// through and sorted) against that rule, with titles that differ only in
// case, only in their last bytes, or only by an accent.
TEST(LoansOut, TheLastMoveOfEachTitleInListsShortAndLong) {
  const std::vector<std::string> pool = {"Alien",
                                         "ALIEN",
                                         "alien",
                                         "Alien 2",
                                         "ABCDEFGHIJKLMNOPQRS1",
                                         "abcdefghijklmnopqrs2",
                                         "ABCDEFGHIJKLMNOPQRS2",
                                         "Caf\x82",
                                         "CAF\x90",
                                         "[alien]",
                                         "@lien"};
  const std::string types = "LlRrX ";
  std::uint32_t seed = 1;
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 8; };
  for (std::size_t len = 0; len <= 150; ++len) {
    std::vector<std::array<u8, KEY_LEN>> titles(len);
    std::vector<u8> type(len);
    std::vector<transaction_record> rows(len);
    for (std::size_t i = 0; i < len; ++i) {
      const std::string& t = pool[next() % pool.size()];
      titles[i].fill(' ');
      std::copy(t.begin(), t.end(), titles[i].begin());
      type[i] = static_cast<u8>(types[next() % types.size()]);
      rows[i].film_field = titles[i];
      rows[i].type_field = std::span<const u8>(&type[i], 1);
    }
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < len; ++i) {
      if (!is_loan(rows[i])) continue;
      bool later = false;
      for (std::size_t j = i + 1; j < len; ++j)
        later = later ||
                ((is_loan(rows[j]) || is_return(rows[j])) && compare_keys(titles[i].data(), titles[j].data()) == 0);
      if (!later) want.push_back(i);
    }
    EXPECT_EQ(loans_out(rows), want) << len;
  }
}

}  // namespace
