// Pastes that arrive in pieces, as a terminal feeding a large selection or
// a slow link sends them: text up to their end marker, never keys.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/key_decoder.h"
#include "storage/disk/layout.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;

// Asleep in the middle of a paste with every byte sent read: waiting for
// the paste's next byte.
bool waits_inside_paste(pty_session& s) {
  return s.wait_for([&] { return s.input_wait_ms() == key_decoder::PASTE_IDLE_MS; });
}

// Lines of the kind a log or a spreadsheet gives: menu letters, digits,
// amounts, dates, tabs and line breaks, each of which would act as a key.
std::string lines_of(std::size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) text += "Line " + std::to_string(n) + ": v e\t4 7 2.50 07.03.88 y\r\n";
  text.resize(size);
  return text;
}

// A video with every field set, open in Edit a Video with the cursor in
// its Category field (row 6).
void to_category_of_a_full_video(pty_session& s) {
  E2E::keys(s, {"v", "a", "Alien", ENTER, "Horror", ENTER, "4", ENTER, "7", ENTER, "2.50", ENTER, "070388", ENTER});
  E2E::keys(s, {"e", "Alien", ENTER});
  ASSERT_TRUE(s.wait_text(6, 30, "Horror"));
  ASSERT_EQ(s.cursor_row(), 6);
}

// A 100 KB paste in mlterm once stalled for 0.7 s half-way; the rest was
// read as keys, moved through the form, saved it and filled the number
// and date fields.  Here the sender stalls at chosen places.
TEST_F(E2E, APasteThatStallsStaysTextUpToItsEndMarker) {
  const std::string text = lines_of(20000);
  const std::string paste = "\x1b[200~" + text + "\x1b[201~";
  std::string typed;  // what the field takes: the printable characters
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20) typed += c;
  typed.resize(20);
  struct row {
    const char* what;
    std::size_t stall_at;  // bytes of the paste sent before the stall
    std::chrono::milliseconds stall;
  };
  const row cases[] = {
      {"0.7 s half-way", 6 + 10000, 700ms},
      {"3 s half-way", 6 + 10000, 3000ms},
      {"0.7 s after its start marker", 6, 700ms},
      {"0.7 s inside its end marker", paste.size() - 3, 700ms},
  };
  for (const row& r : cases) {
    temp_dir d;
    pty_session s(program, d.path());
    ASSERT_TRUE(menu_up(s)) << r.what;
    to_category_of_a_full_video(s);
    const std::vector<unsigned char> stored_before = read_file(d.path() + "/video.dat");
    ASSERT_EQ(stored_before.size(), static_cast<std::size_t>(VIDEO_LEN)) << r.what;
    std::vector<std::string> form_before;
    for (int row = 7; row <= 10; ++row) form_before.push_back(s.text(row, 10, 40));

    s.send(paste.substr(0, r.stall_at));
    ASSERT_TRUE(waits_inside_paste(s)) << r.what;
    std::this_thread::sleep_for(r.stall);
    s.send(paste.substr(r.stall_at));
    ASSERT_TRUE(s.wait_idle(10000)) << r.what;

    EXPECT_EQ(s.text(6, 30, 20), typed) << r.what << ": the paste typed into Category";
    EXPECT_EQ(s.cursor_row(), 6) << r.what << ": the paste left the field";
    for (int row = 7; row <= 10; ++row)
      EXPECT_EQ(s.text(row, 10, 40), form_before[row - 7]) << r.what << ": the paste changed row " << row;
    // Right after its end marker keys are keys: Enter is the next field.
    keys(s, {ENTER});
    EXPECT_EQ(s.cursor_row(), 7) << r.what << ": the paste had not ended";
    keys(s, {ESC});
    EXPECT_TRUE(shows(s, 10, 20, "Add a Video")) << r.what;
    EXPECT_EQ(run_and_quit(s), 0) << r.what;

    std::vector<unsigned char> expected = stored_before;
    std::copy(typed.begin(), typed.end(), expected.begin() + V_CATEGORY);
    EXPECT_EQ(read_file(d.path() + "/video.dat"), expected)
        << r.what << ": all but the category stored as before (copies, stock, charge, date)";
  }
}

}  // namespace

// The terminal's signal characters reach the program as bytes: inside a
// paste they are text, dropped as other control characters are; typed,
// Ctrl-C and Ctrl-\ end the program as Esc would, keeping what was typed.
TEST_F(E2E, CtrlCCtrlBackslashAndCtrlZInsideAPasteAreText) {
  struct row {
    const char* what;
    char byte;
    bool ends_when_typed;
  };
  const row cases[] = {
      {"Ctrl-C", '\x03', true},
      {"Ctrl-\\", '\x1c', true},
      {"Ctrl-Z", '\x1a', false},
  };
  for (const row& r : cases) {
    temp_dir d;
    pty_session s(program, d.path());
    ASSERT_TRUE(menu_up(s)) << r.what;
    keys(s, {"c", "a", "SMITH", ENTER});
    ASSERT_TRUE(shows(s, 6, 10, "Full Name")) << r.what;
    keys(s, {std::string("\x1b[200~ab") + r.byte + "cd\x1b[201~"});
    EXPECT_TRUE(s.running()) << r.what << " in a paste ended the program";
    EXPECT_EQ(s.text(6, 30, 20), "abcd" + std::string(16, ' ')) << r.what;
    EXPECT_EQ(s.cursor_row(), 6) << r.what;
    if (!r.ends_when_typed) {
      EXPECT_EQ(run_and_quit(s), 0) << r.what;
      continue;
    }
    s.send(std::string(1, r.byte));
    EXPECT_EQ(s.wait_exit(), 0) << r.what << " typed";
    EXPECT_EQ(s.modes(), s.modes_at_start) << r.what << ": the terminal's modes, its signals on, as they were";
    const std::vector<unsigned char> data = read_file(d.path() + "/customer.dat");
    EXPECT_NE(std::string(data.begin(), data.end()).find("abcd"), std::string::npos) << r.what << ": typed, kept";
  }
}

// Ctrl-C leaves while the window is too small to show the screen, as the
// notice says, although every other key is refused there.
TEST_F(E2E, CtrlCLeavesWhileTheWindowIsTooSmall) {
  pty_session s(program, dir.path(), "xterm-256color", 25, 40);
  ASSERT_TRUE(shows(s, 3, 0, "Ctrl-C leaves the program"));
  ASSERT_TRUE(s.wait_idle());
  s.send("\x03");
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_EQ(s.modes(), s.modes_at_start);
}
