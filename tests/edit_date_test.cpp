/*
 * Drives edit_date with keys queued on a scripted console and checks the packed date it stores,
 * how often it rang the bell and the eight characters it leaves at column 30 of row 10; valid_date
 * and parse_date are checked directly. Each helper run starts a fresh console and screen, so no
 * keys or bells carry over between runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "fields/edit_date.h"

namespace {

using namespace keys;

// Day in bits 0-4, month in bits 5-8, year from bit 9: pack(1, 1, 80) is 80 * 512 + 32 + 1 =
// 40993, which is ENTRY.
constexpr std::uint16_t pack(int d, int m, int y) { return static_cast<std::uint16_t>(y * 512 + m * 32 + d); }
constexpr std::uint16_t ENTRY = 0xA021;  // 01.01.80

struct outcome {
  std::uint16_t date;
  int bells;
  std::string screen;
};

outcome type(std::vector<int> keys, std::uint16_t start = ENTRY) {
  scripted_console con;
  init_screen();
  std::uint16_t d = start;
  for (int k : keys) con.keys({k});
  edit_date(d, 30, 10, K_ENTER | K_ESC | K_UP);
  // Every queued key must have been read; a leftover key means the editor ended early.
  EXPECT_EQ(con.pending(), 0u);
  return {d, con.bells(), scripted_console::row_text(10, 30, 8)};
}

std::vector<int> digits(const std::string& s) {
  std::vector<int> out;
  // Through u8 so that a byte above 127 becomes a positive key code.
  for (char c : s) out.push_back(static_cast<u8>(c));
  return out;
}

TEST(EditDate, PointShortcutsAndPlainTyping) {
  struct row {
    std::string keys;
    std::uint16_t date;
  };
  // A blank year parses as 0, so "1503" stores 15.03.00.
  const row cases[] = {
      {"..95", pack(1, 1, 95)},
      {"7.3.88", pack(7, 3, 88)},
      {"241299", pack(24, 12, 99)},
      {"1503", pack(15, 3, 0)},
      {"15038", pack(15, 3, 8)},
      {"290284", pack(29, 2, 84)},
      {"280200", pack(28, 2, 0)},
      {"150388..9", pack(15, 3, 88)},  // points and a ninth digit at the year do nothing
      // A point right after the editor stepped over that point is that point.
      {"26.11.42", pack(26, 11, 42)},
      {"2611.42", pack(26, 11, 42)},
      {"26.1.42", pack(26, 1, 42)},
      {"26..42", pack(26, 1, 42)},  // only the first point is absorbed: the second fills the month
  };
  for (const row& r : cases) {
    std::vector<int> keys = digits(r.keys);
    keys.push_back(13);
    const outcome o = type(keys);
    EXPECT_EQ(o.date, r.date) << r.keys;
    EXPECT_EQ(o.bells, 0) << r.keys;
  }
}

TEST(EditDate, DatesOutsideTheCalendarAreRefusedWithTheBell) {
  for (const char* bad : {"290283", "290200", "310490", "000590", "150090", "151390", "320190", "450180", "011780"}) {
    std::vector<int> keys = digits(bad);
    keys.push_back(13);  // refused: the entry date shows again
    keys.push_back(27);  // Esc then stores the entry date
    const outcome o = type(keys);
    EXPECT_EQ(o.bells, 1) << bad;
    EXPECT_EQ(o.date, ENTRY) << bad;
    EXPECT_EQ(o.screen, "01.01.80") << bad;
  }
}

TEST(EditDate, BackspaceStepsOverThePoints) {
  scripted_console con;
  init_screen();
  std::uint16_t d = ENTRY;
  con.keys(
      {'1', '5', BACKSPACE, '5', '0', '3', BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE, ENTER});
  edit_date(d, 30, 10, K_ENTER);
  std::vector<std::string> seen;
  for (const auto& s : con.snapshots()) {
    std::string t;
    // Row 10 starts at cell 800, and the character is the cell's low byte.
    for (int i = 0; i < 8; ++i) t += static_cast<char>(s.cells[10 * 80 + 30 + i] & 0xFF);
    seen.push_back(t);
  }
  // One snapshot per key read: a Backspace right after a point removes the digit before that
  // point, and a Backspace on the empty field shows the entry date again, which Enter then keeps.
  EXPECT_EQ(seen, (std::vector<std::string>{"01.01.80", "1 .  .  ", "15.  .  ", "1 .  .  ", "15.  .  ", "15.0 .  ",
                                            "15.03.  ", "15.0 .  ", "15.  .  ", "1 .  .  ", "  .  .  ", "01.01.80",
                                            "01.01.80"}));
  EXPECT_EQ(d, ENTRY);
}

TEST(EditDate, AnInvalidStoredDateCanOnlyBeLeftWithAValidOne) {
  // A stored 0 is day 0 and month 0, so each Esc is refused with the bell until a valid date is
  // typed.
  const outcome o = type({ESC, ESC, '0', '1', '0', '2', '0', '3', ESC}, 0);
  EXPECT_EQ(o.bells, 2);
  EXPECT_EQ(o.date, pack(1, 2, 3));
  EXPECT_EQ(type({UP}).date, ENTRY);
}

TEST(ValidDate, LeapYearsWithTwoDigitYears) {
  EXPECT_TRUE(valid_date(29, 2, 84));
  EXPECT_FALSE(valid_date(29, 2, 83));
  EXPECT_FALSE(valid_date(29, 2, 0));
  EXPECT_TRUE(valid_date(28, 2, 0));
  EXPECT_TRUE(valid_date(31, 12, 99));
  EXPECT_FALSE(valid_date(1, 0, 1));
  const parsed_date p = parse_date("15.  .8 ");
  EXPECT_EQ(p.day, 15);
  EXPECT_EQ(p.month, 0);
  EXPECT_EQ(p.year, 8);
}

}  // namespace
