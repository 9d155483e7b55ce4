#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "console/keyboard.h"

namespace {

constexpr int REFUSED = key_decoder::REFUSED;
constexpr int P = keys::PASTED;
constexpr int F(int n) { return keys::F1 + (n - 1) * 0x100; }

// Everything the decoder gives for the bytes, in order; what is still
// pending at the end is then taken as the wait for more had run out.
std::vector<int> decode(const std::string& bytes, bool utf8 = true) {
  key_decoder d(utf8);
  d.feed(bytes);
  std::vector<int> out;
  while (auto k = d.next()) out.push_back(*k);
  d.expire();
  while (auto k = d.next()) out.push_back(*k);
  EXPECT_FALSE(d.waiting()) << "nothing may stay pending after the wait ran out";
  return out;
}

std::string show(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c == 0x1b)
      s += "ESC ";
    else if (c < 0x20 || c >= 0x7f)
      s += "\\x" + std::to_string(c) + " ";
    else
      s += static_cast<char>(c);
  }
  return s;
}

TEST(KeyDecoder, EveryEscapeSequenceIsConsumedWhole) {
  struct row {
    std::string bytes;
    int key;
  };  // key 0: the sequence is dropped
  const row cases[] = {
      // Cursor keys in normal and application mode, and with modifiers.
      {"\x1b[A", keys::UP},
      {"\x1b[B", keys::DOWN},
      {"\x1b[C", keys::RIGHT},
      {"\x1b[D", keys::LEFT},
      {"\x1bOA", keys::UP},
      {"\x1bOB", keys::DOWN},
      {"\x1bOC", keys::RIGHT},
      {"\x1bOD", keys::LEFT},
      {"\x1b[1;5D", keys::LEFT},
      {"\x1b[1;2A", keys::UP},
      {"\x1b[1;3B", keys::DOWN},
      {"\x1bO5C", keys::RIGHT},
      // Home and End in every spelling.
      {"\x1b[1~", keys::HOME},
      {"\x1b[7~", keys::HOME},
      {"\x1b[H", keys::HOME},
      {"\x1bOH", keys::HOME},
      {"\x1b[4~", keys::END},
      {"\x1b[8~", keys::END},
      {"\x1b[F", keys::END},
      {"\x1bOF", keys::END},
      {"\x1b[1;5H", keys::HOME},
      // Editing keys, with and without a modifier.
      {"\x1b[2~", keys::INS},
      {"\x1b[3~", keys::DEL},
      {"\x1b[5~", keys::PGUP},
      {"\x1b[6~", keys::PGDN},
      {"\x1b[3;5~", keys::DEL},
      {"\x1b[5;2~", keys::PGUP},
      // F1-F10: xterm, VT220 / rxvt / PuTTY, Linux console.
      {"\x1bOP", F(1)},
      {"\x1bOQ", F(2)},
      {"\x1bOR", F(3)},
      {"\x1bOS", F(4)},
      {"\x1b[1;2P", F(1)},
      {"\x1b[11~", F(1)},
      {"\x1b[12~", F(2)},
      {"\x1b[13~", F(3)},
      {"\x1b[14~", F(4)},
      {"\x1b[15~", F(5)},
      {"\x1b[17~", F(6)},
      {"\x1b[18~", F(7)},
      {"\x1b[19~", F(8)},
      {"\x1b[20~", F(9)},
      {"\x1b[21~", F(10)},
      {"\x1b[[A", F(1)},
      {"\x1b[[B", F(2)},
      {"\x1b[[C", F(3)},
      {"\x1b[[D", F(4)},
      {"\x1b[[E", F(5)},
      // vte's (gnome, xfce) and mlterm's Shift, Ctrl and Alt with F1-F4.
      {"\x1bO1;2P", F(1)},
      {"\x1bO1;5Q", F(2)},
      {"\x1bO1;3R", F(3)},
      {"\x1bO1;6S", F(4)},
      // rxvt's and the Linux console's Shift-F3 to Shift-F10, and rxvt's
      // Ctrl+Shift with them.
      {"\x1b[25~", F(3)},
      {"\x1b[26~", F(4)},
      {"\x1b[28~", F(5)},
      {"\x1b[29~", F(6)},
      {"\x1b[31~", F(7)},
      {"\x1b[32~", F(8)},
      {"\x1b[33~", F(9)},
      {"\x1b[34~", F(10)},
      {"\x1b[25^", F(3)},
      {"\x1b[34@", F(10)},
      // X10 mouse reports, whatever their three bytes: dropped whole.
      {"\x1b[M !!", 0},
      {"\x1b[M#CC", 0},
      {"\x1b[M\xff\xff\xff", 0},
      {"\x1b[M`5\x1b", 0},
      // The keypad in application mode gives what is printed on its keys.
      {"\x1bOp", '0'},
      {"\x1bOq", '1'},
      {"\x1bOt", '4'},
      {"\x1bOy", '9'},
      {"\x1bOk", '+'},
      {"\x1bOm", '-'},
      {"\x1bOj", '*'},
      {"\x1bOo", '/'},
      {"\x1bOn", '.'},
      {"\x1bOM", keys::ENTER},
      // Sequences of no key the program uses: dropped, never Esc and letters.
      {"\x1b[23~", 0},
      {"\x1b[24;5~", 0},
      {"\x1b[27~", 0},
      {"\x1b[30~", 0},
      {"\x1b[35~", 0},
      {"\x1b[Z", 0},
      {"\x1b[E", 0},
      {"\x1b[?1;2c", 0},
      {"\x1b[>0;136;0c", 0},
      {"\x1b[[Z", 0},
      {"\x1bOZ", 0},
      {"\x1bOE", 0},
      {"\x1b[1 q", 0},
      {"\x1b[99999999999~", 0},
      {"\x1bx", 0},
      // Alt sent as an ESC before the key's own sequence (PuTTY, rxvt): the key.
      {"\x1b\x1b[A", keys::UP},
      {"\x1b\x1bOD", keys::LEFT},
      {"\x1b\x1bOP", F(1)},
      {"\x1b\x1b[5~", keys::PGUP},
      {"\x1b\x1b[1;3B", keys::DOWN},
      {"\x1b\x1b[[A", F(1)},
      // rxvt's Shift and Ctrl with arrows and editing keys.
      {"\x1b[a", keys::UP},
      {"\x1b[b", keys::DOWN},
      {"\x1b[c", keys::RIGHT},
      {"\x1b[d", keys::LEFT},
      {"\x1bOa", keys::UP},
      {"\x1bOb", keys::DOWN},
      {"\x1bOc", keys::RIGHT},
      {"\x1bOd", keys::LEFT},
      {"\x1b[7$", keys::HOME},
      {"\x1b[8^", keys::END},
      {"\x1b[3$", keys::DEL},
      {"\x1b[6^", keys::PGDN},
      {"\x1b[2@", keys::INS},
      {"\x1b[5$", keys::PGUP},
      {"\x1b[200$", 0},
      {"\x1b[23$", 0},
      // A '$' in a reply is an intermediate byte, ended by the final byte.
      {"\x1b[?2004;1$y", 0},
      {"\x1b[4;2$y", 0},
      {"\x1b[1;2$~", 0},
      // Control strings, to BEL or ST: a late colour reply, DCS and APC replies.
      {"\x1b]11;rgb:0/0/0\x07", 0},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", 0},
      {"\x1bP1$r0m\x1b\\", 0},
      {"\x1b_Gi=1;OK\x1b\\", 0},
      {"\x1b]10;1 1 v a\x18", 0},
      {"\x1b]" + std::string(5000, '1') + "\x07", 0},
      // A CSI too long for a key is dropped whole, final byte included.
      {"\x1b[" + std::string(40, '1') + "~", 0},
      {"\x1b[" + std::string(20, '1') + std::string(20, ' ') + "A", 0},
  };
  for (const row& r : cases) {
    std::vector<int> want;
    if (r.key != 0) want.push_back(r.key);
    want.push_back('x');
    EXPECT_EQ(decode(r.bytes + "x"), want) << show(r.bytes);
  }
}

TEST(KeyDecoder, LoneEscWaitsAndSplitSequencesJoin) {
  key_decoder d(true);
  d.feed("\x1b");
  EXPECT_FALSE(d.next().has_value()) << "a lone Esc waits for what may follow";
  EXPECT_TRUE(d.waiting());
  d.feed("[");
  EXPECT_FALSE(d.next().has_value());
  d.feed("1;5");
  EXPECT_FALSE(d.next().has_value());
  d.feed("Dq");
  EXPECT_EQ(d.next(), keys::LEFT);
  EXPECT_EQ(d.next(), 'q');
  EXPECT_FALSE(d.waiting());

  d.feed("\x1b");
  EXPECT_FALSE(d.next().has_value());
  d.expire();
  EXPECT_EQ(d.next(), keys::ESC) << "the wait ran out: it was the Esc key";
  d.feed("\x1b\x1b");
  EXPECT_FALSE(d.next().has_value()) << "the second Esc may begin a key that the first is Alt for";
  d.expire();
  EXPECT_FALSE(d.next().has_value()) << "Esc Esc with nothing after is Alt+Esc, dropped as Alt+x is";
  EXPECT_FALSE(d.waiting());
  d.feed("\x1b\x1b\x1b[A");
  EXPECT_EQ(d.next(), keys::ESC) << "an Esc before Alt+Up";
  EXPECT_EQ(d.next(), keys::UP);
  d.feed("\x1b\x1bx");
  EXPECT_EQ(d.next(), keys::ESC) << "Esc, then Alt+x dropped";
  EXPECT_FALSE(d.next().has_value());
  EXPECT_FALSE(d.waiting());
  // A cut-off sequence is dropped whole once the wait runs out.
  d.feed("\x1b[1");
  EXPECT_FALSE(d.next().has_value());
  d.expire();
  EXPECT_FALSE(d.next().has_value());
  d.feed("A");
  EXPECT_EQ(d.next(), 'A');
}

// Bytes that arrive one at a time, with no pause long enough for the wait
// to run out: nothing of a long sequence or a control string leaks.
TEST(KeyDecoder, LongSequencesAndStringsArrivingByteByByteLeakNothing) {
  const std::string cases[] = {
      "\x1b[" + std::string(60, '9') + ";" + std::string(10, '2') + "~",
      "\x1b]11;rgb:0000/0000/0000\x1b\\",
      "\x1b]11;rgb:0/0/0\x07",
      "\x1bP>|XTerm(388)\x1b\\",
      "\x1b\x1b[" + std::string(40, '1') + "A",
  };
  for (const std::string& bytes : cases) {
    key_decoder d(true);
    std::vector<int> got;
    for (char c : bytes + "q") {
      d.feed(std::string(1, c));
      while (auto k = d.next()) got.push_back(*k);
    }
    EXPECT_EQ(got, std::vector<int>{'q'}) << show(bytes);
  }
  // A pause in the middle of a control string ends it: what comes after
  // is keys again, so a stray "ESC ]" never holds the keyboard.
  key_decoder d(true);
  d.feed("\x1b]11;rgb");
  EXPECT_FALSE(d.next().has_value());
  EXPECT_TRUE(d.waiting());
  d.expire();
  EXPECT_FALSE(d.next().has_value());
  EXPECT_FALSE(d.waiting());
  d.feed("v");
  EXPECT_EQ(d.next(), 'v');
  // An ESC inside a string ends it and begins a sequence of its own.
  d.feed("\x1b]11;rgb\x1b[Ax");
  EXPECT_EQ(d.next(), keys::UP);
  EXPECT_EQ(d.next(), 'x');
}

TEST(KeyDecoder, ControlKeys) {
  struct row {
    std::string bytes;
    std::vector<int> keys;
  };
  const row cases[] = {
      {"\r", {keys::ENTER}},
      {"\n", {keys::ENTER}},
      {"\x7f", {keys::BACKSPACE}},
      {"\x08", {keys::BACKSPACE}},
      {"\t", {keys::TAB}},
      {"\x13\x11", {0x13, 0x11}},  // Ctrl-S and Ctrl-Q are ordinary keys
      {"\x0c", {key_decoder::REDRAW}},
      {std::string("a\0b", 3), {'a', 'b'}},
  };
  for (const row& r : cases) EXPECT_EQ(decode(r.bytes), r.keys) << show(r.bytes);
}

TEST(KeyDecoder, CharactersBecomeTheirCodePage437Codes) {
  struct row {
    std::string bytes;
    std::vector<int> keys;
  };
  const row cases[] = {
      {"\xc3\xa9", {0x82}},
      {"\xc3\xbc", {0x81}},
      {"\xc3\x9f", {0xE1}},
      {"\xc2\xa3", {0x9C}},
      {"\xc3\x89", {0x90}},
      {"\xc3\xb1", {0xA4}},
      {"\xc2\xb0", {0xF8}},
      {"\xce\xb1", {0xE0}},
      // Characters code page 437 cannot hold are refused (the bell).
      {"\xe2\x82\xac", {REFUSED}},
      {"\xc5\x93", {REFUSED}},
      {"\xf0\x9f\x98\x80x", {REFUSED, 'x'}},
      // A byte that does not decode is skipped alone; what follows is kept.
      {"A\xe9"
       "BCDEF\r",
       {'A', REFUSED, 'B', 'C', 'D', 'E', 'F', keys::ENTER}},
      {"\xe9\xe9\xffX", {REFUSED, 'X'}},  // one bell for a run of bad bytes
      {"\xc3x", {REFUSED, 'x'}},
      {"\xe0\x80\x80y", {REFUSED, 'y'}},
      {"\xed\xa0\x80z", {REFUSED, 'z'}},
      {"\xc3", {REFUSED}},  // cut off at the end
  };
  for (const row& r : cases) EXPECT_EQ(decode(r.bytes), r.keys) << show(r.bytes);

  key_decoder d(true);
  d.feed("\xc3");
  EXPECT_FALSE(d.next().has_value()) << "half a character waits for the rest";
  d.feed("\xa9");
  EXPECT_EQ(d.next(), 0x82);
}

TEST(KeyDecoder, APasteIsTextOnly) {
  struct row {
    std::string bytes;
    std::vector<int> keys;
  };
  const row cases[] = {
      {"\x1b[200~ab\r\ncd\t\x1b[201~e", {'a' | P, 'b' | P, 'c' | P, 'd' | P, 'e'}},
      {"\x1b[200~1\x1b[A\x1b\x7f.\xc3\xa9\x1b[201~\r", {'1' | P, '.' | P, 0x82 | P, keys::ENTER}},
      {"\x1b[200~\xe2\x82\xac\x1b[201~", {REFUSED}},
      // A paste mode left on by another program: the marker is dropped.
      {"\x1b[200~", {}},
      {"\x1b[201~q", {'q'}},
  };
  for (const row& r : cases) EXPECT_EQ(decode(r.bytes), r.keys) << show(r.bytes);
}

TEST(KeyDecoder, APasteWithoutItsEndIsOverAfterAPause) {
  key_decoder d(true);
  d.feed("\x1b[200~ab");
  EXPECT_EQ(d.next(), 'a' | P);
  EXPECT_EQ(d.next(), 'b' | P);
  EXPECT_FALSE(d.next().has_value());
  EXPECT_TRUE(d.in_paste());
  d.expire();  // nothing came for the paste's pause
  EXPECT_FALSE(d.next().has_value());
  EXPECT_FALSE(d.in_paste());
  d.feed("v\x1b[A");
  EXPECT_EQ(d.next(), 'v');
  EXPECT_EQ(d.next(), keys::UP);
  EXPECT_FALSE(d.next().has_value());
  EXPECT_FALSE(d.waiting());
  d.feed("\x1b");
  EXPECT_FALSE(d.next().has_value()) << "an Esc after the paste still waits for what may follow it";
}

// The sender stalls anywhere in a paste, its end marker included: what
// is pending stays part of the paste until the rest comes, and a pause
// that ends a paste takes what is pending as pasted.
TEST(KeyDecoder, APasteStaysTextWhereverItsSenderStalls) {
  struct row {
    const char* what;
    std::string before, after;
    std::vector<int> keys;
  };
  const row cases[] = {
      {"inside the end marker", "\x1b[200~ab\x1b[20", "1~v", {'a' | P, 'b' | P, 'v'}},
      {"after the end marker's Esc", "\x1b[200~ab\x1b", "[201~\r", {'a' | P, 'b' | P, keys::ENTER}},
      {"inside a character", "\x1b[200~a\xc3", "\xa9\r\x1b[201~", {'a' | P, 0x82 | P}},
      {"between a letter and its accent", "\x1b[200~e", "\xcc\x81\x1b[201~", {0x82 | P}},
      {"after an Esc typed into it", "\x1b[200~a\x1b", "b\x1b[201~", {'a' | P}},
  };
  for (const row& r : cases) {
    key_decoder d(true);
    std::vector<int> got;
    d.feed(r.before);
    while (auto k = d.next()) got.push_back(*k);
    EXPECT_TRUE(d.in_paste()) << r.what;
    d.feed(r.after);
    while (auto k = d.next()) got.push_back(*k);
    EXPECT_EQ(got, r.keys) << r.what;
  }
  // The pause that ends a paste whose end marker was lost: a letter that
  // waited for an accent is typed, a cut-off sequence dropped, and keys
  // are keys again.
  key_decoder d(true);
  d.feed("\x1b[200~ae");
  EXPECT_EQ(d.next(), 'a' | P);
  EXPECT_FALSE(d.next().has_value()) << "a letter in a paste waits for an accent";
  d.expire();
  EXPECT_EQ(d.next(), 'e' | P);
  EXPECT_FALSE(d.next().has_value());
  EXPECT_FALSE(d.in_paste());
  d.feed("\x1b[200~a\x1b[2");
  EXPECT_EQ(d.next(), 'a' | P);
  EXPECT_FALSE(d.next().has_value());
  d.expire();
  EXPECT_FALSE(d.next().has_value());
  EXPECT_FALSE(d.in_paste());
  d.feed("\r");
  EXPECT_EQ(d.next(), keys::ENTER);
}

TEST(KeyDecoder, PastItsBoundAPasteIsDroppedUpToItsEndMarkerOrAPause) {
  // A 75,600-byte log with line breaks, tabs and menu letters: past the
  // bound nothing of it is a key, and the keys after its end marker are.
  std::string log;
  while (log.size() < 75600) log += "v\tt\r\nERROR at 12:00 \x1b[A c\xc3\xa9 \xe2\x82\xac\n";
  const std::vector<int> keys_out = decode("\x1b[200~" + log + "\x1b[201~v\r");
  ASSERT_GE(keys_out.size(), 2u);
  EXPECT_EQ(keys_out[0], 'v' | P);
  EXPECT_EQ(keys_out[keys_out.size() - 2], 'v') << "after the end marker keys are keys";
  EXPECT_EQ(keys_out.back(), keys::ENTER);
  for (std::size_t i = 0; i + 2 < keys_out.size(); ++i) {
    ASSERT_TRUE((keys_out[i] & P) != 0 || keys_out[i] == REFUSED) << "a key from inside the paste at " << i;
  }
  std::size_t pasted_bytes = 0;
  for (int k : keys_out) pasted_bytes += (k & P) != 0 ? 1 : 0;
  EXPECT_LE(pasted_bytes, key_decoder::PASTE_MAX);
  EXPECT_GE(pasted_bytes, key_decoder::PASTE_MAX / 2) << "the paste up to its bound was typed";

  // Without its end marker: dropped until the pause, then keys again.
  key_decoder d(true);
  d.feed("\x1b[200~" + std::string(key_decoder::PASTE_MAX + 100, 'a'));
  while (d.next()) {
  }
  d.feed("vvv\r");
  EXPECT_FALSE(d.next().has_value()) << "still the paste, past its bound";
  d.expire();
  EXPECT_FALSE(d.next().has_value());
  d.feed("t");
  EXPECT_EQ(d.next(), 't');
}

TEST(KeyDecoder, ALetterAndACombiningAccentAreTheComposedLetter) {
  struct row {
    const char* what;
    std::string bytes;
    std::vector<int> keys;
  };
  const row cases[] = {
      {"e + acute", "e\xcc\x81", {0x82}},
      {"E + acute", "E\xcc\x81", {0x90}},
      {"u + diaeresis, a + ring, c + cedilla, n + tilde",
       "u\xcc\x88"
       "a\xcc\x8a"
       "c\xcc\xa7"
       "n\xcc\x83",
       {0x81, 0x86, 0x87, 0xA4}},
      {"a + grave, i + circumflex, y + diaeresis", "a\xcc\x80i\xcc\x82y\xcc\x88", {0x85, 0x8C, 0x98}},
      // Code page 437 has no A with a tilde: the letter stays, the accent
      // is refused.
      {"A + tilde", "A\xcc\x83", {'A', REFUSED}},
      {"x + acute", "x\xcc\x81", {'x', REFUSED}},
      {"an accent alone", "\xcc\x81", {REFUSED}},
      {"composed already",
       "\xc3\xa9"
       "e",
       {0x82, 'e'}},
  };
  for (const row& r : cases) EXPECT_EQ(decode(r.bytes), r.keys) << r.what;
  EXPECT_EQ(decode("\x1b[200~e\xcc\x81\x1b[201~"), std::vector<int>{0x82 | P}) << "in a paste";

  // A letter typed alone is given at once; in a paste it waits a moment
  // for an accent that may come in the next read.
  key_decoder typed(true);
  typed.feed("e");
  EXPECT_EQ(typed.next(), 'e');
  key_decoder pasted(true);
  pasted.feed("\x1b[200~e");
  EXPECT_FALSE(pasted.next().has_value());
  pasted.feed("\xcc");
  EXPECT_FALSE(pasted.next().has_value());
  pasted.feed(
      "\x81"
      "f");
  EXPECT_EQ(pasted.next(), 0x82 | P);
  EXPECT_EQ(pasted.next(), 'f' | P);
}

}  // namespace
