// What real terminals send, and every way out, against the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/key_decoder.h"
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
      "\x1b[1~",   "\x1b[4~",  "\x1b[7~",  "\x1b[8~",   "\x1b[H",    "\x1b[F",     "\x1bOH",  "\x1bOF",  "\x1b[A",
      "\x1bOA",    "\x1b[D",   "\x1bOC",   "\x1b[1;5D", "\x1b[1;2C", "\x1b[2~",    "\x1b[3~", "\x1b[5~", "\x1b[6~",
      "\x1b[3;5~", "\x1b[23~", "\x1b[Z",   "\x1bOZ",    "\x1b[[Z",   "\x1b[?1;2c", "\x1b[[A", "\x1b[[E", "\x1b[11~",
      "\x1b[15~",  "\x1b[17~", "\x1b[21~", "\x1bOP",    "\x1b[1;5P", "\x1b[201~",  "\x1bx"};
  // In the main menu the same without the function keys (they pick items).
  const std::vector<std::string> in_menu(sequences.begin(), sequences.begin() + 24);
  int tried = 0;
  for (const char* term :
       {"xterm-256color", "screen-256color", "tmux-256color", "linux", "vt100", "vt220", "rxvt-unicode", "putty"}) {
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

TEST_F(E2E, AltAndRxvtModifiedKeysActAsThePlainKeyAndNeverAsEsc) {
  struct row {
    const char* what;
    std::string bytes;
    int highlighted_row;
  };
  // Each sent in the main menu, whose bar starts on Videos (row 6).
  const row cases[] = {
      {"Alt+Down (PuTTY, rxvt)", "\x1b\x1b[B", 7},
      {"Alt+Up", "\x1b\x1bOA", 6},
      {"Alt+Down, xterm's modifier", "\x1b\x1b[1;3B", 7},
      {"Alt+PgUp", "\x1b\x1b[5~", 6},
      {"Alt+Esc", "\x1b\x1b", 6},
      {"rxvt Shift+Down", "\x1b[b", 7},
      {"rxvt Shift+Up", "\x1b[a", 6},
      {"rxvt Ctrl+Down", "\x1bOb", 7},
      {"rxvt Ctrl+Up", "\x1bOa", 6},
      {"rxvt Ctrl+End", "\x1b[8^", 8},
      {"rxvt Shift+Home", "\x1b[7$", 6},
      {"rxvt Ctrl+PgDn", "\x1b[6^", 8},
      {"rxvt Shift+PgUp", "\x1b[5$", 6},
      {"rxvt Shift+End", "\x1b[8$", 8},
      {"rxvt Ctrl+Home", "\x1b[7^", 6},
  };
  pty_session s(program, dir.path(), "rxvt-unicode");
  ASSERT_TRUE(menu_up(s));
  for (const row& r : cases) {
    keys(s, {r.bytes});
    ASSERT_TRUE(s.running()) << r.what << " ended the program";
    EXPECT_TRUE(s.reverse(r.highlighted_row, 11)) << r.what;
    EXPECT_FALSE(submenu_open(s)) << r.what;
  }
  keys(s, {"\x1b\x1bOP"});  // Alt+F1: F1, the first item
  EXPECT_TRUE(shows(s, 10, 20, "Add a Video")) << "Alt+F1 acts as F1";
  keys(s, {ESC});
  to_full_name(s, "SMITH");
  // Shift+Del then a letter in one write: the '$' ends the key, and the
  // letter after it is typed.  Alt+Left and Alt+Right in the field.
  keys(s, {"\x1b[3$x", "\x1b\x1b[D", "\x1b\x1bOC", "y"});
  EXPECT_EQ(s.text(6, 30, 20), "xy" + std::string(18, ' '));
  EXPECT_EQ(s.cursor_row(), 6) << "no Alt key left the form";
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, TerminalRepliesAreDroppedWholeEvenByteByByte) {
  // A late colour reply once opened Add a Video ("1 1") and typed the rest.
  const std::vector<std::string> replies = {
      "\x1b]11;rgb:0/0/0\x07",
      "\x1b]11;rgb:0000/0000/0000\x1b\\",
      "\x1bP1$r0m\x1b\\",
      "\x1bP>|XTerm(388)\x1b\\",
      "\x1b_Gi=1;OK\x1b\\",
      "\x1b[?2004;1$y",
      "\x1b[" + std::string(40, '1') + ";1~",
  };
  // A long escape delay, so that bytes sent one at a time belong together.
  pty_session s(program, dir.path(), "xterm-256color", 25, 80, {"ESCDELAY=1000"});
  ASSERT_TRUE(menu_up(s));
  keys(s, replies);
  EXPECT_FALSE(submenu_open(s)) << "a reply picked a menu item";
  EXPECT_TRUE(s.reverse(6, 11)) << "a reply moved the bar";
  to_full_name(s, "SMITH");
  keys(s, replies);
  for (const std::string& reply : replies) {
    for (char c : reply) {
      s.send(std::string(1, c));
      usleep(2000);
    }
  }
  keys(s, {"z"});
  EXPECT_EQ(s.text(6, 30, 20), "z" + std::string(19, ' ')) << "a reply typed into the field";
  EXPECT_EQ(s.cursor_row(), 6);
  EXPECT_EQ(run_and_quit(s), 0);
}

// The paste's pause has run out: the program waits for keys again, with
// no deadline or the one before it makes its files durable.
bool paste_given_up(pty_session& s) {
  return s.wait_for(
      [&] {
        const int wait = s.input_wait_ms();
        return wait == -1 || (wait >= 0 && wait != key_decoder::PASTE_IDLE_MS);
      },
      key_decoder::PASTE_IDLE_MS + 5000);
}

TEST_F(E2E, APasteStartWithoutItsEndGivesTheKeysBack) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  // A stray start, then a key: taken as pasted (nothing in a menu), and
  // so is a key typed before the paste's pause has run out; after it keys
  // are keys again.
  keys(s, {"\x1b[200~v"});
  EXPECT_FALSE(submenu_open(s));
  keys(s, {"v"});
  EXPECT_FALSE(submenu_open(s)) << "a key inside the paste's pause acted";
  ASSERT_TRUE(paste_given_up(s));
  keys(s, {"v"});
  EXPECT_TRUE(shows(s, 10, 20, "Add a Video")) << "the keyboard was given back after the pause";
  keys(s, {ESC});
  // One that never pauses: past its bound the bytes are dropped, and
  // after a pause keys are keys again.
  keys(s, {"\x1b[200~" + std::string(key_decoder::PASTE_MAX + 100, 'x') + "t"});
  EXPECT_FALSE(submenu_open(s)) << "a paste past its bound acted as keys";
  ASSERT_TRUE(paste_given_up(s));
  keys(s, {"t"});
  EXPECT_TRUE(shows(s, 10, 20, "Enter Transactions")) << "the keyboard was given back after the pause";
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, APasteLongerThanItsBoundIsDroppedPastItAndNeverActsAsKeys) {
  // A 75,600-byte log: line breaks, tabs, menu letters and digits, an
  // escape sequence and a character code page 437 lacks on every line.
  std::string log;
  for (int n = 0; log.size() < 75600; ++n)
    log += "v" + std::to_string(n) + "\tc t 1 2\r\nERROR at 12:00 \x1b[B \xe2\x82\xac done\n";
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  to_full_name(s, "SMITH");
  const std::size_t before = s.raw.size();
  keys(s, {"\x1b[200~" + log + "\x1b[201~"});
  EXPECT_EQ(s.text(6, 30, 20), "v0c t 1 2ERROR at 12") << "the paste typed into the field it was made in";
  EXPECT_EQ(s.cursor_row(), 6) << "the paste moved to another field";
  EXPECT_TRUE(s.running());
  const auto bells = std::count(s.raw.begin() + static_cast<long>(before), s.raw.end(), '\a');
  EXPECT_LE(bells, 4000) << "one bell per refused character of the paste's first 64 KiB at most";
  // After its end marker keys are keys: Enter goes to the next field.
  keys(s, {ENTER});
  EXPECT_EQ(s.cursor_row(), 7);
  keys(s, {"x", ESC});
  EXPECT_EQ(run_and_quit(s), 0);
  const std::vector<unsigned char> data = read_file(dir.path() + "/customer.dat");
  const std::string stored(data.begin(), data.end());
  EXPECT_NE(stored.find("v0c t 1 2ERROR at 12"), std::string::npos);
  EXPECT_NE(stored.find("x" + std::string(19, ' ')), std::string::npos) << "the address typed after it";
  EXPECT_EQ(stored.find("done"), std::string::npos) << "nothing of the paste past the field";
}

TEST_F(E2E, ModifiedFunctionKeysOfVteAndRxvtActAsThePlainKey) {
  struct row {
    const char* what;
    std::string bytes;
    const char* opens;
  };
  // Sent in the main menu: F1, F2 and F3 open its items by position.
  const row cases[] = {
      {"vte Shift-F1", "\x1bO1;2P", "Add a Video"},        {"vte Ctrl-F2", "\x1bO1;5Q", "Add a Customer"},
      {"vte Alt-F3", "\x1bO1;3R", "Enter Transactions"},   {"mlterm Shift-F1", "\x1bO2P", "Add a Video"},
      {"rxvt Shift-F3", "\x1b[25~", "Enter Transactions"}, {"rxvt Ctrl-Shift-F3", "\x1b[25^", "Enter Transactions"},
  };
  for (const char* term : {"gnome-256color", "rxvt-unicode"}) {
    if (!terminal_known(term)) continue;
    temp_dir d;
    pty_session s(program, d.path(), term);
    ASSERT_TRUE(menu_up(s)) << term;
    for (const row& r : cases) {
      keys(s, {r.bytes});
      EXPECT_TRUE(shows(s, 10, 20, r.opens)) << term << ": " << r.what;
      keys(s, {ESC});
      EXPECT_FALSE(submenu_open(s)) << term << ": " << r.what;
    }
    // Shift-F4 to Shift-F10 pick no item of three, and type nothing.
    const std::vector<std::string> more = {"\x1bO1;2S", "\x1b[26~", "\x1b[28~", "\x1b[29~",
                                           "\x1b[31~",  "\x1b[32~", "\x1b[33~", "\x1b[34~"};
    keys(s, more);
    EXPECT_FALSE(submenu_open(s)) << term;
    to_full_name(s, "SMITH");
    keys(s, more);
    keys(s, {"\x1bO1;2P", "\x1b[25~"});
    EXPECT_EQ(s.text(6, 30, 20), BLANK20) << term << ": a function key typed into the field";
    EXPECT_EQ(s.cursor_row(), 6) << term;
    EXPECT_EQ(run_and_quit(s), 0) << term;
  }
}

TEST_F(E2E, TheKeypadIsNeverPutInApplicationMode) {
  // rxvt sends digits for the keypad's arrows and paging keys in that
  // mode; in the numeric one every terminal sends the cursor keys there.
  for (const char* term : {"rxvt-unicode", "xterm-256color", "screen-256color", "putty"}) {
    if (!terminal_known(term)) continue;
    temp_dir d;
    pty_session s(program, d.path(), term);
    ASSERT_TRUE(menu_up(s)) << term;
    EXPECT_EQ(s.raw.find("\x1b="), std::string::npos) << term << ": the keypad put in application mode";
    // What rxvt's keypad PgDn and Up send in the numeric mode.
    keys(s, {"\x1b[6~"});
    EXPECT_TRUE(s.reverse(8, 11)) << term << ": keypad PgDn moves the bar";
    EXPECT_FALSE(submenu_open(s)) << term;
    keys(s, {"\x1b[A"});
    EXPECT_TRUE(s.reverse(7, 11)) << term;
    EXPECT_EQ(run_and_quit(s), 0) << term;
    EXPECT_NE(s.raw.find("\x1b>"), std::string::npos) << term << ": the numeric mode left on the way out";
  }
}

TEST_F(E2E, X10MouseReportsAreTurnedOffAndDroppedWhole) {
  pty_session s(program, dir.path(), "xterm-256color", 25, 80, {"ESCDELAY=1000"});
  ASSERT_TRUE(menu_up(s));
  for (const char* mode : {"\x1b[?9l", "\x1b[?1000l", "\x1b[?1002l", "\x1b[?1003l", "\x1b[?1006l"})
    EXPECT_NE(s.raw.find(mode), std::string::npos) << "mouse mode not turned off: " << (mode + 1);
  // A click at column 67 ('c' = 32 + 1 + 66), its release, a wheel turn.
  const std::vector<std::string> reports = {"\x1b[M c!", "\x1b[M#c!", "\x1b[M`t5", "\x1b[M\xe0\xff\xff"};
  keys(s, reports);
  EXPECT_FALSE(submenu_open(s)) << "a mouse report opened a menu item";
  EXPECT_TRUE(s.reverse(6, 11)) << "a mouse report moved the bar";
  to_full_name(s, "SMITH");
  keys(s, reports);
  for (char c : std::string("\x1b[M cv")) {  // byte by byte, within the escape delay
    s.send(std::string(1, c));
    usleep(2000);
  }
  keys(s, {"z"});
  EXPECT_EQ(s.text(6, 30, 20), "z" + std::string(19, ' ')) << "a mouse report typed into the field";
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, ACombiningAccentAfterALetterIsTheComposedLetter) {
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    to_full_name(s, "CAFE");
    const std::size_t before = s.raw.size();
    // Typed decomposed, then pasted so.
    keys(s, {"Cafe\xcc\x81 ", "\x1b[200~Mu\xcc\x88ller Nin\xcc\x83o\x1b[201~"});
    EXPECT_EQ(s.text(6, 30, 20), "Café Müller Niño    ");
    EXPECT_EQ(s.raw.find('\a', before), std::string::npos) << "a composed letter was refused";
    // Code page 437 has no A with a tilde: the letter stays and the
    // accent alone is refused.
    keys(s, {ENTER, "A\xcc\x83x"});
    EXPECT_NE(s.raw.find('\a', before), std::string::npos);
    EXPECT_EQ(s.text(7, 30, 3), "Ax ");
    ASSERT_EQ(run_and_quit(s), 0);
  }
  const std::vector<unsigned char> data = read_file(dir.path() + "/customer.dat");
  EXPECT_NE(std::string(data.begin(), data.end()).find("Caf\x82 M\x81ller Ni\xa4o"), std::string::npos)
      << "kept as the code page 437 letters";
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
  temp_dir scratch;
  const std::string locales = locale_dir("en_US.ISO-8859-1", "en_US", "ISO-8859-1", scratch);
  ASSERT_FALSE(locales.empty()) << "localedef (Debian package locales) is needed";
  const std::vector<std::string> latin1 = {"LOCPATH=" + locales, "LANG=en_US.ISO-8859-1", "LC_ALL=en_US.ISO-8859-1"};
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

TEST_F(E2E, InTheCLocaleOtherLettersAreRefusedShownAsQuestionMarksAndKept) {
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    to_full_name(s, "MULLER");
    keys(s, {"J\xc3\xbcrgen", ESC});
    ASSERT_EQ(run_and_quit(s), 0);
  }
  const std::vector<std::string> c_locale = {"LANG=C", "LC_ALL=C"};
  {
    pty_session s(program, dir.path(), "xterm-256color", 25, 80, c_locale);
    ASSERT_TRUE(menu_up(s));
    EXPECT_EQ(s.text(5, 10, 1), "\xe2\x94\x8c") << "frames are drawn with the terminal's line characters";
    std::size_t from = s.raw.size();
    keys(s, {"c", "e", "muller", ENTER});
    EXPECT_NE(s.raw.find("J?rgen", from), std::string::npos) << "a letter ASCII lacks shows as ?";
    from = s.raw.size();
    keys(s, {ENTER, "\xc3\xa9", "x", ESC});  // the address: an accented letter, then x
    EXPECT_NE(s.raw.find('\a', from), std::string::npos) << "an accented letter is refused";
    ASSERT_EQ(run_and_quit(s), 0);
  }
  const std::vector<unsigned char> data = read_file(dir.path() + "/customer.dat");
  const std::string stored(data.begin(), data.end());
  EXPECT_NE(stored.find("J\x81rgen"), std::string::npos) << "the stored letter is kept through an edit";
  EXPECT_NE(stored.find("x" + std::string(19, ' ')), std::string::npos) << "the x after it was typed";
}

TEST_F(E2E, ABadByteIsSkippedAloneAndTheKeysAfterItKept) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  to_full_name(s, "SMITH");
  keys(s, {"A\xe9"
           "BCDEF"});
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
  struct row {
    const char* what;
    int key_or_signal;
    bool by_key;
    int status;
  };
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
    if (r.by_key)
      s.send(std::string(1, static_cast<char>(r.key_or_signal)));
    else
      s.signal(r.key_or_signal);
    EXPECT_EQ(s.wait_exit(), r.status) << r.what;
    EXPECT_EQ(s.modes(), s.modes_at_start) << r.what;
    EXPECT_TRUE(undone(s.raw, "\x1b[?1049h", "\x1b[?1049l")) << r.what << ": alternate screen";
    EXPECT_TRUE(undone(s.raw, "\x1b[?25l", "\x1b[?25h")) << r.what << ": hidden cursor";
    EXPECT_TRUE(undone(s.raw, "\x1b[?1h", "\x1b[?1l")) << r.what << ": keypad mode";
    EXPECT_TRUE(undone(s.raw, "\x1b[?2004h", "\x1b[?2004l")) << r.what << ": paste mode";
  }
}

TEST_F(E2E, EverySignalThatWouldEndTheProgramLeavesTheTerminalAsItWas) {
  struct row {
    const char* what;
    int sig;
    int status;
  };
  // Sent by a user or another program: every screen closes as Esc closes
  // it and what was typed is kept.  Faults and limits: restore, re-raise.
  const row cases[] = {
      {"SIGUSR1", SIGUSR1, 0},
      {"SIGUSR2", SIGUSR2, 0},
      {"SIGALRM", SIGALRM, 0},
      {"SIGVTALRM", SIGVTALRM, 0},
      {"SIGPROF", SIGPROF, 0},
      {"SIGPWR", SIGPWR, 0},
      {"SIGIO", SIGIO, 0},
      {"SIGRTMIN", SIGRTMIN, 0},
      {"SIGRTMAX", SIGRTMAX, 0},
      {"SIGTRAP", SIGTRAP, 128 + SIGTRAP},
      {"SIGSYS", SIGSYS, 128 + SIGSYS},
      {"SIGXCPU", SIGXCPU, 128 + SIGXCPU},
      {"SIGSTKFLT", SIGSTKFLT, 128 + SIGSTKFLT},
  };
  for (const row& r : cases) {
    temp_dir d;
    pty_session s(program, d.path());
    ASSERT_TRUE(menu_up(s)) << r.what;
    keys(s, {"c", "a", "SMITH", ENTER, "John"});
    s.signal(r.sig);
    EXPECT_EQ(s.wait_exit(), r.status) << r.what;
    EXPECT_EQ(s.modes(), s.modes_at_start) << r.what;
    EXPECT_TRUE(undone(s.raw, "\x1b[?1049h", "\x1b[?1049l")) << r.what << ": alternate screen";
    EXPECT_TRUE(undone(s.raw, "\x1b[?25l", "\x1b[?25h")) << r.what << ": hidden cursor";
    EXPECT_TRUE(undone(s.raw, "\x1b[?1h", "\x1b[?1l")) << r.what << ": keypad mode";
    EXPECT_TRUE(undone(s.raw, "\x1b[?2004h", "\x1b[?2004l")) << r.what << ": paste mode";
    if (r.status == 0) {
      const std::vector<unsigned char> data = read_file(d.path() + "/customer.dat");
      EXPECT_NE(std::string(data.begin(), data.end()).find("John"), std::string::npos) << r.what << ": typed, kept";
    }
  }
}

TEST_F(E2E, TheResetOnExitIsSentOnce) {
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  EXPECT_EQ(run_and_quit(s), 0);
  auto count = [&](const std::string& what) {
    int n = 0;
    for (std::size_t at = s.raw.find(what); at != std::string::npos; at = s.raw.find(what, at + 1)) ++n;
    return n;
  };
  // xterm's alternate screen also pushes and pops the window title.
  EXPECT_EQ(count("\x1b[?1049h"), 1);
  EXPECT_EQ(count("\x1b[?1049l"), 1);
  EXPECT_EQ(count("\x1b[22;0;0t"), count("\x1b[23;0;0t")) << "one title pop for each push";
  EXPECT_EQ(count("\x1b[?2004l"), 1);
}

TEST_F(E2E, ATermSignalInADateThatIsNotInTheCalendarEndsAtOnce) {
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    keys(s, {"v", "a", "Alien", ENTER, "Horror", ESC});
    ASSERT_EQ(run_and_quit(s), 0);
  }
  // A damaged file: the release date is 00.00.00.
  std::vector<unsigned char> data = read_file(dir.path() + "/video.dat");
  ASSERT_EQ(data.size(), 60u);
  data[28] = 0;
  data[29] = 0;
  write_file(dir.path() + "/video.dat", data);
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"v", "e", "Alien", ENTER, "Drama", ENTER, ENTER, ENTER, ENTER});
  ASSERT_TRUE(shows(s, 10, 30, "00.00.00"));
  ASSERT_EQ(s.cursor_row(), 10);
  const std::size_t before = s.raw.size();
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_EQ(s.raw.find('\a', before), std::string::npos) << "the way out rang the bell";
  EXPECT_TRUE(s.terminal_is_cooked());
  const std::vector<unsigned char> after = read_file(dir.path() + "/video.dat");
  const std::string stored(after.begin(), after.end());
  EXPECT_NE(stored.find("Drama"), std::string::npos) << "what was typed before is kept";
  EXPECT_EQ(after[28], 0);
  EXPECT_EQ(after[29], 0);
}

TEST_F(E2E, TheSizeComesFromTheTerminalAndTheNoticeWrapsWhole) {
  {
    // A stale size in the environment does not count.
    pty_session s(program, dir.path(), "xterm-256color", 25, 80, {"LINES=24", "COLUMNS=79"});
    ASSERT_TRUE(menu_up(s)) << "the notice was shown in a window of 80 x 25";
    EXPECT_EQ(run_and_quit(s), 0);
  }
  pty_session s(program, dir.path(), "xterm-256color", 25, 40);
  ASSERT_TRUE(shows(s, 0, 0, "videoshop needs a terminal of at least "));
  EXPECT_TRUE(shows(s, 1, 0, "80 x 24."));
  EXPECT_TRUE(shows(s, 2, 0, "Please make this window larger. "));
  EXPECT_TRUE(shows(s, 3, 0, "Ctrl-C leaves the program and keeps what"));
  EXPECT_TRUE(shows(s, 4, 0, "was typed."));
  ASSERT_TRUE(s.wait_idle());
  const std::size_t before = s.raw.size();
  keys(s, {"v"});
  EXPECT_NE(s.raw.find('\a', before), std::string::npos) << "a key typed while nothing can be seen is refused";
  s.resize(25, 80);
  ASSERT_TRUE(menu_up(s));
  EXPECT_FALSE(submenu_open(s));
  EXPECT_EQ(run_and_quit(s), 0);
}

TEST_F(E2E, EscDelayIsTakenFrom1To1000AndClampedBeyond) {
  struct row {
    const char* value;
    int wait_ms;
  };
  const row cases[] = {{"ESCDELAY=5000", 1000}, {"ESCDELAY=1000", 1000}, {"ESCDELAY=300", 300}};
  for (const row& r : cases) {
    temp_dir d;
    pty_session s(program, d.path(), "xterm-256color", 25, 80, {r.value});
    ASSERT_TRUE(menu_up(s)) << r.value;
    keys(s, {"v"});
    s.send(ESC);
    int wait = -2;
    s.wait_for([&] { return (wait = s.input_wait_ms()) >= 0; }, 5000);
    EXPECT_EQ(wait, r.wait_ms) << r.value;
    EXPECT_TRUE(s.wait_for([&] { return !submenu_open(s); }, 5000)) << r.value << ": the lone Esc is answered";
    EXPECT_EQ(run_and_quit(s), 0);
  }
  // A paste waits its own pause for its next byte, not the escape delay,
  // also with half its end marker sent.
  pty_session s(program, dir.path(), "xterm-256color", 25, 80, {"ESCDELAY=300"});
  ASSERT_TRUE(menu_up(s));
  for (const char* bytes : {"\x1b[200~", "\x1b[20"}) {
    s.send(bytes);
    int wait = -2;
    s.wait_for([&] { return (wait = s.input_wait_ms()) >= 0; }, 5000);
    EXPECT_EQ(wait, key_decoder::PASTE_IDLE_MS) << bytes;
  }
  s.send("1~");
  EXPECT_EQ(run_and_quit(s), 0);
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
