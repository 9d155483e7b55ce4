/*
 * Drives run_menu with keys from a scripted console and checks the 80 by 25 screen of cells, each
 * a high attribute byte over a low character byte, in snapshots taken when the menu reads a key or
 * in what the record actions copied. Before each test the fixture clears the run log and resets
 * the screen. Table tests redo that per case with their own console, and end each key script with
 * ESC so that run_menu returns.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "shell/menu.h"
#include "shell/menus.h"

namespace {

using namespace keys;

// Cells are stored row by row, 80 to a row, so (col,row) is index row*80+col; the 2000 cells are
// the 25 rows.
cell at(int col, int row) { return screen_cells[row * 80 + col]; }

// Actions that record which item ran and what the screen was at the time.
std::vector<int> ran;
std::array<cell, 2000> seen_cells;
int seen_cursor_row, seen_cursor_col, seen_cur_row;
// Each instance logs its N and copies the screen, cursor and cur_row as the action found them. It
// then draws on row 0, so tests can check that the menu undoes what an action leaves.
template <int N>
void record() {
  ran.push_back(N);
  seen_cells = screen_cells;
  seen_cursor_col = cursor_col;
  seen_cursor_row = cursor_row;
  seen_cur_row = cur_row;
  put_text(0, 0, "the action drew this");
}

// The lower-case prefix of aaCharlie is skipped, so its hot key is C; Alpha and Also share A.
const menu_item four[] = {{"Alpha", nullptr, record<0>},
                          {"Beta", nullptr, record<1>},
                          {"aaCharlie", nullptr, record<2>},
                          {"Also", nullptr, record<3>},
                          {nullptr, nullptr, nullptr}};
const menu_item ten[] = {{"a1", nullptr, record<0>},  {"a2", nullptr, record<1>}, {"a3", nullptr, record<2>},
                         {"a4", nullptr, record<3>},  {"a5", nullptr, record<4>}, {"a6", nullptr, record<5>},
                         {"a7", nullptr, record<6>},  {"a8", nullptr, record<7>}, {"a9", nullptr, record<8>},
                         {"X10", nullptr, record<9>}, {nullptr, nullptr, nullptr}};

struct MenuTest : testing::Test {
  scripted_console con;
  void SetUp() override {
    ran.clear();
    init_screen();
  }
  // Index of the highlighted item of a frame at (col,row), or -1.
  static int highlighted(int col, int row, int count) {
    int found = -1;
    for (int i = 0; i < count; ++i)
      if ((at(col + 1, row + 1 + i) >> 8) == 0x70) found = i;
    return found;
  }
};

TEST_F(MenuTest, MainMenuSitsAtItsFixedPlaceWithTheFirstItemHighlighted) {
  con.keys({ESC});
  run_menu(main_menu, -1, -1, 0, 0);
  const auto& s = con.snapshots().front();
  auto cell_at = [&](int c, int r) { return s.cells[r * 80 + c]; };
  // The main menu's frame spans columns 10 to 25 and rows 5 to 9, with its items from column 12,
  // one per row from row 6.
  EXPECT_EQ(cell_at(10, 5), 0x07DA);
  EXPECT_EQ(cell_at(25, 9), 0x07D9);
  EXPECT_EQ(cell_at(12, 6) & 0xFF, 'V');
  EXPECT_EQ(cell_at(12, 8) & 0xFF, 'T');
  for (int c = 11; c <= 24; ++c) EXPECT_EQ(cell_at(c, 6) >> 8, 0x70) << c;
  EXPECT_EQ(cell_at(11, 7) >> 8, 0x07);
  // Row 25 lies below the last screen row, 24.
  EXPECT_EQ(s.cursor_row, 25);
  // Esc restores what was under the frame.
  for (cell c : screen_cells) ASSERT_EQ(c, 0x0700);
}

TEST_F(MenuTest, HotKeyOpensTheSubmenuOnTheMainMenusBottomBorderAndEscComesBack) {
  con.keys({'c', ESC, ESC});
  run_menu(main_menu, -1, -1, 0, 0);
  const auto& in_sub = con.snapshots()[1];
  auto cell_at = [&](int c, int r) { return in_sub.cells[r * 80 + c]; };
  // The submenu's top row is the main menu's bottom border, row 9; its far corner at (39,14) gives
  // a width of 22 and a height of 6.
  EXPECT_EQ(cell_at(18, 9), 0x07DA);  // customer menu: (18, 9, 22, 6)
  EXPECT_EQ(cell_at(39, 14), 0x07D9);
  EXPECT_EQ(cell_at(20, 10) & 0xFF, 'A');
  // Back in the main menu, the cells under the submenu are as before and
  // the highlight is still on Customers.
  const auto& back = con.snapshots()[2];
  const auto& before = con.snapshots()[0];
  // Only rows 0 to 9 of columns 0 to 25, which hold the main menu, may differ, because its
  // highlight has moved to the second item.
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c)
      if (r > 9 || c > 25) {
        ASSERT_EQ(back.cells[r * 80 + c], before.cells[r * 80 + c]) << c << "," << r;
      }
  EXPECT_EQ(back.cells[7 * 80 + 11] >> 8, 0x70);
}

TEST_F(MenuTest, SubmenuPlacementFollowsItsParentFrame) {
  struct row {
    const menu_item* menu;
    int col, row, width, height;
    int want_col, want_row;
  };
  static const menu_item short1[] = {{"abC", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
  static const menu_item long5[] = {{"A 30 characters long label....", nullptr, nullptr},
                                    {"B", nullptr, nullptr},
                                    {"C", nullptr, nullptr},
                                    {"D", nullptr, nullptr},
                                    {"E", nullptr, nullptr},
                                    {nullptr, nullptr, nullptr}};
  // Each row gives the parent frame's column, row, width and height, and the place expected for
  // the submenu's top-left cell. A column of -2 centres the menu, putting four items at (34,10)
  // against (32,11) for three wider ones.
  const row cases[] = {
      {video_menu, 10, 5, 16, 5, 18, 9},  // the program's own submenus
      {short1, 10, 5, 16, 5, 20, 9},      // pushed right past the parent's edge
      {short1, 10, 5, 5, 4, 14, 8},       // never right of / below the parent's corner
      {long5, 40, 15, 20, 8, 46, 18},     // kept on the screen
      {four, -2, 0, 0, 0, 34, 10},        // centred
  };
  for (const row& r : cases) {
    init_screen();
    scripted_console local;
    local.keys({ESC});
    run_menu(r.menu, r.col, r.row, r.width, r.height);
    const auto& s = local.snapshots().front();
    EXPECT_EQ(s.cells[r.want_row * 80 + r.want_col], 0x07DA) << r.want_col << "," << r.want_row;
  }
}

TEST_F(MenuTest, CentredMenuOfThreeTwelveCharacterItems) {
  static const menu_item three[] = {{"Twelve chars", nullptr, nullptr},
                                    {"B", nullptr, nullptr},
                                    {"C", nullptr, nullptr},
                                    {nullptr, nullptr, nullptr}};
  con.keys({ESC});
  run_menu(three, -2, 0, 0, 0);
  EXPECT_EQ(con.snapshots().front().cells[11 * 80 + 32], 0x07DA);
}

TEST_F(MenuTest, SelectionKeysPickAndRunAnItemAtOnce) {
  struct row {
    std::vector<int> keys;
    std::vector<int> ran;
  };
  // Digits and 0x3E00 pick an item by number and run it, while numbers past the four items and
  // editing keys run nothing. Arrows, PGUP, PGDN, HOME and END move the highlight without
  // wrapping, and ENTER runs the highlighted item. The menu keeps reading keys after an action,
  // until the ESC appended below.
  const row cases[] = {
      {{'4'}, {3}},
      {{0x3E00}, {3}},
      {{'5', '0', 0x3F00, F10}, {}},
      {{'b'}, {1}},
      {{'B'}, {1}},
      {{'c'}, {2}},  // a lower-case prefix is skipped: the hot key is C
      {{'a'}, {0}},  // two items share A: the first wins
      {{LEFT, RIGHT, INS, DEL, TAB, BACKSPACE}, {}},
      {{DOWN, ENTER}, {1}},
      {{PGDN, ENTER}, {3}},
      {{END, PGUP, ENTER}, {0}},
      {{DOWN, HOME, ENTER}, {0}},
      {{UP, ENTER}, {0}},
      {{END, DOWN, ENTER}, {3}},  // no wrap-around
  };
  for (const row& r : cases) {
    ran.clear();
    init_screen();
    scripted_console local;
    for (int k : r.keys) local.keys({k});
    local.keys({ESC});
    run_menu(four, -1, -1, 0, 0);
    EXPECT_EQ(ran, r.ran) << r.keys.front();
  }
}

TEST_F(MenuTest, TenthItemByZeroAndF10AndDigitsAreNeverHotKeys) {
  con.keys({'0', F10, '1', ESC});
  run_menu(ten, -1, -1, 0, 0);
  EXPECT_EQ(ran, (std::vector<int>{9, 9, 0}));
}

TEST_F(MenuTest, ActionRunsOnABlankScreenThatIsRestoredAfterwards) {
  con.keys({'2', ESC});
  run_menu(four, -1, -1, 0, 0);
  // The action runs on a screen of 0x0720 cells, not the 0x0700 cells the test started with, and
  // with the cursor at column 0 of row 25.
  for (cell c : seen_cells) ASSERT_EQ(c, 0x0720);
  EXPECT_EQ(seen_cursor_col, 0);
  EXPECT_EQ(seen_cursor_row, 25);
  EXPECT_EQ(seen_cur_row, 0);
  // When the menu reads its next key the screen is as before, with the
  // highlight on the item that ran.
  const auto& after = con.snapshots()[1];
  EXPECT_EQ(after.cursor_row, 25);
  EXPECT_EQ(after.cells[7 * 80 + 11] >> 8, 0x70);
  EXPECT_EQ(after.cells[6 * 80 + 11] >> 8, 0x07);
  // record<1> wrote text at (0,0), yet that cell is back to 0x0700. Only rows 6 and 7, the old and
  // new highlight, may differ from the first snapshot.
  EXPECT_EQ(after.cells[0], 0x0700);
  for (int i = 0; i < 2000; ++i)
    if (i / 80 < 6 || i / 80 > 7) {
      ASSERT_EQ(after.cells[i], con.snapshots()[0].cells[i]) << i;
    }
}

TEST(MenuHotKey, FirstCharacterThatIsNotASmallLetter) {
  // Only small letters are skipped, so digits and capitals are taken; a name made only of small
  // letters has no hot key and gives 0.
  EXPECT_EQ(hot_key("Videos"), 'V');
  EXPECT_EQ(hot_key("abcDef"), 'D');
  EXPECT_EQ(hot_key("ab1"), '1');
  EXPECT_EQ(hot_key("abc"), 0);
}

}  // namespace
