#include <algorithm>
#include <iostream>
#include <random>

#include "tests/support/browse_fixture.h"
#include "tests/support/fatal_of.h"

namespace {

using namespace keys;

TEST_F(BrowseTest, AnOwnerWithoutChildrenGetsOneAtOnce) {
  keys({ESC});
  browse(true);
  EXPECT_EQ(chain_on_disk(), std::vector<std::string>{""});
  transaction_rec t{};
  read_at(shop_files(), TRANSACTION_DAT, 0, t.data(), TRANSACTION_LEN);
  EXPECT_EQ(get_u16(t.data() + T_DATE), 0xA021);
  EXPECT_EQ(t[T_TYPE], ' ');
  EXPECT_EQ(t[T_TYPE + 1], 0);
  EXPECT_EQ(text_at(30, 13, 8), "01.01.80");
  EXPECT_EQ(check_file(), "");
}

TEST_F(BrowseTest, DisplayModeWithoutChildrenSaysSoAndWritesNothing) {
  const auto before = snapshot_files();
  keys({'q'});
  browse(false);
  EXPECT_EQ(text_at(30, 23, 21), "No records to display");
  EXPECT_EQ(con.snapshots().back().cursor_col, 53);
  EXPECT_EQ(cursor_row_at_last_key(), 23);
  EXPECT_EQ(con.bells(), 1);
  EXPECT_EQ(snapshot_files(), before);
}

TEST_F(BrowseTest, EnterWalksTheFieldsAndAppendsAfterTheLastRow) {
  make_transactions(5);
  keys({DOWN, DOWN, DOWN, DOWN, DOWN});  // Down on the fifth row does nothing
  keys({ENTER, ENTER}).type("X", {ENTER});
  type("T06", {ESC});
  browse(true);
  EXPECT_EQ(chain_on_disk(), (std::vector<std::string>{"T01", "T02", "T03", "T04", "T05", "T06"}));
  EXPECT_EQ(window(), titles(1, 6));
  EXPECT_EQ(cursor_row_at_last_key(), 18);
  transaction_rec t{};
  read_at(shop_files(), TRANSACTION_DAT, 4 * 44, t.data(), TRANSACTION_LEN);
  EXPECT_EQ(t[T_TYPE], 'X');
  EXPECT_EQ(check_file(), "");
}

TEST_F(BrowseTest, LeftAndRightStayWithinTheRow) {
  make_transactions(2);
  // Left in the title is refused; Right goes to the date, Right to the type,
  // Right there is refused, Left back to the date.
  keys({LEFT, RIGHT, RIGHT, RIGHT}).type("R", {LEFT}).type("020390", {DOWN, ESC});
  browse(true);
  transaction_rec t{};
  read_at(shop_files(), TRANSACTION_DAT, 0, t.data(), TRANSACTION_LEN);
  EXPECT_EQ(t[T_TYPE], 'R');
  EXPECT_EQ(get_u16(t.data() + T_DATE), 90 * 512 + 3 * 32 + 2);
  EXPECT_EQ(cursor_row_at_last_key(), 14) << "Down keeps the field: the date of the next row";
  EXPECT_EQ(con.snapshots().back().cursor_col, 30);
}

TEST_F(BrowseTest, PagingOverThirtyChildren) {
  make_transactions(30);
  struct step {
    std::vector<int> keys;
    int first, last, cursor_row;
  };
  const step steps[] = {
      {{PGDN}, 13, 24, 13},        {{PGDN}, 19, 30, 13}, {{PGUP}, 7, 18, 13},
      {{END}, 19, 30, 24},         {{HOME}, 1, 12, 13},  {{DOWN, DOWN}, 1, 12, 15},
      {{END, UP, UP}, 19, 30, 22}, {{PGUP}, 7, 18, 22},  {{HOME, UP}, 1, 12, 13},
  };
  int done = 0;
  for (const step& s : steps) {
    keys(s.keys);
    done += static_cast<int>(s.keys.size());
  }
  keys({ESC});
  browse(false);
  // Replay: the window and cursor as they stood when each following key was read.
  const auto& snaps = con.snapshots();
  int k = 0;
  for (const step& s : steps) {
    k += static_cast<int>(s.keys.size());
    const auto& shot = snaps[static_cast<std::size_t>(k)];
    std::vector<std::string> shown;
    for (int r = 13; r < 25; ++r) {
      std::string t;
      for (int c = 0; c < 20; ++c) t += static_cast<char>(shot.cells[r * 80 + c] & 0xFF);
      shown.push_back(trimmed(t));
    }
    EXPECT_EQ(shown, titles(s.first, s.last)) << "after step ending at key " << k;
    EXPECT_EQ(shot.cursor_row, s.cursor_row) << "after step ending at key " << k;
  }
  EXPECT_EQ(done, k);
}

TEST_F(BrowseTest, ScrollingByEnterDownAndUp) {
  make_transactions(13);
  // Enter through the three fields of row 12 moves to row 13, scrolling.
  for (int i = 0; i < 11; ++i) keys({DOWN});
  keys({ENTER, ENTER, ENTER, ESC});
  browse(true);
  EXPECT_EQ(window(), titles(2, 13));
  EXPECT_EQ(cursor_row_at_last_key(), 24);
  // Appending on a full page scrolls too.
  init_screen();
  keys({END, ENTER, ENTER, ENTER}).type("T14", {UP, UP, ESC});
  browse(true);
  EXPECT_EQ(window(), titles(3, 14));
  EXPECT_EQ(cursor_row_at_last_key(), 22);
  EXPECT_EQ(chain_on_disk().back(), "T14");
}

TEST_F(BrowseTest, InsertBeforeTheFirstChildMakesItFirst) {
  make_transactions(12);
  keys({INS}).type("NEW", {ESC});
  browse(true);
  std::vector<std::string> want = {"NEW"};
  for (int i = 1; i <= 12; ++i) want.push_back(title(i));
  EXPECT_EQ(chain_on_disk(), want);
  std::vector<std::string> shown = want;
  shown.pop_back();  // the bottom child left the full page
  EXPECT_EQ(window(), shown);
  EXPECT_EQ(check_file(), "");
}

TEST_F(BrowseTest, InsertInTheMiddleKeepsTheRowAndField) {
  make_transactions(3);
  keys({DOWN, RIGHT, INS}).type("010190", {LEFT}).type("MID", {ESC});
  browse(true);
  EXPECT_EQ(chain_on_disk(), (std::vector<std::string>{"T01", "MID", "T02", "T03"}));
  EXPECT_EQ(window(), (std::vector<std::string>{"T01", "MID", "T02", "T03", "", "", "", "", "", "", "", ""}));
}

TEST_F(BrowseTest, DeleteTheLastOfFiveRows) {
  make_transactions(5);
  keys({END, DEL, ESC});
  browse(true);
  EXPECT_EQ(chain_on_disk(), (std::vector<std::string>{"T01", "T02", "T03", "T04"}));
  EXPECT_EQ(window(), titles(1, 4));
  EXPECT_EQ(cursor_row_at_last_key(), 16);
  EXPECT_EQ(read_header(transaction_file()).free_head, 4 * 44);
  EXPECT_EQ(check_file(), "");
}

TEST_F(BrowseTest, DeleteOnAFullPageBringsUpTheNextChild) {
  make_transactions(15);
  keys({DOWN, DEL, ESC});
  browse(true);
  std::vector<std::string> want = titles(1, 13);
  want.erase(want.begin() + 1);
  EXPECT_EQ(window(), want);
  EXPECT_EQ(chain_on_disk().size(), 14u);
  EXPECT_EQ(cursor_row_at_last_key(), 14);
}

TEST_F(BrowseTest, TheOnlyRowCannotBeDeleted) {
  make_transactions(1);
  keys({DEL, ESC});
  browse(true);
  EXPECT_EQ(chain_on_disk(), std::vector<std::string>{"T01"});
}

TEST_F(BrowseTest, DisplayModeIgnoresEditingKeysAndWritesNothing) {
  make_transactions(3);
  const auto before = snapshot_files();
  keys({ENTER, LEFT, RIGHT, INS, DEL, 'x', DOWN, ENTER, ESC});
  browse(false);
  EXPECT_EQ(snapshot_files(), before);
  EXPECT_EQ(cursor_row_at_last_key(), 14);
  EXPECT_EQ(con.snapshots().back().cursor_col, 0);
}

TEST_F(BrowseTest, UpAtTheTopOfAShortPageKeepsThePushedChild) {
  make_transactions(14);
  // Home, PgDn: the page shows 3-14 with the cursor on 3.  Three deletions
  // leave the short page 6-14, which does not start with the first child.
  // Up at its top brings in 2, then 1; the children below stay on the page.
  keys({END, HOME, PGDN, PGDN, DEL, DEL, DEL, UP, UP, UP, ESC});
  browse(true);
  std::vector<std::string> want = {"T01", "T02"};
  for (int i = 6; i <= 14; ++i) want.push_back(title(i));
  EXPECT_EQ(chain_on_disk(), want);
  want.push_back("");
  EXPECT_EQ(window(), want);
  EXPECT_EQ(cursor_row_at_last_key(), 13);
  EXPECT_EQ(check_file(), "");
}

// Random browser commands against a list model of the customer's chain:
// the model learns where the cursor is from the program as each key is
// read, and after each Esc the chain on disk must equal it.
TEST_F(BrowseTest, RandomCommandsAgainstAListModel) {
  // VIDEOSHOP_SEED replays a run.
  const char* given = std::getenv("VIDEOSHOP_SEED");
  const unsigned seed =
      given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::cout << "VIDEOSHOP_SEED=" << seed << "\n";
  std::mt19937 rng(seed);
  make_transactions(8);
  std::vector<recpos> model;
  for (recpos p = get_i32(customer_buf.data() + C_FIRST_TRANSACTION); !is_nil(p);
       p = peek_recpos(TRANSACTION_DAT, p + T_CHAIN_NEXT))
    model.push_back(p);
  const int commands[] = {ENTER, ENTER, ENTER, UP, DOWN, PGUP, PGDN, HOME, END, INS, DEL, LEFT, RIGHT};
  auto visible_rows = [] {
    int n = 0;
    for (int r = 13; r < 25; ++r) {
      bool blank = true;
      for (int c = 0; c < 80; ++c) {
        const int ch = screen_cells[r * 80 + c] & 0xFF;
        blank = blank && (ch == ' ' || ch == 0);
      }
      n += blank ? 0 : 1;
    }
    return n;
  };
  for (int round = 0; round < 30; ++round) {
    // Each round starts on a blank screen, as every menu action does: the
    // model counts the rows shown, which a previous round must not leave.
    init_screen();
    int steps = 0;
    int pending = -1;
    con.generator = [&]() -> int {
      if (pending >= 0) {
        model.insert(model.begin() + pending, transaction_pos);
        pending = -1;
      }
      const auto it = std::find(model.begin(), model.end(), transaction_pos);
      EXPECT_NE(it, model.end()) << "seed " << seed;
      const auto idx = static_cast<int>(it - model.begin());
      if (++steps > 40) return ESC;
      const int c = commands[std::uniform_int_distribution<std::size_t>(0, std::size(commands) - 1)(rng)];
      if (c == INS) pending = idx;
      if (c == ENTER && cur_col == 2 && idx == static_cast<int>(model.size()) - 1) pending = idx + 1;
      if (c == DEL && visible_rows() > 1) model.erase(model.begin() + idx);
      return c;
    };
    browse(true);
    std::vector<recpos> on_disk;
    for (recpos p = get_i32(customer_buf.data() + C_FIRST_TRANSACTION); !is_nil(p);
         p = peek_recpos(TRANSACTION_DAT, p + T_CHAIN_NEXT))
      on_disk.push_back(p);
    ASSERT_EQ(on_disk, model) << "seed " << seed << " round " << round;
    ASSERT_EQ(chain_on_disk().size(), model.size());  // checks prev links and owners too
    ASSERT_EQ(check_file(), "") << "seed " << seed << " round " << round;
  }
  con.generator = nullptr;
}

TEST_F(BrowseTest, AChainThatLoopsEndsTheProgramInsteadOfHanging) {
  make_transactions(14);
  poke_recpos(TRANSACTION_DAT, 13 * 44 + 12, 0);  // T14's chain_next -> T01
  keys({END});
  EXPECT_NE(fatal_of([&] { browse(false); }).find("'the owner's last child has a next child'"), std::string::npos);
  poke_recpos(TRANSACTION_DAT, 13 * 44 + 12, NIL);
  poke_recpos(TRANSACTION_DAT, 0 * 44 + 12, 44 * 1000);  // T01's chain_next past the end
  keys({END});
  EXPECT_NE(fatal_of([&] { browse(false); }).find("'record link names a record outside the file'"), std::string::npos);
  poke_recpos(TRANSACTION_DAT, 0 * 44 + 12, 44);
  poke_recpos(TRANSACTION_DAT, 1 * 44 + 8, 9 * 116);  // T02 names another customer
  keys({END});
  EXPECT_NE(fatal_of([&] { browse(false); }).find("'a child on the owner's chain names another owner'"),
            std::string::npos);
}

// Customer A's chain is T01 T02 T03.  A second customer's heads name T02
// and T03, whose owner fields name it too: its browser reads them as its
// own, but its chain does not reach T02 through T02's own links (T02's
// chain_prev is A's T01).  Cutting or relinking there would leave A naming
// a freed record or a record of another chain: refused, nothing written.
TEST_F(BrowseTest, TwoCustomersNamingOneTransactionAreNotCutApart) {
  make_transactions(3);
  const recpos a = customer_pos;
  customer_rec b = customer_template;
  recpos b_pos = NIL;
  append_record(customer_file().data, b_pos, b);
  put_i32(b.data() + C_FIRST_TRANSACTION, 44);
  put_i32(b.data() + C_LAST_TRANSACTION, 88);
  poke(CUSTOMER_DAT, b_pos, b.data(), CUSTOMER_LEN);
  poke_recpos(TRANSACTION_DAT, 44 + T_OWNER, b_pos);
  poke_recpos(TRANSACTION_DAT, 88 + T_OWNER, b_pos);
  struct attempt {
    std::vector<int> keys;
    const char* why;
  };
  const attempt attempts[] = {
      {{DEL}, "the first child deleted"},
      {{INS}, "a child inserted before the first"},
      {{DOWN, DEL}, "the last child deleted"},
      {{DOWN, INS}, "a child inserted before the last"},
      {{DOWN, ENTER, ENTER, ENTER}, "a child appended after the last"},
  };
  for (const attempt& t : attempts) {
    const auto before = snapshot_files();
    customer_pos = b_pos;
    customer_buf = b;
    scripted_console script;  // keys a refused attempt leaves unread go with it
    for (int k : t.keys) script.keys({k});
    init_screen();
    EXPECT_NE(fatal_of([&] { browse(true); }).find("Assertion failure: 'a child's chain_prev does not name"),
              std::string::npos)
        << t.why;
    EXPECT_EQ(snapshot_files(), before) << t.why;
  }
  customer_pos = a;
}

}  // namespace
