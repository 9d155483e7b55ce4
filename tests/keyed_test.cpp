/*
 * Scripted keys drive add_keyed_record and find_keyed_record against the customer file, whose
 * 116-byte records hold two link positions in bytes 0-7 and a 20-byte key from byte 8. Each test
 * queues what is typed with type or keys before it calls add or find, which then read those keys
 * at their prompt. The tests check the returned position, the record links, the file header and
 * free list, case-blind key matching, the bell count, and that Esc leaves the files byte for byte
 * as they were.
 */
#include <array>

#include "screens/keyed.h"
#include "storage/btree.h"
#include "screens/shop_files.h"
#include "tests/support/screen_fixture.h"

namespace {

using namespace keys;

using rec116 = std::array<u8, 116>;

struct KeyedTest : ScreenTest {
  static keyed_file file() { return customer_file(); }
  // A record as it is before placement: spaces, with both link fields set to NIL.
  static rec116 blank() {
    rec116 r{};
    r.fill(' ');
    put_i32(r.data(), NIL);
    put_i32(r.data() + 4, NIL);
    return r;
  }
  recpos add(rec116& r) {
    // -7 is no position a call returns, so a test can tell whether the call left p alone.
    recpos p = -7;
    // The key is bytes 8 to 27; the prompt sits at column 30, row 5 and ends on Enter or Esc.
    add_keyed_record(file(), p, r, std::span<u8>(r).subspan(8, 20), 30, 5, K_ENTER | K_ESC);
    return p;
  }
  recpos find(rec116& r) {
    recpos p = -7;
    find_keyed_record(file(), p, r, std::span<u8>(r).subspan(8, 20), 30, 5, K_ENTER | K_ESC);
    return p;
  }
  void add_named(const std::string& name) {
    type(name, {ENTER});
    rec116 r = blank();
    add(r);
  }
};

TEST_F(KeyedTest, FirstAndSecondRecords) {
  type("ALICE", {ENTER});
  rec116 a = blank();
  EXPECT_EQ(add(a), 0);
  EXPECT_EQ(last_command, C_ENTER);
  EXPECT_EQ(file_length("customer.idx"), 512);
  EXPECT_EQ(get_i32(a.data() + 4), NIL);
  const file_header h = read_header(customer_file().data);
  EXPECT_EQ(h.free_head, NIL);
  EXPECT_EQ(h.first, 0);
  EXPECT_EQ(h.last, 0);

  type("BOB", {ENTER});
  rec116 b = blank();
  // The second record lands at 116. Its bytes 4-7 point back to 0, and the first record's bytes
  // 0-3 point forward to 116.
  EXPECT_EQ(add(b), 116);
  EXPECT_EQ(get_i32(b.data() + 4), 0);
  EXPECT_EQ(peek_recpos(CUSTOMER_DAT, 0), 116);
  EXPECT_EQ(read_header(customer_file().data).last, 116);
}

TEST_F(KeyedTest, EscAtThePromptWritesNothingEvenWithFreedRecords) {
  add_named("ALICE");
  add_named("BOB");
  rec116 r{};
  read_at(shop_files(), CUSTOMER_DAT, 0, r.data(), 116);
  btree_delete(customer_file(), 0, r, r.data() + 8);
  const auto before = snapshot_files();
  type("CAROL", {ESC});
  rec116 c = blank();
  EXPECT_EQ(add(c), NIL);
  EXPECT_EQ(last_command, C_ESC);
  EXPECT_EQ(snapshot_files(), before);
}

TEST_F(KeyedTest, TakenKeysAreRefusedAndTheFirstChosenPositionIsUsed) {
  add_named("ALICE");
  add_named("BOB");
  add_named("CAROL");
  rec116 r{};
  read_at(shop_files(), CUSTOMER_DAT, 116, r.data(), 116);
  btree_delete(customer_file(), 116, r, r.data() + 8);
  read_at(shop_files(), CUSTOMER_DAT, 0, r.data(), 116);
  btree_delete(customer_file(), 0, r, r.data() + 8);
  // Free list: 0 -> 116.
  type("carol", {ENTER}).type("CAROL", {ENTER}).type("DAVE", {ENTER});
  // carol and CAROL both match the stored CAROL at 232 and ring twice. DAVE takes the free head 0,
  // so the file stays 3 × 116 = 348 bytes.
  rec116 d = blank();
  EXPECT_EQ(add(d), 0);
  EXPECT_EQ(con.bells(), 2);
  EXPECT_EQ(read_header(customer_file().data).free_head, 116) << "the free list moved on by one record";
  EXPECT_EQ(file_length("customer.dat"), 348);
}

TEST_F(KeyedTest, ADuplicateInAnotherCaseBeepsAndWritesNothing) {
  add_named("ALICE");
  const auto before = snapshot_files();
  type("Alice", {ENTER}).keys({ESC});
  rec116 r = blank();
  EXPECT_EQ(add(r), NIL);
  EXPECT_EQ(con.bells(), 1);
  EXPECT_EQ(snapshot_files(), before);
}

TEST_F(KeyedTest, FindInSmallLettersGivesTheStoredCapitals) {
  add_named("ALICE");
  rec116 r = blank();
  type("alice", {ENTER});
  EXPECT_EQ(find(r), 0);
  EXPECT_EQ(text_at(30, 5, 5), "alice");
  EXPECT_EQ(std::string(r.begin() + 8, r.begin() + 13), "ALICE");
}

TEST_F(KeyedTest, FindMissThenEscLeavesNil) {
  add_named("ALICE");
  rec116 r = blank();
  type("nobody", {ENTER}).keys({ESC});
  EXPECT_EQ(find(r), NIL);
  EXPECT_EQ(last_command, C_ESC);
  EXPECT_EQ(con.bells(), 1);
  rec116 s = blank();
  keys({ESC});
  EXPECT_EQ(find(s), -7) << "Esc at the first prompt leaves the position alone";
}

TEST_F(KeyedTest, AnEmptyIndexAnswersEveryKeyWithTheBell) {
  rec116 r = blank();
  // The a, b and empty entries each ring once, and then Esc ends the prompt.
  type("a", {ENTER}).type("b", {ENTER}).keys({ENTER, ESC});
  EXPECT_EQ(find(r), NIL);
  EXPECT_EQ(con.bells(), 3);
}

}  // namespace
