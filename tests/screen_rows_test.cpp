// Which rows the screens draw on, screen by screen: a terminal one row
// short shows every row but the spare one, so no screen may draw there.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "shell/menu.h"
#include "shell/menus.h"
#include "tests/support/screen_fixture.h"

namespace {

using namespace keys;

bool blank(cell c) {
  const int ch = c & 0xFF;
  return (ch == 0 || ch == ' ') && (c >> 8 & 0x70) == 0;
}

struct ScreenRows : ScreenTest {
  void add_transaction(const std::string& title) { type(title, {ENTER}).type("141226", {ENTER}).type("L", {ENTER}); }
};

TEST_F(ScreenRows, NoScreenDrawsOnTheSpareRowAndTheCursorNeverGoesThere) {
  // Every menu and every screen it opens, a transaction list long enough
  // to scroll and page, the removal question and "No records to display".
  type("va").type("Alien", {ENTER}).type("Horror", {ENTER}).type("3", {ENTER}).type("2", {ENTER});
  type("2.5", {ENTER}).type("010180", {ENTER});
  type("e").type("alien", {ENTER, ESC});
  type("d").type("alien", {ENTER}).type(" ");
  type("r").type("alien", {ENTER}).type("n");
  keys({ESC});
  type("ca").type("SMITH", {ENTER}).type("John Smith", {ENTER}).type("1 High Street", {ESC});
  type("e").type("smith", {ENTER, ESC});
  type("d").type("smith", {ENTER}).type(" ");
  type("r").type("smith", {ENTER}).type("n");
  keys({ESC});
  type("td").type("smith", {ENTER}).type(" ");
  type("e").type("smith", {ENTER});
  for (int i = 1; i <= 15; ++i) add_transaction("Film " + std::to_string(i));
  keys({PGUP, HOME, DOWN, INS, DEL, END, PGDN, UP, LEFT, RIGHT, ESC});
  type("d").type("smith", {ENTER}).keys({PGUP, PGDN, HOME, END, DOWN, ESC});
  keys({ESC, ESC});
  run_menu(main_menu, -1, -1, 0, 0);
  EXPECT_EQ(con.pending(), 0u) << "the script did not go where it meant to";

  std::set<int> drawn_rows;
  for (const auto& shot : con.snapshots()) {
    for (int i = 0; i < SCREEN_CELLS; ++i)
      if (!blank(shot.cells[static_cast<std::size_t>(i)])) drawn_rows.insert(i / SCREEN_COLS);
    EXPECT_NE(shot.cursor_row, SCREEN_SPARE_ROW) << "the cursor on the row a short terminal leaves out";
  }
  EXPECT_EQ(drawn_rows.count(SCREEN_SPARE_ROW), 0u) << "a screen drew on the row a short terminal leaves out";
  // The walk reached the screens it meant to: the forms (rows 5-10), the
  // list's heading and its last row, the question and the notice.
  for (int row : {5, 10, 11, 20, 23, SCREEN_ROWS - 1}) EXPECT_EQ(drawn_rows.count(row), 1u) << "row " << row;
}

}  // namespace
