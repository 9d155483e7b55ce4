/*
 * Runs edit_text on a byte field at column 30 of row 5 with scripted keys and checks the bytes it
 * stores, what it leaves on screen and which command ended it. The first typed key clears the
 * field, and a Backspace on an empty field brings back the entry text. Keys beyond the field's
 * length, or outside the allowed set, are ignored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "fields/edit_text.h"

namespace {

using namespace keys;

struct run_result {
  std::string field;
  std::string screen;
  int command;
};

run_result edit(const std::string& start, std::vector<int> keys, int allowed = K_ENTER | K_ESC) {
  scripted_console con;
  init_screen();
  std::vector<u8> field(start.begin(), start.end());
  // Drawn here because the editor does not draw the field itself on entry.
  put_field(30, 5, field.data(), static_cast<int>(field.size()));
  for (int k : keys) con.keys({k});
  edit_text(field, 30, 5, allowed);
  EXPECT_EQ(con.pending(), 0u);
  // However the editor ends, the cursor is back at the field's first column.
  EXPECT_EQ(cursor_col, 30);
  EXPECT_EQ(cursor_row, 5);
  return {std::string(field.begin(), field.end()), scripted_console::row_text(5, 30, static_cast<int>(field.size())),
          last_command};
}

TEST(EditText, KeySequences) {
  constexpr int NAV = K_ENTER | K_ESC | K_DOWN;
  struct row {
    const char* start;
    std::vector<int> keys;
    const char* field;
    const char* screen;
    int command;
    // Cases that leave this out may end on Enter, Esc or Down.
    int allowed = NAV;
  };
  const row cases[] = {
      {"ABC  ", {ENTER}, "ABC  ", "ABC  ", C_ENTER},   // unchanged, byte for byte
      {"ABC  ", {'x', ESC}, "x    ", "x    ", C_ESC},  // the first key wipes
      {"ABC  ",
       {'a', 'b', BACKSPACE, BACKSPACE, BACKSPACE, ENTER},
       "ABC  ",
       "ABC  ",
       C_ENTER},  // the third Backspace restores
      {"ABC  ",
       {'a', 'b', BACKSPACE, BACKSPACE, BACKSPACE, 'z', ENTER},
       "z    ",
       "z    ",
       C_ENTER},  // and typing wipes again
      {"ABC  ", {BACKSPACE, ENTER}, "ABC  ", "ABC  ", C_ENTER},
      {"ABC", {'1', '2', '3', '4', '5', ENTER}, "123", "123", C_ENTER},  // no more than the length
      {"ABC", {'1', '2', '3', '4', BACKSPACE, '9', ENTER}, "129", "129", C_ENTER},
      {"ABC  ", {'a', UP, DOWN, TAB, 127, F1, ' ', 'b', ENTER}, "a b  ", "a b  ", C_ENTER, K_ENTER | K_ESC},
      // Accented letters arrive as their code page 437 codes and are kept.
      {"ABC  ", {'J', 'o', 0x82, 0x9C, 0xE1, ENTER}, "Jo\x82\x9C\xE1", "Jo\x82\x9C\xE1", C_ENTER},
      // Pasted characters are typed text; a pasted code never ends the editor.
      {"ABC  ",
       {'x' | keys::PASTED, 0x81 | keys::PASTED, ENTER | keys::PASTED, ENTER},
       "x\x81   ",
       "x\x81   ",
       C_ENTER},
      {"ABC  ", {'a', ENTER, ESC}, "a    ", "a    ", C_ESC, K_ESC},  // Enter not permitted: ignored
      {"ABC  ", {'a', DOWN}, "a    ", "a    ", C_DOWN},
  };
  for (const row& r : cases) {
    const run_result got = edit(r.start, r.keys, r.allowed);
    EXPECT_EQ(got.field, r.field) << r.start << " keys " << r.keys.size();
    EXPECT_EQ(got.screen, r.screen) << r.start << " keys " << r.keys.size();
    EXPECT_EQ(got.command, r.command);
  }
}

TEST(EditText, NothingIsDrawnAtEntry) {
  scripted_console con;
  init_screen();
  std::vector<u8> field(20, 'Q');
  con.keys({BACKSPACE, ENTER});
  edit_text(field, 30, 5, K_ENTER);
  // The cell is still 0x0700 when the first key is read, so nothing was drawn before that key.
  EXPECT_EQ(con.snapshots().front().cells[5 * 80 + 30], 0x0700);
  EXPECT_EQ(scripted_console::row_text(5, 30, 20), std::string(20, 'Q')) << "Backspace first shows the entry text";
}

TEST(EditText, OneCharacterFieldOnTheCurrentRow) {
  scripted_console con;
  init_screen();
  // A row of -1 makes the editor use cur_row.
  cur_row = 14;
  std::vector<u8> field{' '};
  con.keys({'L', 'R', RIGHT, LEFT});
  // The mask is 0xFFF without K_RIGHT: R does not fit the one-byte field, Right is ignored, and
  // Left ends the editor.
  edit_text(field, 50, -1, 0xFFF & ~K_RIGHT);
  EXPECT_EQ(field[0], 'L');
  EXPECT_EQ(last_command, C_LEFT);
  EXPECT_EQ(screen_cells[14 * 80 + 50] & 0xFF, 'L');
}

}  // namespace
