#include "screens/customer.h"
#include "storage/check.h"
#include "screens/shop_files.h"
#include "tests/support/screen_fixture.h"

namespace {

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
  static std::string field(const customer_rec& r, int off) { return std::string(r.begin() + off, r.begin() + off + 20); }
  std::string check() { return check_data_file(customer_file()); }
};

TEST_F(CustomerTest, TheFourTextLinesLieInReverseOrder) {
  type("SMITH", {13}).type("John Smith", {13}).type("1 High St", {13}).type("Leeds", {13}).type("LS1", {13});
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
  keys({13, 27});
  run(add_customer);
  EXPECT_EQ(field(stored(0), 8), std::string(20, ' '));
  EXPECT_EQ(field(stored(0), 96), std::string(20, ' ')) << "Esc on the first field still writes the record";
  keys({13, 27});
  run(add_customer);
  EXPECT_EQ(con.bells(), 1);
  EXPECT_EQ(file_length("customer.dat"), 116);
}

TEST_F(CustomerTest, FieldLoopUpAndDownAndEscKeepsWhatWasTyped) {
  type("JONES", {13}).keys({0x4800}).type("Ann", {0x5000, 0x5000, 0x5000, 0x5000}).type("Z", {0x4800, 0x4800})
      .type("B", {27});
  run(add_customer);
  const customer_rec r = stored(0);
  EXPECT_EQ(field(r, 96), pad20("Ann"));
  EXPECT_EQ(field(r, 36), pad20("Z"));
  EXPECT_EQ(field(r, 76), pad20("B"));
}

TEST_F(CustomerTest, EditingWithoutChangesRewritesTheSameBytes) {
  type("SMITH", {13}).type("John", {27});
  run(add_customer);
  const auto before = read_file("customer.dat");
  type("smith", {13}).keys({27});
  run(edit_customer);
  EXPECT_EQ(read_file("customer.dat"), before);
  keys({13, 13, 13, 13, 13});  // Enter on the blank prompt opens SMITH again
  run(edit_customer);
  EXPECT_EQ(read_file("customer.dat"), before);
}

TEST_F(CustomerTest, RemovalOnlyOnYAndItsTransactionsStay) {
  type("SMITH", {13}).keys({27});
  run(add_customer);
  write_file("transaction.dat", std::vector<unsigned char>(44, 0x33));
  files.reopen();
  for (int k : {int{'n'}, int{'N'}, 13, 27, 0x5000}) {
    type("smith", {13}).keys({k});
    run(remove_customer);
  }
  EXPECT_EQ(read_header(customer_file().data).first, 0);
  type("smith", {13}).keys({'y'});
  run(remove_customer);
  EXPECT_EQ(read_header(customer_file().data).first, NIL);
  EXPECT_EQ(read_file("transaction.dat"), std::vector<unsigned char>(44, 0x33));
  EXPECT_EQ(check(), "");
}

TEST_F(CustomerTest, DisplayShowsTheCustomerAndWaits) {
  type("SMITH", {13}).type("John Smith", {27});
  run(add_customer);
  init_screen();
  type("Smith", {13}).keys({' '});
  run(display_customer);
  EXPECT_EQ(text_at(10, 5, 12), "Account Name");
  EXPECT_EQ(text_at(30, 5, 20), pad20("SMITH"));
  EXPECT_EQ(text_at(30, 6, 20), pad20("John Smith"));
  EXPECT_EQ(text_at(30, 20, 25), "Press any key to continue");
}

}  // namespace
