// What real terminals send, and every way out, against the real program.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/terminfo_keys.h"

namespace {

using namespace std::chrono_literals;

const std::string BLANK20(20, ' ');

// Opens Customers / Add and enters the account name: the cursor is then
// on the empty Full Name field (row 6), which ends only on Enter, Esc and
// Down.
void to_full_name(pty_session& s, const std::string& account) {
  E2E::keys(s, {"c", "a", account, ENTER});
  ASSERT_TRUE(s.wait_text(6, 10, "Full Name"));
  ASSERT_EQ(s.cursor_row(), 6);
}

bool submenu_open(pty_session& s) { return s.text(10, 20, 5) == "Add a" || s.text(10, 20, 5) == "Enter"; }

// The mode a sequence turned on was turned off again afterwards.
testing::AssertionResult undone(const std::string& raw, const std::string& on, const std::string& off) {
  const std::size_t last_on = raw.rfind(on);
  if (last_on == std::string::npos) return testing::AssertionFailure() << "never turned on: " << on.substr(1);
  if (raw.find(off, last_on) == std::string::npos) return testing::AssertionFailure() << "left on: " << on.substr(1);
  return testing::AssertionSuccess();
}

TEST_F(E2E, ForeignSequencesNeitherEndNorCloseNorTypeUnderEveryTerminalType) {
  // Home, End, F1-F10, the editing keys and unknown sequences in their
  // spellings across terminals; none of them types into a text field.
  const std::vector<std::string> sequences = {
      "\x1b[1~",  "\x1b[4~",   "\x1b[7~",  "\x1b[8~",  "\x1b[H",     "\x1b[F",   "\x1bOH",   "\x1bOF",
      "\x1b[A",   "\x1bOA",    "\x1b[D",   "\x1bOC",   "\x1b[1;5D",  "\x1b[1;2C", "\x1b[2~",  "\x1b[3~",
      "\x1b[5~",  "\x1b[6~",   "\x1b[3;5~", "\x1b[23~", "\x1b[Z",     "\x1bOZ",   "\x1b[[Z",  "\x1b[?1;2c",
      "\x1b[[A",  "\x1b[[E",   "\x1b[11~", "\x1b[15~", "\x1b[17~",   "\x1b[21~", "\x1bOP",   "\x1b[1;5P",
      "\x1b[201~", "\x1bx"};
  // In the main menu the same without the function keys (they pick items).
  const std::vector<std::string> in_menu(sequences.begin(), sequences.begin() + 24);
  int tried = 0;
  for (const char* term : {"xterm-256color", "screen-256color", "tmux-256color", "linux", "vt100", "vt220",
                           "rxvt-unicode", "putty"}) {
    if (!terminal_known(term)) continue;
    ++tried;
    temp_dir d;
    pty_session s(program, d.path(), term);
    ASSERT_TRUE(menu_up(s)) << term;
    keys(s, in_menu);
    EXPECT_TRUE(s.running()) << term << ": a sequence ended the program";
    EXPECT_FALSE(submenu_open(s)) << term;
    to_full_name(s, "SMITH");
    keys(s, sequences);
    EXPECT_EQ(s.text(6, 30, 20), BLANK20) << term << ": a sequence typed into the field";
    EXPECT_EQ(s.cursor_row(), 6) << term << ": a sequence left the field";
    // Keypad keys in application mode type what is printed on them.
    keys(s, {"\x1bOq", "\x1bOr", "\x1bOk", "\x1bOm", "\x1bOn", "\x1bOj", "\x1bOo", "\x1bOy"});
    EXPECT_EQ(s.text(6, 30, 8), "12+-.*/9") << term;
    EXPECT_EQ(s.cursor_row(), 6) << term;
    keys(s, {"\x1bOM"});  // keypad Enter: the next field
    EXPECT_EQ(s.cursor_row(), 7) << term;
    EXPECT_EQ(run_and_quit(s), 0) << term;
  }
  EXPECT_GE(tried, 7);
}

TEST_F(E2E, AccentedLettersAreStoredInCodePage437AndComeBack) {
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    to_full_name(s, "MULLER");
    const std::size_t before = s.raw.size();
    // The euro sign has no code page 437 code: refused with the bell.
    keys(s, {"J\xc3\xbcrgen", "\xe2\x82\xac", " Caf\xc3\xa9 \xc2\xa3\x35 \xc3\x9f"});
    EXPECT_NE(s.raw.find('\a', before), std::string::npos);
    EXPECT_EQ(s.text(6, 30, 16), "Jürgen Café £5 ß");
    ASSERT_EQ(run_and_quit(s), 0);
  }
  const std::vector<unsigned char> data = read_file(dir.path() + "/customer.dat");
  const std::string stored(data.begin(), data.end());
  EXPECT_NE(stored.find("J\x81rgen Caf\x82 \x9c\x35 \xe1"), std::string::npos) << "kept as code page 437 bytes";
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"c", "d", "muller", ENTER});
  EXPECT_TRUE(shows(s, 6, 30, "Jürgen Café £5 ß"));
  keys(s, {" "});
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, InALatin1LocaleLettersAreTypedAndShownAndOthersShowAsQuestionMarks) {
  // A Latin-1 locale of our own, so that the test does not depend on the
  // locales this machine has built.
  temp_dir locales;
  const std::string build = "localedef -i en_US -f ISO-8859-1 " + locales.path() + "/en_US.ISO-8859-1 2>/dev/null";
  ASSERT_EQ(std::system(build.c_str()), 0) << "localedef (Debian package locales) is needed";
  const std::vector<std::string> latin1 = {"LOCPATH=" + locales.path(), "LANG=en_US.ISO-8859-1",
                                           "LC_ALL=en_US.ISO-8859-1"};
  {
    // Greek alpha and the block are in code page 437 but not in Latin-1.
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    to_full_name(s, "GREEK");
    keys(s, {"\xce\xb1\xe2\x96\x91x"});
    ASSERT_EQ(run_and_quit(s), 0);
  }
  {
    pty_session s(program, dir.path(), "xterm-256color", 25, 80, latin1);
    ASSERT_TRUE(menu_up(s));
    EXPECT_EQ(s.text(5, 10, 1), "┌") << "frames are drawn in any locale";
    to_full_name(s, "MULLER");
    keys(s, {"J\xfcrgen Caf\xe9 \xa3\x35 \xdf", ESC});  // Latin-1 bytes
    // Shown in Latin-1; the emulator here cannot read Latin-1 back, so the
    // bytes the program wrote for the row are looked at.
    std::size_t from = s.raw.size();
    keys(s, {"d", "muller", ENTER});
    EXPECT_NE(s.raw.find("J\xfcrgen Caf\xe9 \xa3\x35 \xdf", from), std::string::npos);
    from = s.raw.size();
    keys(s, {" ", "d", "greek", ENTER});
    EXPECT_NE(s.raw.find("??x", from), std::string::npos) << "what Latin-1 lacks shows as ?";
    keys(s, {" "});
    ASSERT_EQ(run_and_quit(s), 0);
  }
  const std::vector<unsigned char> data = read_file(dir.path() + "/customer.dat");
  const std::string stored(data.begin(), data.end());
  EXPECT_NE(stored.find("J\x81rgen Caf\x82 \x9c\x35 \xe1"), std::string::npos) << "kept as code page 437 bytes";
  EXPECT_NE(stored.find("\xe0\xb0x"), std::string::npos);
}

TEST_F(E2E, ABadByteIsSkippedAloneAndTheKeysAfterItKept) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  to_full_name(s, "SMITH");
  keys(s, {"A\xe9" "BCDEF"});
  EXPECT_EQ(s.text(6, 30, 7), "ABCDEF ");
  keys(s, {ENTER});
  EXPECT_EQ(s.cursor_row(), 7) << "the Enter after it still counts";
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, CtrlSIsAnOrdinaryKeyAndTheModesComeBack) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"\x13", "v"});
  EXPECT_TRUE(s.wait_text(10, 20, "Add a Video", 2000)) << "Ctrl-S froze the output";
  EXPECT_EQ(run_and_quit(s), 0);
  EXPECT_EQ(s.modes(), s.modes_at_start) << "flow control and the other modes are as they were";
}

TEST_F(E2E, APasteIsTypedTextOnly) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"\x1b[200~vct\r\n\x1b[201~"});
  EXPECT_FALSE(submenu_open(s)) << "pasted letters do not pick menu items";
  to_full_name(s, "SMITH");
  keys(s, {"\x1b[200~Line one\r\nLine two\tX\x1b[201~"});
  EXPECT_EQ(s.text(6, 30, 20), "Line oneLine twoX   ");
  EXPECT_EQ(s.cursor_row(), 6) << "the line break in the paste did not move to the next field";
  keys(s, {"\x1b[200~", "abc", "\x1b[201~"});  // markers in writes of their own
  EXPECT_EQ(s.text(6, 30, 20), "Line oneLine twoXabc");
  EXPECT_EQ(run_and_quit(s), 0);
  EXPECT_TRUE(undone(s.raw, "\x1b[?2004h", "\x1b[?2004l"));
}

TEST_F(E2E, QuitAndCrashSignalsLeaveTheTerminalAsItWas) {
  struct row { const char* what; int key_or_signal; bool by_key; int status; };
  const row cases[] = {
      {"Ctrl-\\", '\x1c', true, 0},  // leaves like a hangup, every screen closed as Esc closes it
      {"SIGSEGV", SIGSEGV, false, 128 + SIGSEGV},
      {"SIGBUS", SIGBUS, false, 128 + SIGBUS},
      {"SIGABRT", SIGABRT, false, 128 + SIGABRT},
  };
  for (const row& r : cases) {
    temp_dir d;
    pty_session s(program, d.path());
    ASSERT_TRUE(menu_up(s)) << r.what;
    keys(s, {"v", "a"});
    if (r.by_key) s.send(std::string(1, static_cast<char>(r.key_or_signal)));
    else s.signal(r.key_or_signal);
    EXPECT_EQ(s.wait_exit(), r.status) << r.what;
    EXPECT_EQ(s.modes(), s.modes_at_start) << r.what;
    EXPECT_TRUE(undone(s.raw, "\x1b[?1049h", "\x1b[?1049l")) << r.what << ": alternate screen";
    EXPECT_TRUE(undone(s.raw, "\x1b[?25l", "\x1b[?25h")) << r.what << ": hidden cursor";
    EXPECT_TRUE(undone(s.raw, "\x1b[?1h", "\x1b[?1l")) << r.what << ": keypad mode";
    EXPECT_TRUE(undone(s.raw, "\x1b[?2004h", "\x1b[?2004l")) << r.what << ": paste mode";
  }
}

TEST_F(E2E, ATerminalThatCannotPlaceTheCursorIsRefusedBeforeAnyFile) {
  for (const char* term : {"dumb", "no-such-terminal-here"}) {
    temp_dir d;
    pty_session s(program, d.path(), term);
    EXPECT_EQ(s.wait_exit(), 1) << term;
    EXPECT_NE(s.raw.find(std::string("TERM=") + term), std::string::npos) << s.raw;
    EXPECT_TRUE(std::filesystem::is_empty(d.path())) << term << ": no file may be created";
  }
}

TEST_F(E2E, EscDelayFromTheEnvironmentSetsTheLoneEscWait) {
  pty_session s(program, dir.path(), "xterm-256color", 25, 80, {"ESCDELAY=300"});
  ASSERT_TRUE(menu_up(s));
  keys(s, {"v"});
  ASSERT_TRUE(submenu_open(s));
  const auto sent = std::chrono::steady_clock::now();
  s.send(ESC);
  ASSERT_TRUE(s.wait_for([&] { return !submenu_open(s); }, 5000)) << "the lone Esc is answered";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms) << "not before the wait of 300 ms";
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, ADateTypedWithItsPointsIsStoredAsTyped) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"v", "a", "Alien", ENTER, ENTER, ENTER, ENTER, ENTER});
  ASSERT_EQ(s.cursor_row(), 10);
  keys(s, {"2", "6", ".", "1", "1", ".", "4", "2"});
  EXPECT_EQ(s.text(10, 30, 8), "26.11.42");
  keys(s, {ENTER, "d", "Alien", ENTER});
  EXPECT_TRUE(shows(s, 10, 30, "26.11.42"));
  keys(s, {" "});
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, CtrlLRepaintsWhatAnotherProgramWroteOver) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  s.scribble("\x1b[7;13Hxxxxxx\x1b[1;1Hnoise");
  ASSERT_EQ(s.text(6, 12, 6), "xxxxxx");
  keys(s, {"\x0c"});
  EXPECT_TRUE(shows(s, 6, 12, "Videos"));
  EXPECT_EQ(s.text(0, 0, 5), "     ");
  EXPECT_TRUE(s.reverse(6, 11)) << "the highlight is drawn again too";
  EXPECT_EQ(run_and_quit(s), 0);
}

}  // namespace
