// The terminal the program meets: its size, its locale and job control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "storage/disk/bytes.h"
#include "storage/disk/layout.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

bool submenu_open_at(pty_session& s, int row) { return s.text(row, 20, 5) == "Add a" || s.text(row, 20, 5) == "Enter"; }

// A terminal one row short shows the screen without its top row: every
// screen row r is on the terminal's row r - 1.
TEST_F(E2E, ATerminalOf24RowsShowsEveryScreenOneRowUp) {
  pty_session s(program, dir.path(), "xterm-256color", 24, 80);
  ASSERT_TRUE(s.wait_text(5, 12, "Videos") && s.wait_idle()) << "the main menu, one row up";
  EXPECT_EQ(s.text(4, 10, 1), "┌");
  EXPECT_TRUE(s.reverse(5, 11));
  keys(s, {"v", "a", "Alien", ENTER});
  EXPECT_TRUE(shows(s, 4, 10, "Title"));
  EXPECT_TRUE(shows(s, 9, 10, "Release Date"));
  EXPECT_EQ(s.cursor_row(), 5) << "the cursor in Category, one row up";
  EXPECT_EQ(s.cursor_col(), 30);
  keys(s, {ESC, ESC, "c", "a", "SMITH", ENTER, "John", ESC, ESC});
  // Display Transactions of a customer without any: the notice on the
  // screen's row 23.
  keys(s, {"t", "d", "smith", ENTER});
  EXPECT_TRUE(shows(s, 22, 30, "No records to display"));
  keys(s, {" "});
  // A list of 13 transactions: its twelfth row is the screen's last one.
  keys(s, {"e", "smith", ENTER});
  EXPECT_TRUE(shows(s, 10, 0, "Film Title"));
  for (int i = 1; i <= 13; ++i) {
    keys(s, {"Film " + std::to_string(i), ENTER, "141226", ENTER, "L", ENTER});
  }
  EXPECT_EQ(s.cursor_row(), 23) << "the cursor on the list's last row, the terminal's last";
  EXPECT_TRUE(shows(s, 22, 0, "Film 13"));
  EXPECT_TRUE(shows(s, 22, 30, "14.12.26"));
  keys(s, {"Film 14"});
  EXPECT_TRUE(shows(s, 23, 0, "Film 14"));
  keys(s, {ESC, "d", "smith", ENTER});
  EXPECT_TRUE(shows(s, 12, 0, "Film 1 "));
  EXPECT_TRUE(shows(s, 23, 0, "Film 12"));
  keys(s, {ESC});
  // Grown to 25 rows, the screen moves down to its own rows; shrunk
  // again, up.
  s.resize(25, 80);
  EXPECT_TRUE(s.wait_for([&] { return s.text(6, 12, 6) == "Videos" && submenu_open_at(s, 10); }))
      << "the main and Transactions menus in their own rows";
  s.resize(24, 80);
  EXPECT_TRUE(s.wait_for([&] { return s.text(5, 12, 6) == "Videos" && submenu_open_at(s, 9); }))
      << "the main and Transactions menus one row up";
  // 23 rows are too few.
  s.resize(23, 80);
  EXPECT_TRUE(s.wait_for([&] { return s.text(0, 0, 47) == "videoshop needs a terminal of at least 80 x 24."; }));
  s.resize(24, 80);
  ASSERT_TRUE(shows(s, 5, 12, "Videos"));
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, ATerminalWithoutASizeTakesLinesAndColumns) {
  struct row {
    const char* lines;
    int menu_row;
  };
  // LINES=24: the screen one row up; LINES=25: in its own place.
  for (const row& r : {row{"LINES=24", 5}, row{"LINES=25", 6}}) {
    temp_dir d;
    pty_session s(program, d.path(), "xterm-256color", 0, 0, {r.lines, "COLUMNS=80"});
    EXPECT_TRUE(s.wait_text(r.menu_row, 12, "Videos") && s.wait_idle()) << r.lines;
    EXPECT_EQ(run_and_quit(s), 0) << r.lines;
  }
  // Without them, the size terminfo gives: vt100's 24 x 80.
  pty_session s(program, dir.path(), "vt100", 0, 0, {"LINES=", "COLUMNS="});
  EXPECT_TRUE(s.wait_text(5, 12, "Videos") && s.wait_idle());
  EXPECT_EQ(run_and_quit(s), 0);
}

// A German locale: a comma for the decimal point in its number format.
// The shop's amounts are typed and shown with a point all the same.
TEST_F(E2E, InACommaLocaleAmountsAreTypedAndShownWithAPointAndStoredExactly) {
  temp_dir scratch;
  const std::string locales = locale_dir("de_DE.UTF-8", "de_DE", "UTF-8", scratch);
  if (locales.empty()) GTEST_SKIP() << "localedef could not make de_DE.UTF-8 (Debian package locales)";
  const std::vector<std::string> german = {"LOCPATH=" + locales, "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"};
  {
    pty_session s(program, dir.path(), "xterm-256color", 25, 80, german);
    ASSERT_TRUE(menu_up(s));
    keys(s, {"v", "a", "M\xc3\xbcnchen", ENTER, "Drama", ENTER, "3", ENTER, "2", ENTER, "3", ".", "7", "5"});
    EXPECT_TRUE(shows(s, 9, 30, " 3.75"));
    keys(s, {ENTER});
    EXPECT_TRUE(shows(s, 9, 30, " 3.75")) << "shown with a point once stored";
    keys(s, {ESC, "d", "m\xc3\xbcnchen", ENTER});
    EXPECT_TRUE(shows(s, 5, 30, "München")) << "the character set still comes from the locale";
    EXPECT_TRUE(shows(s, 9, 30, " 3.75"));
    keys(s, {" ", "e", "m\xc3\xbcnchen", ENTER, ENTER, ENTER, ENTER, "2", ".", "5", ESC});
    keys(s, {"d", "m\xc3\xbcnchen", ENTER});
    EXPECT_TRUE(shows(s, 9, 30, " 2.50"));
    keys(s, {" "});
    ASSERT_EQ(run_and_quit(s), 0);
  }
  const std::vector<unsigned char> data = read_file(dir.path() + "/video.dat");
  ASSERT_GE(data.size(), static_cast<std::size_t>(VIDEO_LEN));
  EXPECT_EQ(get_f64(data.data() + V_RENTAL_CHARGE), 2.5) << "stored exactly, pence and all";
}

// Ctrl-Z under a shell with job control: while the program is stopped
// the terminal is as the shell left it (no paste mode, keypad mode or
// alternate screen), and fg brings it all back.
TEST_F(E2E, CtrlZTurnsOffEverythingTheProgramTurnedOnUntilFg) {
  // dash: a shell with job control whose prompt leaves the terminal's
  // modes alone.
  const std::string shell = access("/bin/dash", X_OK) == 0 ? "/bin/dash" : "/bin/sh";
  pty_session s(shell, dir.path(), "xterm-256color", 25, 80, {"PS1=$ ", "ENV="}, {"-i"});
  s.send("'" + program + "'\r");
  ASSERT_TRUE(s.wait_text(6, 12, "Videos"));
  s.settle();
  s.send("c");
  ASSERT_TRUE(s.wait_text(10, 20, "Add a Customer"));
  s.settle();
  const std::size_t before_stop = s.raw.size();
  s.send("\x1a");
  ASSERT_TRUE(s.wait_for([&] { return s.raw.find("Stopped", before_stop) != std::string::npos; }))
      << "the shell did not see the program stop: " << s.raw.substr(before_stop);
  s.settle();
  // What the program wrote between the key and the shell's report of the
  // stop: each mode it turned on is turned off, and not on again.
  const std::string stopping = s.raw.substr(before_stop, s.raw.find("Stopped", before_stop) - before_stop);
  auto turned_off = [&](const std::string& on, const std::string& off) {
    const std::size_t last_off = stopping.rfind(off);
    return last_off != std::string::npos && stopping.find(on, last_off) == std::string::npos;
  };
  EXPECT_TRUE(turned_off("\x1b[?2004h", "\x1b[?2004l")) << "bracketed paste left on while stopped";
  EXPECT_TRUE(turned_off("\x1b[?1h", "\x1b[?1l")) << "keypad mode left on while stopped";
  EXPECT_TRUE(turned_off("\x1b[?1049h", "\x1b[?1049l")) << "the alternate screen kept while stopped";
  EXPECT_TRUE(s.terminal_is_cooked()) << "the shell's modes while stopped";
  const std::size_t before_fg = s.raw.size();
  s.send("fg\r");
  ASSERT_TRUE(s.wait_text(10, 20, "Add a Customer")) << "the screen comes back as it was";
  EXPECT_TRUE(s.wait_text(6, 12, "Videos"));
  s.settle();
  const std::string back = s.raw.substr(before_fg);
  EXPECT_NE(back.find("\x1b[?2004h"), std::string::npos) << "bracketed paste on again";
  EXPECT_NE(back.find("\x1b[?1h"), std::string::npos) << "keypad mode on again";
  EXPECT_FALSE(s.terminal_is_cooked());
  // The keys work as before: Add a Customer, then out.
  s.send("a");
  EXPECT_TRUE(s.wait_text(5, 10, "Account Name"));
  s.send("SMITH\r");
  s.settle();
  // Esc saves the form, closes the Customers menu and ends the program.
  for (int i = 0; i < 3; ++i) {
    s.send("\x1b");
    s.settle(200);
  }
  ASSERT_TRUE(s.wait_for([&] {
    const std::size_t left = s.raw.rfind("\x1b[?1049l");
    return left != std::string::npos && s.raw.find("$ ", left) != std::string::npos;
  })) << "the shell's prompt after the program ended";
  s.send("exit\r");
  EXPECT_EQ(s.wait_exit(), 0);
  const std::vector<unsigned char> data = read_file(dir.path() + "/customer.dat");
  EXPECT_NE(std::string(data.begin(), data.end()).find("SMITH"), std::string::npos) << "stored after fg";
}

}  // namespace
