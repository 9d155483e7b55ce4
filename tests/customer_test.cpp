#include "screens/customer.h"
#include "storage/check.h"
#include "screens/shop_files.h"
#include "storage/removed_log.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace keys;

struct CustomerTest : ScreenTest {
  void SetUp() override {
    ScreenTest::SetUp();
    customer_buf.fill(0);
    customer_pos = NIL;
  }
  customer_rec stored(recpos p) {
    customer_rec r{};
    read_at(shop_files(), CUSTOMER_DAT, p, r.data(), CUSTOMER_LEN);
    return r;
  }
  static std::string field(const customer_rec& r, int off) {
    return std::string(r.begin() + off, r.begin() + off + 20);
  }
  std::string check() { return check_data_file(customer_file()); }
};

TEST_F(CustomerTest, TheFourTextLinesLieInReverseOrder) {
  type("SMITH", {ENTER})
      .type("John Smith", {ENTER})
      .type("1 High St", {ENTER})
      .type("Leeds", {ENTER})
      .type("LS1", {ENTER});
  run(add_customer);
  const customer_rec r = stored(0);
  EXPECT_EQ(field(r, 8), pad20("SMITH"));
  EXPECT_EQ(get_i32(r.data() + 28), NIL);
  EXPECT_EQ(get_i32(r.data() + 32), NIL);
  EXPECT_EQ(field(r, 36), pad20("LS1"));
  EXPECT_EQ(field(r, 56), pad20("Leeds"));
  EXPECT_EQ(field(r, 76), pad20("1 High St"));
  EXPECT_EQ(field(r, 96), pad20("John Smith"));
  EXPECT_EQ(text_at(10, 6, 9), "Full Name");
  EXPECT_EQ(text_at(10, 7, 7), "Address");
  EXPECT_EQ(check(), "");
}

TEST_F(CustomerTest, BlankAccountNameIsAKeyLikeAnyOther) {
  keys({ENTER, ESC});
  run(add_customer);
  EXPECT_EQ(field(stored(0), 8), std::string(20, ' '));
  EXPECT_EQ(field(stored(0), 96), std::string(20, ' ')) << "Esc on the first field still writes the record";
  keys({ENTER, ESC});
  run(add_customer);
  EXPECT_EQ(con.bells(), 1);
  EXPECT_EQ(file_length("customer.dat"), 116);
}

TEST_F(CustomerTest, FieldLoopUpAndDownAndEscKeepsWhatWasTyped) {
  type("JONES", {ENTER}).keys({UP}).type("Ann", {DOWN, DOWN, DOWN, DOWN}).type("Z", {UP, UP}).type("B", {ESC});
  run(add_customer);
  const customer_rec r = stored(0);
  EXPECT_EQ(field(r, 96), pad20("Ann"));
  EXPECT_EQ(field(r, 36), pad20("Z"));
  EXPECT_EQ(field(r, 76), pad20("B"));
}

TEST_F(CustomerTest, EditingWithoutChangesRewritesTheSameBytes) {
  type("SMITH", {ENTER}).type("John", {ESC});
  run(add_customer);
  const auto before = read_file("customer.dat");
  type("smith", {ENTER}).keys({ESC});
  run(edit_customer);
  EXPECT_EQ(read_file("customer.dat"), before);
  keys({ENTER, ENTER, ENTER, ENTER, ENTER});  // Enter on the blank prompt opens SMITH again
  run(edit_customer);
  EXPECT_EQ(read_file("customer.dat"), before);
}

TEST_F(CustomerTest, RemovalOnlyOnYAndItsTransactionsStay) {
  type("SMITH", {ENTER}).keys({ESC});
  run(add_customer);
  write_file("transaction.dat", std::vector<unsigned char>(44, 0x33));
  files.reopen();
  for (int k : {int{'n'}, int{'N'}, ENTER, ESC, DOWN}) {
    type("smith", {ENTER}).keys({k});
    run(remove_customer);
  }
  EXPECT_EQ(read_header(customer_file().data).first, 0);
  type("smith", {ENTER}).keys({'y'});
  run(remove_customer);
  EXPECT_EQ(read_header(customer_file().data).first, NIL);
  EXPECT_EQ(read_file("transaction.dat"), std::vector<unsigned char>(44, 0x33));
  EXPECT_EQ(check(), "");
}

TEST_F(CustomerTest, DisplayShowsTheCustomerAndWaits) {
  type("SMITH", {ENTER}).type("John Smith", {ESC});
  run(add_customer);
  init_screen();
  type("Smith", {ENTER}).keys({' '});
  run(display_customer);
  EXPECT_EQ(text_at(10, 5, 12), "Account Name");
  EXPECT_EQ(text_at(30, 5, 20), pad20("SMITH"));
  EXPECT_EQ(text_at(30, 6, 20), pad20("John Smith"));
  EXPECT_EQ(text_at(30, 20, 25), "Press any key to continue");
}

// Before the removal question the clerk is told how many titles the
// customer still has out (their rows stay on file, but no screen reaches
// them after the removal), on a row the form does not use; nothing is
// drawn there for a customer with none.  A list whose link leaves the
// file is counted as far as it goes.
TEST_F(CustomerTest, RemovalTellsHowManyTitlesAreStillOut) {
  const recpos smith = add_customer({"SMITH", "John Smith"});
  add_customer({"JONES", "Ann Jones"});
  add_transaction(smith, "Alien", 'L', packed_date(1, 12, 25));
  add_transaction(smith, "Brazil", 'l', packed_date(1, 12, 25));
  add_transaction(smith, "ALIEN", 'R', packed_date(2, 12, 25));  // back: keys match in either case
  add_transaction(smith, "Cobra", 'L', packed_date(2, 12, 25));
  const recpos last = add_transaction(smith, "Dune", 'K', packed_date(2, 12, 25));  // no loan
  struct removal_case {
    const char* account;
    std::string row18;
  };
  const auto check_row = [&](const removal_case& c) {
    init_screen();
    type(c.account, {ENTER}).keys({'n'});
    run(remove_customer);
    // Cells nothing was drawn in hold 0 on the scripted screen.
    EXPECT_EQ(text_at(30, 18, 20), c.row18 + std::string(20 - c.row18.size(), '\0')) << c.account;
    EXPECT_EQ(text_at(30, 20, 20), "Are you sure? (Y/N) ");
  };
  for (const removal_case& c : {removal_case{"smith", "Has 2 titles out"}, removal_case{"jones", ""}}) check_row(c);
  patch_i32("transaction.dat", last + T_CHAIN_NEXT, 44 * 1000);  // names no record
  files.reopen();
  check_row({"smith", "Has 2 titles out"});
  std::array<u8, CUSTOMER_LEN> was{};
  read_at(shop_files(), CUSTOMER_DAT, smith, was.data(), CUSTOMER_LEN);
  type("smith", {ENTER}).keys({'y'});
  run(remove_customer);
  EXPECT_EQ(read_header(customer_file().data).first, 116) << "removed all the same";
  // What the record held is in removed.dat, for the reports to name its rows.
  const removed_book book = parse_removed_book(read_file("removed.dat"));
  ASSERT_EQ(book.entries.size(), 1u);
  EXPECT_EQ(book.entries[0].pos, smith);
  EXPECT_EQ(book.entries[0].record, was);
}

// A power cut while the book's last entry was appended can keep its first
// sector and lose its second: whole in length, its check fails.  Its
// removal was never made (the entry is durable before it), so every reader
// drops it as no entry, and the next removal's entry is written over it.
TEST(RemovedBook, ALastEntryTornAcrossASectorEdgeIsDroppedAndWrittenOver) {
  temp_dir dir;
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  std::array<u8, CUSTOMER_LEN> rec{};
  for (int i = 0; i < 4; ++i) append_removed(here, 116 * i, rec, 1000 + i);
  std::vector<u8> bytes = read_file(REMOVED_LOG_NAME);
  ASSERT_EQ(bytes.size(), 4u * RL_ENTRY_LEN);
  ASSERT_LT(3u * RL_ENTRY_LEN, 512u) << "the fourth entry crosses the first sector's edge";
  std::fill(bytes.begin() + 512, bytes.end(), u8{0});
  write_file(REMOVED_LOG_NAME, bytes);
  removed_book book = parse_removed_book(read_file(REMOVED_LOG_NAME));
  EXPECT_TRUE(book.torn);
  EXPECT_EQ(book.damaged, 0u);
  EXPECT_EQ(book.entries.size(), 3u);
  append_removed(here, 116 * 9, rec, 2000);
  ::close(here);
  book = parse_removed_book(read_file(REMOVED_LOG_NAME));
  EXPECT_FALSE(book.torn);
  EXPECT_EQ(book.damaged, 0u);
  ASSERT_EQ(book.entries.size(), 4u);
  EXPECT_EQ(book.entries[3].pos, 116 * 9);
  EXPECT_EQ(file_length(REMOVED_LOG_NAME), 4 * RL_ENTRY_LEN);
}

}  // namespace
