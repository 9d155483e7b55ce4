#include "admin/view/cp437_utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "charset/cp437.h"
#include "storage/disk/bytes.h"
#include "storage/quoted_key.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int utf8_at(const std::string& s, std::size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (more < 0 || i + static_cast<std::size_t>(more) >= s.size()) return -1;
  c = more == 0 ? b : more == 1 ? (b & 0x1F) : more == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= more; ++k) {
    const auto t = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((t & 0xC0) != 0x80) return -1;
    c = (c << 6) | (t & 0x3F);
  }
  return more;
}

std::vector<char32_t> utf8_chars(const std::string& s) {
  std::vector<char32_t> out;
  char32_t c = 0;
  for (std::size_t i = 0; i < s.size();) {
    const int more = utf8_at(s, i, c);
    out.push_back(more < 0 ? char32_t{0xFFFD} : c);
    i += more < 0 ? 1 : static_cast<std::size_t>(more) + 1;
  }
  return out;
}

std::optional<std::string> utf8_to_cp437(const std::string& s) {
  std::string out;
  for (char32_t c : utf8_chars(s)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    std::size_t i = 0x80;
    while (i < CP437.size() && CP437[i] != c) ++i;
    if (i == CP437.size()) return std::nullopt;
    out += static_cast<char>(i);
  }
  return out;
}

namespace {

// The character of one stored byte.
constexpr char32_t cp437_char(u8 b) { return b < 0x80 ? char32_t{b} : CP437[b]; }

// What one stored byte becomes in the output: its length, then its bytes.
using byte_form = std::array<char, 1 + MAX_JSON_PER_BYTE>;

constexpr byte_form utf8_form(u8 b) {
  const char32_t c = cp437_char(b);
  byte_form f{};
  if (c < 0x80) {
    f = {1, static_cast<char>(c)};
  } else if (c < 0x800) {
    f = {2, static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    f = {3, static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
         static_cast<char>(0x80 | (c & 0x3F))};
  }
  return f;
}

// UTF-8 bytes below 0x20 come only from stored bytes below 0x20 (taken as
// ASCII), and the upper half's sequences hold no byte JSON escapes, so a
// byte's JSON form is its own: escaping after converting is the same.
constexpr byte_form json_form(u8 b) {
  constexpr char hex[] = "0123456789abcdef";
  if (b == '"' || b == '\\') return {2, '\\', static_cast<char>(b)};
  if (b < 0x20) return {6, '\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
  return utf8_form(b);
}

template <byte_form (*FORM)(u8)>
constexpr std::array<byte_form, 256> forms() {
  std::array<byte_form, 256> t{};
  for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = FORM(static_cast<u8>(b));
  return t;
}

constexpr std::array<byte_form, 256> UTF8_FORMS = forms<utf8_form>();
constexpr std::array<byte_form, 256> JSON_FORMS = forms<json_form>();

// Eight bytes at once, for the test whether all are their own form.
constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGH = 0x8080808080808080;
constexpr bool any_below(std::uint64_t x, u8 n) { return ((x - ONES * n) & ~x & HIGH) != 0; }  // n <= 0x80
constexpr bool any_equal(std::uint64_t x, u8 c) { return any_below(x ^ (ONES * c), 1); }
constexpr bool ascii8(std::uint64_t x) { return (x & HIGH) == 0; }
constexpr bool json_plain8(std::uint64_t x) {
  return ascii8(x) && !any_below(x, 0x20) && !any_equal(x, '"') && !any_equal(x, '\\');
}

// Bytes whose form is themselves are copied as they are, eight at a time
// while eight are (most text is plain ASCII); the rest through the table.
template <const std::array<byte_form, 256>& FORMS, bool (*PLAIN8)(std::uint64_t)>
char* put_forms(std::span<const u8> text, char* out) {
  for (; text.size() >= 8; text = text.subspan(8)) {
    std::uint64_t x;
    std::memcpy(&x, text.data(), 8);
    if (!PLAIN8(x)) break;
    std::memcpy(out, &x, 8);
    out += 8;
  }
  for (const u8 b : text) {
    const byte_form& f = FORMS[b];
    if (f[0] == 1) {
      *out++ = f[1];
      continue;
    }
    for (int i = 1; i <= f[0]; ++i) *out++ = f[static_cast<std::size_t>(i)];
  }
  return out;
}

// One bit per byte (bit i for byte i) of a chunk of a field for the
// blanks (' ' and NUL) and for the bytes that are not their own form: the
// upper half (UTF-8), and for JSON also control codes, quotes and
// backslashes.  The chunk is copied to out as it is meanwhile.
struct chunk_bits {
  unsigned blank, special;
};
#if defined(__SSE2__)
// Sixteen bytes at once, as every x86-64 processor can.
constexpr std::size_t CHUNK = 16;
template <bool JSON>
chunk_bits copy_chunk(const u8* from, char* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
  // Compared as signed bytes, the upper half is below 0 and below 0x20.
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(JSON ? 0x20 : 0));
  if (JSON)
    special = _mm_or_si128(special,
                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return {static_cast<unsigned>(_mm_movemask_epi8(blank)), static_cast<unsigned>(_mm_movemask_epi8(special))};
}
#else
// Eight bytes at once read as a little-endian word: the high bit of each
// byte that is zero (exactly, no borrow from one byte into the next,
// unlike any_below), then the high bits gathered, bit i for byte i.
constexpr std::size_t CHUNK = 8;
constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7F;
constexpr std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & LOW7) + LOW7) | x) & HIGH; }
constexpr unsigned gather(std::uint64_t high_bits) {
  return static_cast<unsigned>(((high_bits >> 7) * 0x0102040810204080) >> 56);
}
static_assert(gather(0x8000000000000080) == 0x81 && zero_bytes(0x0100200000FF0001) == 0x0080008080008000);
template <bool JSON>
chunk_bits copy_chunk(const u8* from, char* out) {
  std::memcpy(out, from, 8);
  const std::uint64_t x = get_u64(from);
  std::uint64_t special = x & HIGH;
  if (JSON) special |= zero_bytes(x & (ONES * 0xE0)) | zero_bytes(x ^ (ONES * '"')) | zero_bytes(x ^ (ONES * '\\'));
  return {gather(zero_bytes(x) | zero_bytes(x ^ (ONES * ' '))), gather(special)};
}
#endif

// A field of CHUNK to 63 bytes: copied whole, chunk by chunk (the last
// ending at the field's end, overlapping the one before), its text's
// length found from the blanks, and only the special bytes within it
// written again through the table.
template <const std::array<byte_form, 256>& FORMS, bool (*PLAIN8)(std::uint64_t), bool JSON>
char* put_field(std::span<const u8> field, char* out) {
  if (field.size() < CHUNK || field.size() > 63) return put_forms<FORMS, PLAIN8>(trimmed_field(field), out);
  std::uint64_t nonblank = 0, special = 0;
  for (std::size_t at = 0;; at += CHUNK) {
    if (at + CHUNK > field.size()) at = field.size() - CHUNK;
    const chunk_bits b = copy_chunk<JSON>(field.data() + at, out + at);
    const std::uint64_t all = (std::uint64_t{1} << CHUNK) - 1;
    nonblank |= (~std::uint64_t{b.blank} & all) << at;
    special |= std::uint64_t{b.special} << at;
    if (at + CHUNK == field.size()) break;
  }
  const auto n = static_cast<std::size_t>(64 - std::countl_zero(nonblank));  // the text's length
  special &= (std::uint64_t{1} << n) - 1;
  if (special == 0) return out + n;
  // The plain bytes before the first special one stay as copied.
  const auto plain = static_cast<std::size_t>(std::countr_zero(special));
  return put_forms<FORMS, PLAIN8>(field.subspan(plain, n - plain), out + plain);
}

}  // namespace

char* put_utf8(std::span<const u8> text, char* out) { return put_forms<UTF8_FORMS, ascii8>(text, out); }
char* put_json_text(std::span<const u8> text, char* out) { return put_forms<JSON_FORMS, json_plain8>(text, out); }
char* put_utf8_field(std::span<const u8> field, char* out) { return put_field<UTF8_FORMS, ascii8, false>(field, out); }
char* put_json_field(std::span<const u8> field, char* out) {
  return put_field<JSON_FORMS, json_plain8, true>(field, out);
}

std::string cp437_to_utf8(std::span<const u8> text) {
  // A stored field through a buffer on the stack, so that the string is
  // made at its size (short ones need no allocation).
  if (text.size() <= 64) {
    char b[64 * MAX_UTF8_PER_BYTE];
    return std::string(b, put_utf8(text, b));
  }
  std::string out(text.size() * MAX_UTF8_PER_BYTE, '\0');
  out.resize(static_cast<std::size_t>(put_utf8(text, out.data()) - out.data()));
  return out;
}

std::span<const u8> trimmed_field(std::span<const u8> field) {
  std::size_t n = field.size();
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  return field.first(n);
}

std::string field_text(std::span<const u8> field) { return cp437_to_utf8(trimmed_field(field)); }

std::string key_for_message(std::span<const u8> key) {
  return quoted_key(key, [](std::string& s, u8 b) { append_utf8(s, cp437_char(b)); });
}
