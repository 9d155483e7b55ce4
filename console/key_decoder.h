#pragma once
// Turns the bytes a terminal sends into the program's key codes.
//
// Every escape sequence is consumed whole: the cursor, editing and
// function keys in each of their common spellings (normal and application
// cursor mode, xterm, VT220, rxvt and Linux console), the keypad in
// application mode as the characters printed on its keys, any other CSI
// ("ESC [" parameters, intermediates, final byte), SS3 ("ESC O", optional
// parameters and one byte) or "ESC [ [" and one byte sequence, which is
// dropped, an X10 mouse report ("ESC [ M" and three bytes), and the
// control strings a terminal may answer with (OSC "ESC ]", DCS "ESC P",
// and SOS, PM, APC), which are dropped up to their BEL or ST.  A modified
// key acts as the plain key: Shift, Ctrl or Alt with a cursor, editing or
// function key in xterm's spelling ("ESC [ 1 ; 2 A") and vte's ("ESC O
// 1 ; 2 P"), rxvt's own ("ESC [ a", "ESC O a", "ESC [ 7 $", "ESC [ 7 ^",
// and Shift-F3 to Shift-F10 as "ESC [ 25 ~" to "ESC [ 34 ~"), and Alt
// sent as an ESC before the key's own sequence ("ESC ESC [ A"), which is
// never the Esc key.  Alt with a character key is dropped, and so is
// Alt+Esc (ESC ESC with nothing after it within the escape delay).
//
// Characters are decoded in the terminal's character set (UTF-8, or the
// locale's own through mbrtowc) and given as their code page 437 code;
// one that code page 437 cannot hold is refused, and a byte that does not
// decode is skipped on its own.  A letter followed by a combining accent
// (decomposed text) is the composed letter when code page 437 has it.
// Inside a bracketed paste only printable characters come through, marked
// as pasted (keys::PASTED), up to its end marker however the sender
// stalls: there the caller waits PASTE_IDLE_MS for more, not the escape
// delay, before expire(), which then also ends the paste, so a paste start
// whose end never comes does not hold the keyboard.  Past PASTE_MAX bytes
// the rest of a paste is dropped, up to its end marker or that pause, never
// read as keys.
#include <cstddef>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

class key_decoder {
 public:
  // Events that are not keys.
  static constexpr int REDRAW = -2;   // Ctrl-L: repaint the whole screen
  static constexpr int REFUSED = -3;  // input that cannot be a key: ring the bell

  // A CSI sequence longer than this is not one a keyboard sends: it is
  // dropped whole, however it arrives.
  static constexpr std::size_t CSI_MAX = 32;
  // A control string longer than this is given up on: what follows is
  // read as keys again.  Far above any reply a terminal sends unasked.
  static constexpr std::size_t STRING_MAX = 64 * 1024;
  // A paste that has gone this long without a byte is over even without
  // its end marker: well past the pauses a sender makes inside a paste (a
  // terminal feeding a large selection, ssh over a slow link take seconds),
  // within ten seconds for a paste start whose end never comes.  One that
  // has carried PASTE_MAX bytes types nothing more: far above anything the
  // shop's 20-character fields can take.
  static constexpr int PASTE_IDLE_MS = 8000;
  static constexpr std::size_t PASTE_MAX = 64 * 1024;

  explicit key_decoder(bool utf8) : utf8_(utf8) {}

  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next key or event, or nothing while the bytes so far may still be
  // the start of a longer sequence (or there are none).
  std::optional<int> next();
  // True while bytes wait for more to complete them, or a long sequence or
  // control string is being dropped; the caller waits the escape delay for
  // more (PASTE_IDLE_MS inside a paste) and then calls expire().
  bool waiting() const { return pos_ < buf_.size() || skip_ != skip_kind::none; }
  // Inside a paste the caller waits PASTE_IDLE_MS for the next byte,
  // whether or not bytes are pending.
  bool in_paste() const { return paste_; }
  // The wait for more bytes ran out: what is pending is taken as it is
  // (a lone Esc is the Esc key, a cut-off sequence is dropped).  Inside a
  // paste its end marker was lost: what is pending is still pasted, and
  // then the paste is over.
  void expire();

 private:
  // What is being dropped as it arrives, byte by byte.
  enum class skip_kind { none, csi_tail, control_string };
  struct parsed {
    bool complete;
    std::size_t length;
    int key;                           // 0: nothing
    skip_kind then = skip_kind::none;  // what the bytes after it still belong to
  };
  parsed parse_escape() const;
  parsed parse_csi(std::size_t at) const;
  parsed parse_ss3(std::size_t at) const;
  parsed parse_char();
  std::optional<int> next_key();
  bool skip_some();
  std::optional<int> deliver(int key, bool typed_text);
  void consume(std::size_t n);

  bool utf8_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool expired_ = false;
  bool paste_ = false;
  bool paste_lost_ = false;  // ends once what is pending has been taken
  std::size_t paste_bytes_ = 0;
  skip_kind skip_ = skip_kind::none;
  std::size_t skipped_ = 0;
  bool last_refused_ = false;
  std::mbstate_t mb_{};
};

// The key a CSI sequence stands for: its parameter bytes and final byte
// (the text between "ESC [" and the end, final included).  0 for none.
int csi_key(std::string_view params, char final_byte);
