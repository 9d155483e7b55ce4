#pragma once
// A customer with a given number of transactions titled T01, T02, ... and
// helpers to run the browser on them and read back the window and the
// customer's chain from disk.
#include <cstdio>
#include <string>
#include <vector>

#include "browser/browse.h"
#include "storage/chain.h"
#include "screens/customer.h"
#include "screens/transaction.h"
#include "storage/check.h"
#include "screens/shop_files.h"
#include "tests/support/screen_fixture.h"

struct BrowseTest : ScreenTest {
  void SetUp() override {
    ScreenTest::SetUp();
    customer_buf = customer_template;
    customer_pos = NIL;
    append_record(customer_file().data, customer_pos, customer_buf);
    transaction_buf.fill(0);
    transaction_pos = NIL;
  }

  static std::string title(int n) { return (n < 10 ? "T0" : "T") + std::to_string(n); }

  // Gives the customer n transactions, linked as the browser links them.
  void make_transactions(int n) {
    for (int i = 1; i <= n; ++i) {
      transaction_rec t = transaction_template;
      const std::string s = title(i);
      std::copy(s.begin(), s.end(), t.begin() + T_FILM_TITLE);
      recpos p = NIL;
      append_record(transaction_file(), p, t);
      step change(shop_files());
      chain_append(transaction_file(), p, t.data() + T_OWNER, T_OWNER, customer_pos,
                   customer_buf.data() + C_FIRST_TRANSACTION);
      write_at(shop_files(), TRANSACTION_DAT, p, t.data(), TRANSACTION_LEN);
      change.commit();
    }
    poke(CUSTOMER_DAT, customer_pos, customer_buf.data(), CUSTOMER_LEN);
  }

  void browse(bool edit) {
    browse_records(transaction_browse(edit ? edit_transaction_row : nullptr));
    EXPECT_EQ(con.pending(), 0u) << "keys left unread";
  }

  static std::string trimmed(std::string s) {
    const auto end = s.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? "" : s.substr(0, end + 1);
  }
  // The titles shown in the window's twelve rows ("" for a blank row).
  static std::vector<std::string> window() {
    std::vector<std::string> out;
    for (int r = 13; r < 25; ++r) out.push_back(trimmed(text_at(0, r, 20)));
    return out;
  }
  static std::vector<std::string> titles(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(title(i));
    while (out.size() < 12) out.push_back("");
    return out;
  }

  // The customer's chain as stored, checked both ways and for its owner.
  std::vector<std::string> chain_on_disk() {
    customer_rec c{};
    read_at(shop_files(), CUSTOMER_DAT, customer_pos, c.data(), CUSTOMER_LEN);
    std::vector<std::string> out;
    std::vector<recpos> seen;
    recpos prev = NIL;
    for (recpos p = get_i32(c.data() + C_FIRST_TRANSACTION); !is_nil(p);) {
      transaction_rec t{};
      read_at(shop_files(), TRANSACTION_DAT, p, t.data(), TRANSACTION_LEN);
      EXPECT_EQ(get_i32(t.data() + T_OWNER), customer_pos) << "owner of " << p;
      EXPECT_EQ(get_i32(t.data() + T_CHAIN_PREV), prev) << "chain_prev of " << p;
      out.push_back(trimmed(std::string(t.begin() + T_FILM_TITLE, t.end())));
      seen.push_back(p);
      prev = p;
      p = get_i32(t.data() + T_CHAIN_NEXT);
      if (out.size() > 10000) {
        ADD_FAILURE() << "chain loops";
        break;
      }
    }
    EXPECT_EQ(get_i32(c.data() + C_LAST_TRANSACTION), prev);
    return out;
  }
  std::string check_file() { return check_data_file(transaction_file()); }
  int cursor_row_at_last_key() const { return con.snapshots().back().cursor_row; }
};
