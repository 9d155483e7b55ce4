#include "console/key_decoder.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "console/cp437.h"
#include "console/keyboard.h"

namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';
constexpr char CAN = '\x18';
constexpr char SUB = '\x1a';
// Markers of a bracketed paste, never handed out.
constexpr int PASTE_BEGIN = -10;
constexpr int PASTE_END = -11;

constexpr int F_KEY(int n) { return keys::F1 + (n - 1) * 0x100; }

// "ESC [ n ~" of the VT220 and its followers.
int tilde_key(int n) {
  switch (n) {
    case 1:
    case 7: return keys::HOME;
    case 2: return keys::INS;
    case 3: return keys::DEL;
    case 4:
    case 8: return keys::END;
    case 5: return keys::PGUP;
    case 6: return keys::PGDN;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return F_KEY(n - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return F_KEY(n - 11);
    // rxvt's and the Linux console's Shift-F3 to Shift-F10 (their F13 to
    // F20).  Their Shift-F1 and Shift-F2 are F11 and F12 themselves.
    case 25:
    case 26: return F_KEY(n - 22);
    case 28:
    case 29: return F_KEY(n - 23);
    case 31:
    case 32:
    case 33:
    case 34: return F_KEY(n - 24);
    case 200: return PASTE_BEGIN;
    case 201: return PASTE_END;
    default: return 0;
  }
}

// The final byte shared by CSI and SS3: cursor keys, Home, End, F1-F4.
int letter_key(char final_byte) {
  switch (final_byte) {
    case 'A': return keys::UP;
    case 'B': return keys::DOWN;
    case 'C': return keys::RIGHT;
    case 'D': return keys::LEFT;
    case 'H': return keys::HOME;
    case 'F': return keys::END;
    case 'P': return F_KEY(1);
    case 'Q': return F_KEY(2);
    case 'R': return F_KEY(3);
    case 'S': return F_KEY(4);
    default: return 0;
  }
}

// rxvt's Shift ("ESC [ a") and Ctrl ("ESC O a") with an arrow.
int lower_arrow_key(char final_byte) {
  switch (final_byte) {
    case 'a': return keys::UP;
    case 'b': return keys::DOWN;
    case 'c': return keys::RIGHT;
    case 'd': return keys::LEFT;
    default: return 0;
  }
}

// The keypad in application mode: "ESC O" and a letter per key.
int keypad_key(char final_byte) {
  if (final_byte >= 'p' && final_byte <= 'y') return '0' + (final_byte - 'p');
  switch (final_byte) {
    case 'k': return '+';
    case 'm': return '-';
    case 'j': return '*';
    case 'o': return '/';
    case 'n': return '.';
    case 'l': return ',';
    case 'X': return '=';
    case 'M': return keys::ENTER;
    default: return 0;
  }
}

// Letters written as a base letter and a combining accent (decomposed
// text), and the letter they make: each accent with the letters it goes
// on and, in the same order, what they become.  Only those code page 437
// holds are typed; the rest is refused as before.
struct accent_row {
  char32_t mark;
  std::string_view bases;
  std::u32string_view composed;
};
constexpr accent_row ACCENTS[] = {
    {0x300, "AEIOUaeiou", U"\u00C0\u00C8\u00CC\u00D2\u00D9\u00E0\u00E8\u00EC\u00F2\u00F9"},
    {0x301, "AEIOUYaeiouy", U"\u00C1\u00C9\u00CD\u00D3\u00DA\u00DD\u00E1\u00E9\u00ED\u00F3\u00FA\u00FD"},
    {0x302, "AEIOUaeiou", U"\u00C2\u00CA\u00CE\u00D4\u00DB\u00E2\u00EA\u00EE\u00F4\u00FB"},
    {0x303, "ANOano", U"\u00C3\u00D1\u00D5\u00E3\u00F1\u00F5"},
    {0x308, "AEIOUaeiouy", U"\u00C4\u00CB\u00CF\u00D6\u00DC\u00E4\u00EB\u00EF\u00F6\u00FC\u00FF"},
    {0x30A, "Aa", U"\u00C5\u00E5"},
    {0x327, "Cc", U"\u00C7\u00E7"},
};

bool takes_accents(unsigned char base) {
  return std::any_of(std::begin(ACCENTS), std::end(ACCENTS), [&](const accent_row& r) {
    return r.bases.find(static_cast<char>(base)) != std::string_view::npos;
  });
}

// The code page 437 code of a base letter with a combining accent, or -1.
int composed_code(unsigned char base, char32_t mark) {
  for (const accent_row& r : ACCENTS) {
    if (r.mark != mark) continue;
    const std::size_t at = r.bases.find(static_cast<char>(base));
    return at == std::string_view::npos ? -1 : unicode_to_cp437(r.composed[at]);
  }
  return -1;
}

bool is_param(unsigned char b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate(unsigned char b) { return b >= 0x20 && b <= 0x2F; }
bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7E; }
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// UTF-8: the length a lead byte announces, 0 for a byte that cannot lead.
std::size_t utf8_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

}  // namespace

int csi_key(std::string_view params, char final_byte) {
  // Private parameters ("ESC [ ?", "ESC [ >" ...) are replies, not keys.
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return 0;
  int first = (params.empty() || params[0] == ';') ? 1 : 0;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    first = std::min(first * 10 + (c - '0'), 100000);
  }
  if (final_byte == '~') return tilde_key(first);
  // rxvt's Shift ($), Ctrl (^) and Ctrl+Shift (@) with an editing key:
  // one number and the mark, nothing else.
  if (final_byte == '$' || final_byte == '^' || final_byte == '@') {
    if (!all_digits(params)) return 0;
    return std::max(tilde_key(first), 0);  // never a paste marker
  }
  if (params.empty()) {
    if (const int key = lower_arrow_key(final_byte)) return key;
  }
  // "ESC [ 1 ; 5 D" and the like: the modifier is not looked at.
  if (first != 1) return 0;
  return letter_key(final_byte);
}

void key_decoder::consume(std::size_t n) {
  pos_ += n;
  if (paste_) paste_bytes_ += n;
  if (pos_ >= buf_.size()) {
    buf_.clear();
    pos_ = 0;
    expired_ = false;
  }
}

void key_decoder::expire() {
  // A long sequence or a control string cut off by a pause: what comes
  // after the pause is keys again.
  if (pos_ >= buf_.size())
    skip_ = skip_kind::none;
  else
    expired_ = true;
  if (paste_) paste_lost_ = true;
}

key_decoder::parsed key_decoder::parse_csi(std::size_t at) const {
  // at: the first byte after "ESC [".
  if (at >= buf_.size()) return {false, 0, 0};
  if (buf_[at] == '[') {  // the Linux console's F1-F5: "ESC [ [ A".."E"
    if (at + 1 >= buf_.size()) return {false, 0, 0};
    const char c = buf_[at + 1];
    const int key = (c >= 'A' && c <= 'E') ? F_KEY(c - 'A' + 1) : 0;
    return {true, at + 2 - pos_, key};
  }
  // An X10 mouse report, "ESC [ M" and three bytes of any value (button,
  // column, row), left on by another program: dropped whole.
  if (buf_[at] == 'M') {
    if (at + 4 > buf_.size()) return {false, 0, 0};
    return {true, at + 4 - pos_, 0};
  }
  std::size_t i = at;
  while (i < buf_.size() && is_param(static_cast<unsigned char>(buf_[i]))) ++i;
  const std::string_view params = std::string_view(buf_).substr(at, i - at);
  // rxvt's Shift with an editing key ("ESC [ 7 $") ends at the '$', which
  // elsewhere is an intermediate byte: only a single number comes before
  // it there, while the terminal replies that carry a '$' have two.
  if (i < buf_.size() && buf_[i] == '$' && all_digits(params)) return {true, i + 1 - pos_, csi_key(params, '$')};
  const std::size_t params_end = i;
  while (i < buf_.size() && is_intermediate(static_cast<unsigned char>(buf_[i]))) ++i;
  if (i >= buf_.size()) {
    // Too long to wait for whole: what has come is dropped, and the rest
    // as it arrives, final byte included.
    if (i - pos_ > CSI_MAX) return {true, i - pos_, 0, skip_kind::csi_tail};
    return {false, 0, 0};
  }
  const auto b = static_cast<unsigned char>(buf_[i]);
  // A byte that cannot be in the sequence ends it, unread.
  if (!is_final(b)) return {true, i - pos_, 0};
  const bool plain = params_end == i && i + 1 - pos_ <= CSI_MAX;
  return {true, i + 1 - pos_, plain ? csi_key(params, buf_[i]) : 0};
}

key_decoder::parsed key_decoder::parse_ss3(std::size_t at) const {
  // at: the first byte after "ESC O"; some terminals put a modifier digit
  // before the final byte, and vte's (gnome, xfce) and mlterm's Shift,
  // Ctrl and Alt with F1-F4 a whole parameter list ("ESC O 1 ; 2 P").
  std::size_t i = at;
  while (i < buf_.size() && ((buf_[i] >= '0' && buf_[i] <= '9') || buf_[i] == ';')) ++i;
  if (i >= buf_.size()) return {false, 0, 0};
  const auto b = static_cast<unsigned char>(buf_[i]);
  if (!is_final(b)) return {true, i - pos_, 0};
  int key = letter_key(buf_[i]);
  if (key == 0) key = keypad_key(buf_[i]);
  if (key == 0) key = lower_arrow_key(buf_[i]);
  return {true, i + 1 - pos_, key};
}

key_decoder::parsed key_decoder::parse_escape() const {
  const std::size_t at = pos_ + 1;
  if (at >= buf_.size()) return {false, 0, 0};
  const auto b = static_cast<unsigned char>(buf_[at]);
  if (b == '[') return parse_csi(at + 1);
  if (b == 'O') return parse_ss3(at + 1);
  // OSC, DCS, SOS, PM and APC: a string up to BEL or ST, such as a late
  // answer to a colour query.
  if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') return {true, 2, 0, skip_kind::control_string};
  if (b == ESC) {
    // Alt sent as an ESC before a key's own sequence: the key alone.  An
    // Esc before anything else is the Esc key.
    if (at + 1 >= buf_.size()) return {false, 0, 0};
    if (buf_[at + 1] == '[') return parse_csi(at + 2);
    if (buf_[at + 1] == 'O') return parse_ss3(at + 2);
    return {true, 1, keys::ESC};
  }
  if (b < 0x80) return {true, 2, 0};  // Alt with a key
  return {true, 1, 0};                // Alt with a character: the character stays
}

// Drops the bytes of a long sequence or a control string as they come.
// False when it has used them all (or waits to see what follows an ESC).
bool key_decoder::skip_some() {
  while (pos_ < buf_.size()) {
    const char c = buf_[pos_];
    if (skip_ == skip_kind::csi_tail) {
      const auto b = static_cast<unsigned char>(c);
      if (is_param(b) || is_intermediate(b)) {
        consume(1);
        continue;
      }
      if (is_final(b)) consume(1);  // any other byte ends it, unread
      skip_ = skip_kind::none;
      return true;
    }
    if (c == BEL || c == CAN || c == SUB) {
      consume(1);
      skip_ = skip_kind::none;
      return true;
    }
    if (c == ESC) {
      if (pos_ + 1 >= buf_.size()) {
        if (!expired_) return false;
        consume(1);
        skip_ = skip_kind::none;
        return true;
      }
      // ST ("ESC \\") ends the string; any other ESC ends it too and
      // begins a sequence of its own.
      if (buf_[pos_ + 1] == '\\') consume(2);
      skip_ = skip_kind::none;
      return true;
    }
    consume(1);
    if (++skipped_ > STRING_MAX) {
      skip_ = skip_kind::none;
      return true;
    }
  }
  return false;
}

key_decoder::parsed key_decoder::parse_char() {
  const char* p = buf_.data() + pos_;
  const std::size_t avail = buf_.size() - pos_;
  char32_t ch = 0;
  std::size_t used = 0;
  if (utf8_) {
    const auto lead = static_cast<unsigned char>(p[0]);
    const std::size_t n = utf8_length(lead);
    if (n == 0) return {true, 1, REFUSED};
    ch = lead & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      if (k >= avail) return {false, 0, 0};
      const auto cont = static_cast<unsigned char>(p[k]);
      if ((cont & 0xC0) != 0x80) return {true, 1, REFUSED};
      ch = (ch << 6) | (cont & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if ((n == 3 && ch < 0x800) || (n == 4 && (ch < 0x10000 || ch > 0x10FFFF)) || (ch >= 0xD800 && ch <= 0xDFFF))
      return {true, 1, REFUSED};
    used = n;
  } else {
    wchar_t wc = 0;
    std::mbstate_t st = mb_;
    const std::size_t r = std::mbrtowc(&wc, p, avail, &st);
    if (r == static_cast<std::size_t>(-2)) return {false, 0, 0};
    if (r == static_cast<std::size_t>(-1) || r == 0) {
      mb_ = std::mbstate_t{};
      return {true, 1, REFUSED};
    }
    mb_ = st;
    ch = static_cast<char32_t>(wc);
    used = r;
  }
  const int code = ch >= 0x20 ? unicode_to_cp437(ch) : -1;
  return {true, used, code > 0 ? code : REFUSED};
}

std::optional<int> key_decoder::deliver(int key, bool typed_text) {
  const bool refused = key == REFUSED;
  const bool repeat = refused && last_refused_;
  last_refused_ = refused;
  if (key == 0 || repeat) return std::nullopt;
  // Past its bound a paste is dropped, up to its end marker or a pause.
  if (paste_ && paste_bytes_ > PASTE_MAX) return std::nullopt;
  if (key == REFUSED) return key;
  if (paste_) {
    // A paste is text: it never moves, saves or runs anything.
    if (!typed_text) return std::nullopt;
    return key | keys::PASTED;
  }
  return key;
}

std::optional<int> key_decoder::next() {
  if (std::optional<int> key = next_key()) return key;
  if (paste_lost_ && pos_ >= buf_.size()) {
    paste_ = false;
    paste_lost_ = false;
  }
  return std::nullopt;
}

std::optional<int> key_decoder::next_key() {
  while (pos_ < buf_.size()) {
    if (skip_ != skip_kind::none) {
      if (!skip_some()) return std::nullopt;
      continue;
    }
    const auto b = static_cast<unsigned char>(buf_[pos_]);
    if (b == ESC) {
      const parsed p = parse_escape();
      if (!p.complete) {
        if (!expired_) return std::nullopt;
        // The rest never came: a lone Esc is the key; two with nothing
        // after them are Alt+Esc, dropped as Alt with any other key is; a
        // cut-off sequence is dropped.
        const bool esc_key = buf_.size() - pos_ == 1;
        consume(buf_.size() - pos_);
        if (esc_key && !paste_) return keys::ESC;
        continue;
      }
      consume(p.length);
      if (p.then != skip_kind::none) {
        skip_ = p.then;
        skipped_ = 0;
      }
      if (p.key == PASTE_BEGIN || p.key == PASTE_END) {
        paste_ = p.key == PASTE_BEGIN;
        paste_lost_ = false;
        paste_bytes_ = 0;
        continue;
      }
      if (auto k = deliver(p.key, false)) return k;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      consume(1);
      int key = b;
      if (b == 0x7F || b == 0x08)
        key = keys::BACKSPACE;
      else if (b == '\r' || b == '\n')
        key = keys::ENTER;
      else if (b == 0x0C)
        key = REDRAW;
      else if (b == 0)
        key = 0;
      if (auto k = deliver(key, false)) return k;
      continue;
    }
    if (b < 0x80) {
      int key = b;
      std::size_t used = 1;
      if (utf8_ && takes_accents(b)) {
        // A combining accent (U+0300-U+036F, two bytes starting CC or CD)
        // may follow.  A paste may be cut between the two: it waits a
        // moment for the rest; typed keys come whole.
        const std::size_t next = pos_ + 1;
        const bool more_may_come = !expired_ && (paste_ || next < buf_.size());
        if (next >= buf_.size() || ((buf_[next] == '\xcc' || buf_[next] == '\xcd') && next + 1 >= buf_.size())) {
          if (more_may_come) return std::nullopt;
        } else if (buf_[next] == '\xcc' || buf_[next] == '\xcd') {
          const auto lead = static_cast<unsigned char>(buf_[next]);
          const auto cont = static_cast<unsigned char>(buf_[next + 1]);
          const char32_t mark = static_cast<char32_t>(((lead & 0x1F) << 6) | (cont & 0x3F));
          const int code = (cont & 0xC0) == 0x80 ? composed_code(b, mark) : -1;
          if (code > 0) {
            key = code;
            used = 3;
          }
        }
      }
      consume(used);
      if (auto k = deliver(key, true)) return k;
      continue;
    }
    const parsed p = parse_char();
    if (!p.complete) {
      if (!expired_) return std::nullopt;
      consume(1);  // cut off: the lead byte alone is skipped
      if (auto k = deliver(REFUSED, true)) return k;
      continue;
    }
    consume(p.length);
    if (auto k = deliver(p.key, true)) return k;
  }
  return std::nullopt;
}
