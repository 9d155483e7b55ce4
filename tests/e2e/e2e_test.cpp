// The real program in a pseudo-terminal, read through a terminal emulator.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <algorithm>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/terminfo_keys.h"

namespace {

// Checks the main menu's box corners at rows 5 and 9 and that only row 6 (Videos) starts in
// reverse video. It then checks that "c" opens a boxed submenu and that ESC comes back with row 7
// (Customers) still highlighted. Last, it checks that quitting leaves the pty cooked and the raw
// output holds the codes that leave the alternate screen and show the cursor.
TEST_F(E2E, MainMenuSubmenuAndOutWithTheTerminalRestored) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s)) << s.raw;
  EXPECT_TRUE(shows(s, 5, 10, "┌"));
  EXPECT_TRUE(shows(s, 9, 25, "┘"));
  EXPECT_TRUE(s.reverse(6, 11));
  EXPECT_FALSE(s.reverse(7, 11));
  s.send("c");
  ASSERT_TRUE(s.wait_text(10, 20, "Add a Customer"));
  EXPECT_TRUE(shows(s, 9, 18, "┌"));
  s.send(ESC);
  // Waits for the submenu's title to go rather than sleeping a fixed time, since the redraw
  // reaches the emulator whenever the program writes it.
  ASSERT_TRUE(s.wait_for([&] { return s.text(10, 20, 14) != "Add a Customer"; }));
  EXPECT_TRUE(s.reverse(7, 11)) << "the highlight stays on Customers";
  s.send(ESC);
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_TRUE(s.terminal_is_cooked());
  EXPECT_NE(s.raw.rfind("\x1b[?1049l"), std::string::npos) << "the alternate screen is left";
  EXPECT_NE(s.raw.rfind("\x1b[?25h"), std::string::npos) << "the cursor is shown again";
}

// The count is taken only once the menu sits idle, so the first drawing of the screen is not in
// it.
TEST_F(E2E, OneHighlightMoveSendsAFewDozenBytes) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  // A menu move writes no file: all the program writes goes to the terminal.
  const long long before = s.bytes_written_by_program();
  s.send(DOWN);
  ASSERT_TRUE(s.wait_idle());
  ASSERT_TRUE(s.reverse(7, 11));
  // 120 bytes leaves room to repaint two menu rows, not the whole 80 x 25 screen.
  EXPECT_LT(s.bytes_written_by_program() - before, 120) << "a highlight move must not redraw the screen";
  EXPECT_FALSE(s.reverse(6, 11));
  run_and_quit(s);
}

// Each terminal type gets a fresh directory, so a shop left by one run cannot affect the next.
TEST_F(E2E, WorksUnderOtherTerminalTypes) {
  for (const char* term : {"vt100", "screen", "linux"}) {
    temp_dir d;
    pty_session s(program, d.path(), term);
    ASSERT_TRUE(s.wait_text(6, 12, "Videos")) << term;
    EXPECT_TRUE(s.reverse(6, 12)) << term << ": the highlight shows as reverse video";
    s.send("t");
    ASSERT_TRUE(s.wait_text(10, 20, "Enter Transactions")) << term;
    s.send(ESC);
    s.wait_idle();
    s.send(ESC);
    EXPECT_EQ(s.wait_exit(), 0) << term;
  }
}

// The cases run in order on one session, so each expectation starts from where the row before left
// the highlight. From row 6, kcud1 goes to 7, kend to 8, kcuu1 back to 7, khome to 6, knp to 8 and
// kpp to 6. The two function keys each open a submenu that ESC closes again.
TEST_F(E2E, FunctionAndCursorKeysOfEachTerminalType) {
  struct row {
    const char* cap;
    int highlighted_row;
    const char* opens;
  };
  // Each key pressed in the main menu: where the highlight goes, or what opens.
  const row cases[] = {
      {"kcud1", 7, nullptr}, {"kend", 8, nullptr}, {"kcuu1", 7, nullptr},         {"khome", 6, nullptr},
      {"knp", 8, nullptr},   {"kpp", 6, nullptr},  {"kf2", -1, "Add a Customer"}, {"kf3", -1, "Enter Transactions"}};
  for (const char* term : {"xterm-256color", "screen", "linux", "vt100"}) {
    temp_dir d;
    pty_session s(program, d.path(), term);
    ASSERT_TRUE(s.wait_text(6, 12, "Videos")) << term;
    s.wait_idle();
    for (const row& r : cases) {
      // The key's bytes come from that terminal's own description, so a program that decoded only
      // xterm's sequences would fail here.
      const std::string seq = key_sequence(term, r.cap);
      if (seq.empty()) continue;  // this terminal has no such key
      s.send(seq);
      if (r.opens != nullptr) {
        EXPECT_TRUE(s.wait_text(10, 20, r.opens, 2000)) << term << " " << r.cap;
        s.send(ESC);
        s.wait_idle();
        continue;
      }
      // A wait of up to 2000 ms per key allows for slower terminal types under load.
      EXPECT_TRUE(s.wait_for([&] { return s.reverse(r.highlighted_row, 11); }, 2000)) << term << " " << r.cap;
      s.wait_idle();
    }
    s.send(ESC);
    EXPECT_EQ(s.wait_exit(), 0) << term;
  }
}

// Traced: "ABX" then DEL gives "AB", "C" gives "ABC", BS gives "AB" and "D" gives "ABD".
// Displaying "ABD" with a blank after it proves that both 0x7f and 0x08 remove exactly one
// character.
TEST_F(E2E, BackspaceWorksAsEitherCode) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"c", "a", "ABX", "\x7f", "C", "\x08", "D", ENTER, ESC, "d", ENTER});
  EXPECT_TRUE(shows(s, 5, 30, "ABD "));
  keys(s, {" ", ESC});
  EXPECT_EQ(run_and_quit(s), 0);
}

// A hangup in a submenu must end the program with status 0, as leaving by the menus would.
TEST_F(E2E, HangupInASubmenuEndsTheProgramCleanly) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  s.send("v");
  ASSERT_TRUE(s.wait_text(10, 20, "Add a Video"));
  s.signal(SIGHUP);
  EXPECT_EQ(s.wait_exit(), 0);
}

// Each signal arrives while the cursor is in the Account Name field of an unfinished form, and it
// must still give status 0 and a cooked terminal.
TEST_F(E2E, InterruptAndTerminateLeaveAsEscDoes) {
  for (int sig : {SIGINT, SIGTERM}) {
    temp_dir d;
    pty_session s(program, d.path());
    ASSERT_TRUE(s.wait_text(6, 12, "Videos"));
    s.send("ca");
    ASSERT_TRUE(s.wait_text(5, 10, "Account Name"));
    s.signal(sig);
    EXPECT_EQ(s.wait_exit(), 0) << sig;
    EXPECT_TRUE(s.terminal_is_cooked());
  }
}

// A record file cut short underneath the running program (by something
// that ignores its lock) while the program reads it through its mapping:
// "Read Error" and the terminal restored, not a SIGBUS with the terminal
// left raw.
TEST_F(E2E, ARecordFileCutShortWhileReadIsAReadErrorWithTheTerminalRestored) {
  {
    // The first session stores Alien and ends, so the second reads a record that is already on
    // disk.
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    keys(s, {"v", "a", "Alien", ENTER, ESC, ESC, ESC});
    ASSERT_EQ(s.wait_exit(), 0);
  }
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"v", "d", "Alien", ENTER});
  ASSERT_TRUE(shows(s, 5, 30, "Alien"));
  keys(s, {" "});
  // The file is cut to zero bytes while the second session still runs, so its next display reads
  // past the end of the mapped file.
  ASSERT_EQ(truncate((dir.path() + "/video.dat").c_str(), 0), 0);
  keys(s, {"d", "Alien", ENTER});
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_NE(s.raw.find("Read Error"), std::string::npos) << s.raw;
  EXPECT_TRUE(s.terminal_is_cooked());
}

// The first session stays up the whole time, so the refusal comes from the shop being in use; the
// first must then still quit cleanly.
TEST_F(E2E, ASecondCopyInTheSameDirectoryIsRefused) {
  pty_session first(program, dir.path());
  ASSERT_TRUE(menu_up(first));
  pty_session second(program, dir.path());
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.raw.find("already running"), std::string::npos) << second.raw;
  EXPECT_EQ(run_and_quit(first), 0);
}

TEST_F(E2E, TheShopOpensInTheDirectoryNamedAndCreatesItWhenMissing) {
  const std::string shop = dir.path() + "/shop";
  {
    // "shop" is relative to the working directory dir, and the directory does not exist before
    // this run.
    pty_session s(program, dir.path(), "xterm-256color", 25, 80, {}, {"shop"});
    ASSERT_TRUE(menu_up(s));
    keys(s, {"v", "a", "Alien", ENTER, ESC});
    ASSERT_EQ(run_and_quit(s), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat(shop.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(stat((shop + "/video.dat").c_str(), &st), 0);
  // 60 bytes is exactly one video record, so the title went into the named shop.
  EXPECT_EQ(st.st_size, 60) << "the video is stored in the shop named";
  EXPECT_NE(stat((dir.path() + "/video.dat").c_str(), &st), 0) << "nothing beside the user's own files";
  // Named again, from elsewhere, by its full path: the same shop.
  pty_session s(program, "/", "xterm-256color", 25, 80, {}, {shop});
  ASSERT_TRUE(menu_up(s));
  keys(s, {"v", "d", "alien", ENTER});
  EXPECT_TRUE(shows(s, 5, 30, "Alien"));
  keys(s, {" "});
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, AShopDirectoryThatCannotBeMadeOrUsedIsRefused) {
  write_file(dir.path() + "/plain-file", {'x'});
  // One path has a parent that does not exist, and the other names a plain file rather than a
  // directory; the program must make no directory for either.
  const std::vector<std::string> bad = {"missing-parent/shop", "plain-file"};
  for (const std::string& d : bad) {
    pty_session s(program, dir.path(), "xterm-256color", 25, 80, {}, {d});
    EXPECT_EQ(s.wait_exit(), 1) << d;
    EXPECT_NE(s.raw.find("videoshop: cannot "), std::string::npos) << s.raw;
    EXPECT_NE(s.raw.find("shop directory " + d + ": "), std::string::npos) << s.raw;
    EXPECT_TRUE(s.terminal_is_cooked());
  }
  struct stat st {};
  EXPECT_NE(stat((dir.path() + "/missing-parent").c_str(), &st), 0) << "no parent is made";
}

TEST_F(E2E, AStartupFailureIsPrintedOnThePlainTerminal) {
  // A directory named misc.dat blocks creating that file, so start-up fails before the screens are
  // drawn.
  ASSERT_EQ(mkdir((dir.path() + "/misc.dat").c_str(), 0755), 0);
  pty_session s(program, dir.path());
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_TRUE(shows(s, 0, 0, "Can't create file misc.dat"));
}

TEST_F(E2E, AFatalErrorIsReadableAfterTheTerminalIsRestored) {
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    keys(s, {"v", "a", "Alien", ENTER, ESC, ESC, ESC});
    ASSERT_EQ(s.wait_exit(), 0);
  }
  // Damage the index: a node count of 1000.
  std::vector<unsigned char> idx = read_file(dir.path() + "/video.idx");
  ASSERT_EQ(idx.size(), 512u);
  // Read little-endian, 0xE8 + 0x03 * 256 = 232 + 768 = 1000.
  idx[510] = 0xE8;
  idx[511] = 0x03;
  write_file(dir.path() + "/video.idx", idx);
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"v", "d", "Alien", ENTER});
  EXPECT_EQ(s.wait_exit(), 1);
  EXPECT_TRUE(s.terminal_is_cooked());
  bool shown = false;
  // Scans every one of the 25 rows, since the message's row depends on what the restored screen
  // held before.
  for (int r = 0; r < 25 && !shown; ++r) shown = s.text(r, 0, 20) == "Assertion failure: '";
  EXPECT_TRUE(shown) << "the message must be on the restored screen";
}

TEST_F(E2E, ATooSmallTerminalAsksForMoreAndCarriesOn) {
  // With 23 rows, one short of the 24 needed, the program shows a notice in place of the menu.
  pty_session s(program, dir.path(), "xterm-256color", 23, 80);
  ASSERT_TRUE(s.wait_for([&] { return s.raw.find("at least 80 x 24") != std::string::npos; }));
  EXPECT_TRUE(shows(s, 2, 0, "Ctrl-C leaves the program and keeps what was typed.")) << "the notice says how to leave";
  s.send("v");  // not acted on while nothing can be seen
  ASSERT_TRUE(s.wait_idle());
  s.resize(25, 80);
  ASSERT_TRUE(menu_up(s));
  // After the resize, the 'v' typed during the notice must not have opened the video submenu.
  EXPECT_NE(s.text(10, 20, 11), "Add a Video");
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, CustomersAndVideosSurviveARestart) {
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    keys(s, {"c", "a", "SMITH", ENTER, "John Smith", ESC, ESC});
    keys(s, {"v", "a", "Casablanca", ENTER, "Drama", ENTER, "3", ENTER, "2", ESC, ESC});
    ASSERT_EQ(run_and_quit(s), 0);
  }
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  // The search keys differ in case from what was typed ("smith", "CASABLANCA"), yet each must find
  // its record.
  keys(s, {"c", "d", "smith", ENTER});
  EXPECT_TRUE(shows(s, 5, 30, "SMITH"));
  EXPECT_TRUE(shows(s, 6, 30, "John Smith"));
  keys(s, {" ", ESC, "v", "d", "CASABLANCA", ENTER});
  EXPECT_TRUE(shows(s, 5, 30, "Casablanca"));
  EXPECT_TRUE(shows(s, 6, 30, "Drama"));
  EXPECT_TRUE(shows(s, 7, 30, " 3"));
  EXPECT_TRUE(shows(s, 8, 30, " 2"));
  // Remove the video; the display prompt then refuses its title.
  keys(s, {" ", "r", "casablanca", ENTER, "y", "d"});
  // Only a bell written after this point counts, so an earlier bell cannot satisfy the check.
  const std::size_t before = s.raw.size();
  keys(s, {"Casablanca", ENTER});
  EXPECT_TRUE(s.wait_for([&] { return s.raw.find('\a', before) != std::string::npos; }))
      << "the bell answers a title that is gone";
  keys(s, {ESC});
  EXPECT_EQ(run_and_quit(s), 0);
}

// While the program runs, the six files show each change as soon as the
// screen says it was made: a reader of the files alone (another program,
// a script, a copy of the directory) needs no journal to see it.  Killed
// then, a copy of the directory starts with everything.
TEST_F(E2E, TheFilesShowEachChangeWhileTheProgramRunsAndACopyKeepsIt) {
  // Searches the raw bytes of the file, with no journal read, as an outside reader would.
  const auto holds = [&](const char* name, const std::string& text) {
    const std::vector<unsigned char> bytes = read_file(dir.path() + "/" + name);
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
  };
  temp_dir copy;
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    // A new shop's control file is 44 bytes, all 0xFF, before any change.
    EXPECT_EQ(read_file(dir.path() + "/misc.dat"), std::vector<unsigned char>(44, 0xFF)) << "a new shop's control file";
    keys(s, {"c", "a", "SMITH", ENTER, "John Smith", ESC, ESC});
    EXPECT_TRUE(holds("customer.dat", "John Smith"));
    EXPECT_TRUE(holds("customer.idx", "SMITH"));
    keys(s, {"v", "a", "Casablanca", ENTER, "Drama", ENTER, "3", ENTER, "2", ESC, ESC});
    EXPECT_TRUE(holds("video.dat", "Casablanca"));
    EXPECT_TRUE(holds("video.idx", "Casablanca"));
    // Killing the program gives it no chance to flush or close its files, so the copy sees only
    // what each change had already written.
    s.signal(SIGKILL);
    s.wait_exit();
    // The files are copied by reading and rewriting them, so the copy holds new files, the journal
    // among them.
    for (const char* name :
         {"transaction.dat", "customer.dat", "customer.idx", "video.dat", "video.idx", "misc.dat", "videoshop.journal"})
      write_file(copy.path() + "/" + name, read_file(dir.path() + "/" + name));
  }
  pty_session s(program, copy.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"c", "d", "smith", ENTER});
  EXPECT_TRUE(shows(s, 6, 30, "John Smith"));
  keys(s, {" ", ESC, "v", "d", "CASABLANCA", ENTER});
  EXPECT_TRUE(shows(s, 5, 30, "Casablanca"));
  keys(s, {" ", ESC});
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, HangupWhileEnteringTransactionsKeepsTheChain) {
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    keys(s, {"c", "a", "SMITH", ENTER, ESC, ESC});
    keys(s, {"t", "e", "smith", ENTER});
    keys(s, {"Alien", ENTER, ENTER, "L", ENTER, "Brazil", ENTER, ENTER, "R", ENTER, "Cobra", ENTER});
    ASSERT_TRUE(shows(s, 15, 0, "Cobra"));
    s.send("0");
    // The date field now holds one digit, so the hangup comes in the middle of an unfinished
    // field.
    ASSERT_TRUE(shows(s, 15, 30, "0 .  .  "));
    s.signal(SIGHUP);  // in the middle of the third row's date
    ASSERT_EQ(s.wait_exit(), 0);
  }
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"t", "d", "smith", ENTER});
  // The redisplayed chain must hold the three titles in order at rows 13 to 15, with row 16 blank,
  // so no fourth transaction was made.
  EXPECT_TRUE(shows(s, 13, 0, "Alien"));
  EXPECT_TRUE(shows(s, 13, 50, "L"));
  EXPECT_TRUE(shows(s, 14, 0, "Brazil"));
  EXPECT_TRUE(shows(s, 15, 0, "Cobra"));
  EXPECT_TRUE(shows(s, 16, 0, std::string(20, ' ')));
  EXPECT_EQ(run_and_quit(s), 0);
}

}  // namespace
