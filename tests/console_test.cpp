/*
 * Checks the console layer against a scripted console that stands in for the terminal and feeds
 * keys. The screen is an 80-column array of cells, each holding an attribute in the high byte and
 * a character in the low byte, so 0x0741 is 'A' in attribute 0x07. Writes keep the globals cur_row
 * and cursor_row, which later calls with row -1 reuse. Each test makes its scripted_console before
 * init_screen or any key read. Keyboard tests cover mask-based command classification, the
 * press-any-key prompt, a script running out, a stop request and the bell; the rest cover the
 * CP437 table and the parsing of the escape delay.
 */
#include <gtest/gtest.h>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "console/scripted.h"

namespace {

// Reads cell (col, row) as row * 80 + col, with no range check.
cell at(int col, int row) { return screen_cells[row * 80 + col]; }

TEST(Screen, InitClearsToCharacterZeroWhileBlanksAreSpaces) {
  scripted_console con;
  init_screen();
  // Clearing leaves character 0 in attribute 07 (0x0700), which differs from a written blank
  // (0x0720).
  for (cell c : screen_cells) ASSERT_EQ(c, 0x0700);
  fill_char(0, 3, 80, ' ');
  EXPECT_EQ(at(0, 3), 0x0720);
  EXPECT_EQ(at(0, 4), 0x0700);
}

TEST(Screen, NegativeRowMeansTheRowLastUsed) {
  scripted_console con;
  init_screen();
  put_text(0, 7, "x");
  // Row -1 writes on the row last used, here row 7 from the call before.
  put_text(5, -1, "ab");
  EXPECT_EQ(at(5, 7), 0x0761);
  EXPECT_EQ(at(6, 7), 0x0762);
  cur_row = 7;
  // set_cursor resolves -1 through cur_row and stores the result in cursor_row.
  set_cursor(0, -1);
  EXPECT_EQ(cursor_row, 7);
  EXPECT_EQ(cur_row, 7);
}

TEST(Screen, EmptyWritesStillSetTheCurrentRow) {
  scripted_console con;
  init_screen();
  put_text(3, 9, "");
  EXPECT_EQ(cur_row, 9);
  // A length of zero or below writes nothing, yet the row is still recorded as current.
  fill_char(3, 11, 0, 'x');
  EXPECT_EQ(cur_row, 11);
  fill_char(3, 12, -4, 'x');
  EXPECT_EQ(cur_row, 12);
  for (cell c : screen_cells) ASSERT_EQ(c, 0x0700);
}

TEST(Screen, PutFieldWritesNulBytesAndHighCodesInTheNormalAttribute) {
  scripted_console con;
  init_screen();
  const unsigned char field[20] = {'A', 0, 0xC4, 0xFF};
  // All 20 field bytes are written, NULs as character 0, so the field ends at column 49.
  put_field(30, 5, field, 20);
  EXPECT_EQ(at(30, 5), 0x0741);
  EXPECT_EQ(at(31, 5), 0x0700);
  EXPECT_EQ(at(32, 5), 0x07C4);
  EXPECT_EQ(at(33, 5), 0x07FF);
  EXPECT_EQ(at(49, 5), 0x0700);
  put_char(0, 0, 0xDA);
  EXPECT_EQ(at(0, 0), 0x07DA);
}

TEST(Screen, WritesRunOnToTheNextRowAndStopAtTheLastCell) {
  scripted_console con;
  init_screen();
  // Column 78 and 79 take 'a' and 'b', and 'c' runs on to column 0 of row 4.
  put_text(78, 3, "abc");
  EXPECT_EQ(at(0, 4) & 0xFF, 'c');
  // Past the last cell nothing is written (and nothing outside the cells).
  put_text(78, 24, "wxyz");
  fill_char(0, 30, 500, 'q');
  EXPECT_EQ(at(79, 24) & 0xFF, 'x');
  EXPECT_EQ(at(0, 0), 0x0700);
  // Rectangles reaching past the screen must not write outside the cell array.
  scroll_up(70, 23, 20, 4);
  scroll_down(70, 23, 20, 4);
  saved_rect r = save_rect(70, 20, 20, 10);
  restore_rect(70, 20, 20, 10, std::move(r));
  // Characters falling before cell 0 are skipped: -5 + 5 = 0 puts 'f' at (0, 0).
  put_text(-5, 0, "abcdefg");
  EXPECT_EQ(at(0, 0) & 0xFF, 'f');
}

TEST(Screen, DrawBoxPutsTheFrameAndLeavesTheInterior) {
  scripted_console con;
  init_screen();
  // Width 16 and height 5 put the frame on columns 10..25 and rows 5..9.
  draw_box(10, 5, 16, 5);
  EXPECT_EQ(at(10, 5), 0x07DA);
  EXPECT_EQ(at(25, 5), 0x07BF);
  EXPECT_EQ(at(10, 9), 0x07C0);
  EXPECT_EQ(at(25, 9), 0x07D9);
  for (int c = 11; c <= 24; ++c) {
    EXPECT_EQ(at(c, 5), 0x07C4);
    EXPECT_EQ(at(c, 9), 0x07C4);
  }
  for (int r = 6; r <= 8; ++r) {
    EXPECT_EQ(at(10, r), 0x07B3);
    EXPECT_EQ(at(25, r), 0x07B3);
    for (int c = 11; c <= 24; ++c) EXPECT_EQ(at(c, r), 0x0700);
  }
  // Drawing leaves the box's bottom row as the current row.
  EXPECT_EQ(cur_row, 9);
}

TEST(Screen, ScrollsMoveLinesAndBlankTheOneLeftOver) {
  scripted_console con;
  init_screen();
  for (int r = 4; r <= 8; ++r) fill_char(0, r, 80, '0' + r);
  // Rows 6 and 7 move up into 5 and 6, row 7 is blanked with spaces, and rows 4 and 8 outside the
  // region stay as they were.
  scroll_up(0, 5, 80, 3);
  EXPECT_EQ(at(0, 4) & 0xFF, '4');
  EXPECT_EQ(at(0, 5) & 0xFF, '6');
  EXPECT_EQ(at(0, 6) & 0xFF, '7');
  EXPECT_EQ(at(79, 7), 0x0720);
  EXPECT_EQ(at(0, 8) & 0xFF, '8');
  EXPECT_EQ(cur_row, 7);

  for (int r = 4; r <= 8; ++r) fill_char(0, r, 80, '0' + r);
  // Rows 5 and 6 move down into 6 and 7, and the freed top row 5 is blanked.
  scroll_down(0, 5, 80, 3);
  EXPECT_EQ(at(0, 5), 0x0720);
  EXPECT_EQ(at(0, 6) & 0xFF, '5');
  EXPECT_EQ(at(0, 7) & 0xFF, '6');
  EXPECT_EQ(at(0, 8) & 0xFF, '8');
  EXPECT_EQ(cur_row, 5);

  fill_char(0, 10, 80, 'z');
  // A region one row high is only blanked; with height 0 nothing changes.
  scroll_up(0, 10, 80, 1);
  EXPECT_EQ(at(0, 10), 0x0720);
  fill_char(0, 10, 80, 'z');
  scroll_down(0, 10, 80, 0);
  EXPECT_EQ(at(0, 10) & 0xFF, 'z');
}

TEST(Screen, SavedRectangleComesBackExactly) {
  scripted_console con;
  init_screen();
  put_text(3, 2, "hello");
  // A cell with another attribute, to show that attributes are saved and restored along with
  // characters.
  screen_cells[2 * 80 + 4] = 0x7065;  // a highlighted cell
  saved_rect r = save_rect(2, 1, 10, 3);
  fill_char(0, 0, 2000, ' ');
  // The whole screen was filled with spaces, so only the saved 10 by 3 rectangle comes back; (1,
  // 2) lies outside it.
  restore_rect(2, 1, 10, 3, std::move(r));
  EXPECT_EQ(scripted_console::row_text(2, 3, 5), "hello");
  EXPECT_EQ(at(4, 2), 0x7065);
  EXPECT_EQ(at(1, 2), 0x0720);
}

TEST(Keyboard, ClassifyKeyHonoursTheMask) {
  scripted_console con;
  struct row {
    int key;
    int mask;
    int command;
    int result;
  };
  // Each row gives a key code, a mask and the expected result: 1 with last_command set when the
  // key's command bit is in the mask, otherwise 0 with C_NONE. A mask of -1 has every bit set;
  // plain letters are never commands.
  const row cases[] = {
      {0x001B, K_ENTER, C_NONE, 0},     {0x001B, K_ESC, C_ESC, 1}, {0x0041, -1, C_NONE, 0},
      {0x000D, -1, C_ENTER, 1},         {0x5300, K_DEL, C_DEL, 1}, {0x5300, 0x7FF, C_NONE, 0},
      {0x4800, K_UP | K_DOWN, C_UP, 1}, {0x3B00, -1, C_NONE, 0},   {0x4F00, 0x3CE, C_END, 1},
  };
  for (const row& r : cases) {
    EXPECT_EQ(classify_key(r.key, r.mask), r.result) << r.key;
    EXPECT_EQ(last_command, r.command) << r.key;
  }
}

TEST(Keyboard, PressAnyKeyShowsItsPromptAndParksTheCursor) {
  scripted_console con;
  con.keys({'a'});
  init_screen();
  // The key typed is returned by press_any_key.
  EXPECT_EQ(press_any_key(), 'a');
  // The prompt is shown on row 20 from column 30, and the cursor is left at column 56 of that row.
  EXPECT_EQ(scripted_console::row_text(20, 30, 25), "Press any key to continue");
  EXPECT_EQ(con.snapshots().back().cursor_col, 56);
  EXPECT_EQ(con.snapshots().back().cursor_row, 20);
  EXPECT_EQ(cur_row, 20);
}

TEST(Keyboard, AKeyTheScriptLacksFailsInsteadOfHanging) {
  scripted_console con;
  con.keys({keys::ENTER});
  EXPECT_EQ(get_key(), keys::ENTER);
  // A read beyond the scripted keys throws script_exhausted rather than waiting for input.
  EXPECT_THROW(get_key(), script_exhausted);
}

TEST(KeyboardDeathTest, AfterAStopEveryReadIsEscUntilTheBoundEndsTheProgram) {
  // After request_stop, the scripted 'a' is never returned, since every read gives ESC. Exit code
  // 3 marks any other key; the test passes only when the program ends with code 1 and "stopped".
  EXPECT_EXIT(
      {
        scripted_console con;
        con.keys({'a'});
        request_stop();
        for (;;)
          if (get_key() != keys::ESC) std::_Exit(3);
      },
      testing::ExitedWithCode(1), "stopped");
}

TEST(Keyboard, BeepReachesTheBackend) {
  scripted_console con;
  ring_bell();
  ring_bell();
  // Each ring_bell reaches the scripted console, which counts both.
  EXPECT_EQ(con.bells(), 2);
}

}  // namespace

#include "console/cp437.h"

namespace {

TEST(Cp437, FrameCharactersAndRoundTrip) {
  EXPECT_EQ(cp437_to_unicode[0xDA], U'\u250C');
  EXPECT_EQ(cp437_to_unicode[0xBF], U'\u2510');
  EXPECT_EQ(cp437_to_unicode[0xC0], U'\u2514');
  EXPECT_EQ(cp437_to_unicode[0xD9], U'\u2518');
  EXPECT_EQ(cp437_to_unicode[0xC4], U'\u2500');
  EXPECT_EQ(cp437_to_unicode[0xB3], U'\u2502');
  // Character 0, the cell value after init_screen, shows as a blank.
  EXPECT_EQ(cp437_to_unicode[0], U' ') << "character 0 shows blank";
  for (int i = 0x20; i < 0x7F; ++i) EXPECT_EQ(cp437_to_unicode[i], static_cast<char32_t>(i));
  // Every upper code has its own glyph, so typed characters map back.
  for (int i = 0x80; i < 256; ++i) EXPECT_EQ(unicode_to_cp437(cp437_to_unicode[i]), i) << i;
  // A character with no CP437 code maps to -1.
  EXPECT_EQ(unicode_to_cp437(U'\u4E00'), -1);
}

TEST(Terminal, EscDelayIsTakenFrom1To1000AndClampedBeyond) {
  struct row {
    const char* value;
    int ms;
  };
  // Unset, empty or non-numeric values, and those with trailing text, give the default of 25 ms.
  // Zero and negatives clamp to 1, and values over 1000, even beyond any integer range, clamp to
  // 1000.
  const row cases[] = {
      {nullptr, 25},  {"", 25}, {"x", 25}, {"20ms", 25},   {"1", 1},       {"300", 300},
      {"1000", 1000}, {"0", 1}, {"-5", 1}, {"1001", 1000}, {"5000", 1000}, {"99999999999999999999999", 1000},
  };
  for (const row& r : cases) EXPECT_EQ(escape_delay_from(r.value), r.ms) << (r.value ? r.value : "unset");
}

}  // namespace
