#include "admin/out/text_fold.h"

#include "admin/view/cp437_utf8.h"

namespace {

// Latin-1's letters U+00C0-U+00FF without their accents, lower case;
// "" keeps the character.
constexpr const char* latin1_base[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",   // C0-CF
    "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "",  "ss",  // D0-DF
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",   // E0-EF
    "d", "n", "o", "o", "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "",  "y",   // F0-FF
};

void append_folded(std::string& out, char32_t c) {
  if (c >= 'A' && c <= 'Z') {
    out += static_cast<char>(c - 'A' + 'a');
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c >= 0xC0 && c <= 0xFF && latin1_base[c - 0xC0][0] != 0) {
    out += latin1_base[c - 0xC0];
  } else if (c >= 0x0300 && c <= 0x036F) {
    // A combining accent (e followed by U+0301, as some keyboards and
    // systems write é): dropped like the accents of composed letters.
  } else if (c == 0x0192) {  // f with hook
    out += 'f';
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string fold_text(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char32_t c : utf8_chars(utf8)) append_folded(out, c);
  return out;
}

bool is_utf8(const std::string& s) {
  char32_t c = 0;
  for (std::size_t i = 0; i < s.size();) {
    const int more = utf8_at(s, i, c);
    // No longer form than needed, no surrogate, nothing past U+10FFFF.
    if (more < 0 || (more == 1 && c < 0x80) || (more == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (more == 3 && (c < 0x10000 || c > 0x10FFFF)))
      return false;
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}
