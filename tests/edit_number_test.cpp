/*
 * Runs the number editors at column 30 of row 7 on a scripted console and checks the value each
 * stores, the text it leaves in the field and, for edit_long, the command that ended it. Digits
 * fill the field from the right as on a calculator. The first key replaces the entry value, and a
 * Backspace past the last digit shows the entry value again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "fields/edit_number.h"

namespace {

using namespace keys;

// The keys allowed to end the editors; each sets last_command to its matching C_ value.
constexpr int NAV = K_ENTER | K_ESC | K_UP | K_DOWN;

// The field as shown when each key was read, then after the editor ended.
std::vector<std::string> shown(const scripted_console& con, int width) {
  std::vector<std::string> out;
  for (const auto& s : con.snapshots()) {
    std::string t;
    // The cell index is row * 80 + column, with the character in the low byte.
    for (int i = 0; i < width; ++i) t += static_cast<char>(s.cells[7 * 80 + 30 + i] & 0xFF);
    out.push_back(t);
  }
  return out;
}

TEST(EditLong, CalculatorEntryWithItsLimitsAndBackspace) {
  scripted_console con;
  init_screen();
  std::int32_t v = 5;
  con.keys({'3', '7', '9', BACKSPACE, BACKSPACE, BACKSPACE, ENTER});
  edit_long(v, 2, 30, 7, NAV);
  // The third digit does not fit the two-column field and is dropped, so the first Backspace goes
  // from 37 to 3.
  EXPECT_EQ(shown(con, 2), (std::vector<std::string>{" 5", " 3", "37", "37", " 3", "  ", " 5"}));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(last_command, C_ENTER);
  EXPECT_EQ(cursor_col, 30);
}

TEST(EditLong, StoredValues) {
  struct row {
    std::int32_t start;
    std::vector<int> keys;
    std::int32_t stored;
    const char* shown;
    int command;
  };
  // In the integer editor a letter, a point and Left (not in NAV) are all ignored.
  const row cases[] = {
      {5, {ENTER}, 5, " 5", C_ENTER},
      {-5, {DOWN}, -5, "-5", C_DOWN},             // a negative value survives untouched
      {-5, {'4', ESC}, 4, " 4", C_ESC},           // typing replaces it
      {42, {'1', BACKSPACE, UP}, 0, " 0", C_UP},  // wiped to blanks stores 0
      {0, {'a', '.', LEFT, '1', ENTER}, 1, " 1", C_ENTER},
      {123, {ENTER}, 123, "123", C_ENTER},
  };
  for (const row& r : cases) {
    scripted_console con;
    init_screen();
    std::int32_t v = r.start;
    for (int k : r.keys) con.keys({k});
    edit_long(v, 2, 30, 7, NAV);
    EXPECT_EQ(v, r.stored) << r.start;
    EXPECT_EQ(scripted_console::row_text(7, 30, static_cast<int>(std::string(r.shown).size())), r.shown);
    EXPECT_EQ(last_command, r.command);
  }
}

TEST(EditByte, WidensAndStoresTheLowByte) {
  scripted_console con;
  init_screen();
  std::int8_t b = 0;
  con.keys({'1', '2', ENTER});
  edit_byte(b, 2, 30, 7, NAV);
  EXPECT_EQ(b, 12);
  std::int8_t neg = -3;
  con.keys({ESC});
  edit_byte(neg, 2, 30, 7, NAV);
  EXPECT_EQ(neg, -3);
  std::int16_t s = 300;
  con.keys({'9', ENTER});
  // The typed key wipes the entry value 300, so one digit stores 9.
  edit_short(s, 3, 30, 7, NAV);
  EXPECT_EQ(s, 9);
}

TEST(EditDecimal, TypingAmounts) {
  struct row {
    double start;
    std::vector<int> keys;
    double stored;
    const char* shown;
  };
  const row cases[] = {
      {0.0, {'1', '2', '.', '5', ENTER}, 12.5, "12.50"},
      {3.0, {'.', '7', '5', ENTER}, 0.75, " 0.75"},
      {3.0, {'.', '7', '5', '9', '.', ENTER}, 0.75, " 0.75"},  // third fraction digit, second point
      {3.0, {'1', '2', '3', ENTER}, 12.0, "12.00"},            // third integer digit
      {2.499, {ENTER}, 2.5, " 2.50"},                          // entry value rounded
      {-1.5, {ESC}, -1.5, "-1.50"},
      {3.0, {'1', '.', BACKSPACE, BACKSPACE, BACKSPACE, ENTER}, 3.0, " 3.00"},  // back to the entry value
      {150.0, {DOWN}, 150.0, "150.00"},
  };
  for (const row& r : cases) {
    scripted_console con;
    init_screen();
    double v = r.start;
    for (int k : r.keys) con.keys({k});
    // Two integer and two fraction digits; the entry value can be wider than that, as 150.00
    // shows.
    edit_decimal(v, 2, 2, 30, 7, NAV);
    EXPECT_DOUBLE_EQ(v, r.stored) << r.start;
    EXPECT_EQ(scripted_console::row_text(7, 30, static_cast<int>(std::string(r.shown).size())), r.shown) << r.start;
  }
}

TEST(EditDecimal, WhatTheFieldShowsKeyByKey) {
  scripted_console con;
  init_screen();
  double v = 9.99;
  con.keys({'1', '2', '.', '5', BACKSPACE, BACKSPACE, BACKSPACE, ENTER});
  edit_decimal(v, 2, 2, 30, 7, NAV);
  // After the point, the first Backspace removes 5, the second steps back over the point without
  // changing the text, and the third removes 2; Enter then stores 1.
  EXPECT_EQ(shown(con, 5),
            (std::vector<std::string>{" 9.99", " 1.  ", "12.  ", "12.  ", "12.5 ", "12.  ", "12.  ", " 1.  "}));
  EXPECT_EQ(scripted_console::row_text(7, 30, 5), " 1.00");
  EXPECT_DOUBLE_EQ(v, 1.0);
}

TEST(EditDecimal, NoFractionMeansNoPoint) {
  scripted_console con;
  init_screen();
  double v = 7.0;
  con.keys({'.', '4', '.', '2', ENTER});
  // With no fraction digits a point is ignored, so typing .4.2 gives 42.
  edit_decimal(v, 3, 0, 30, 7, NAV);
  EXPECT_DOUBLE_EQ(v, 42.0);
  EXPECT_EQ(scripted_console::row_text(7, 30, 3), " 42");
}

}  // namespace
