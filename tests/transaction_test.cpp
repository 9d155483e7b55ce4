/*
 * Drives enter_transactions and display_transactions with scripted keys against BrowseTest's
 * customer, then checks the screen and the bytes on disk.
 */
#include "storage/btree.h"
#include "tests/support/browse_fixture.h"

namespace {

using namespace keys;

struct TransactionTest : BrowseTest {
  void SetUp() override {
    BrowseTest::SetUp();
    // The customer needs a key in the index for the account prompt.
    std::copy_n("SMITH               ", 20, customer_buf.begin() + C_ACCOUNT_NAME);
    // The record is written in its own step before the index entry points at it.
    poke(CUSTOMER_DAT, customer_pos, customer_buf.data(), CUSTOMER_LEN);
    index_insert(customer_file(), customer_pos, customer_buf.data() + C_ACCOUNT_NAME);
    customer_buf.fill(0);
  }
};

TEST_F(TransactionTest, EscAtTheAccountPromptDrawsAndWritesNothing) {
  const auto before = snapshot_files();
  type("smi", {ESC});
  run(enter_transactions);
  EXPECT_EQ(snapshot_files(), before);
  // Nothing is drawn at the field: those cells hold 0.
  EXPECT_EQ(text_at(10, 6, 9), std::string(9, '\0'));
}

TEST_F(TransactionTest, FirstTransactionIsStoredEvenUntyped) {
  type("smith", {ENTER}).keys({ESC});
  run(enter_transactions);
  EXPECT_EQ(text_at(0, 11, 10), "Film Title");
  EXPECT_EQ(text_at(30, 11, 16), "Transaction Date");
  EXPECT_EQ(text_at(50, 11, 10), "Type (L/R)");
  EXPECT_EQ(text_at(30, 5, 5), "SMITH");
  customer_rec c{};
  read_at(shop_files(), CUSTOMER_DAT, customer_pos, c.data(), CUSTOMER_LEN);
  // Esc right after the account still stores one row, at 0, which is both the first and the last.
  EXPECT_EQ(get_i32(c.data() + C_FIRST_TRANSACTION), 0);
  EXPECT_EQ(get_i32(c.data() + C_LAST_TRANSACTION), 0);

  init_screen();
  keys({ENTER, ESC});  // Enter on the blank prompt: the same customer
  run(display_transactions);
  EXPECT_EQ(text_at(0, 13, 20), std::string(20, ' '));
  // An untyped row shows a blank title and type and the default date 01.01.80.
  EXPECT_EQ(text_at(30, 13, 8), "01.01.80");
  EXPECT_EQ(text_at(50, 13, 1), " ");
}

TEST_F(TransactionTest, TypedFieldsAndTheOwnerReachTheDisk) {
  type("SMITH", {ENTER}).type("Casablanca", {ENTER}).type("241299", {ENTER}).type("X", {ENTER}).type("Heat", {ESC});
  run(enter_transactions);
  EXPECT_EQ(chain_on_disk(), (std::vector<std::string>{"Casablanca", "Heat"}));
  transaction_rec t{};
  read_at(shop_files(), TRANSACTION_DAT, 0, t.data(), TRANSACTION_LEN);
  EXPECT_EQ(t[T_TYPE], 'X');
  // "241299" is day 24, month 12, year 99: 99 * 512 + 384 + 24 = 51096.
  EXPECT_EQ(get_u16(t.data() + T_DATE), 99 * 512 + 12 * 32 + 24);
  // Type X is stored as typed, and check_file reports nothing.
  EXPECT_EQ(check_file(), "");
}

}  // namespace
