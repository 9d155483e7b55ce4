#include "fields/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "console/screen.h"

// The format texts are built from templates with the width filled in, so
// that a width of 2 gives "%2ld" and 2 decimals "%5.2lf".
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Texts too long for their 20 bytes are cut on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

void format_long(field_text& out, std::int32_t value, int width) {
  field_text fmt{};
  std::snprintf(fmt.data(), fmt.size(), "%%%dld", width);
  std::snprintf(out.data(), out.size(), fmt.data(), static_cast<long>(value));
}

// The shop's amounts are the shop's, written with a point whatever the
// locale's number format says: to_chars never looks at the locale.  It
// rounds as printf's %.*f does, and the text is right-aligned the same way.
void format_decimal(field_text& out, double value, int width, int decimals) {
  decimals = std::max(decimals, 0);
  const int total = decimals > 0 ? width + decimals + 1 : width;
  // Room for the longest double in fixed notation, with its decimals.
  char digits[330 + FIELD_TEXT];
  const auto r =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, std::min(decimals, FIELD_TEXT));
  const int len = r.ec == std::errc{} ? static_cast<int>(r.ptr - digits) : 0;
  const int pad = std::clamp(total - len, 0, FIELD_TEXT - 1);
  const int kept = std::min(len, FIELD_TEXT - 1 - pad);
  std::memset(out.data(), ' ', static_cast<std::size_t>(pad));
  std::memcpy(out.data() + pad, digits, static_cast<std::size_t>(kept));
  out[static_cast<std::size_t>(pad + kept)] = '\0';
}

void format_date(field_text& out, std::uint16_t date) {
  std::snprintf(out.data(), out.size(), "%02d.%02d.%02d", date % 32, (date >> 5) % 16, date >> 9);
}

void show_long(int col, int row, std::int32_t value, int width) {
  field_text t{};
  format_long(t, value, width);
  put_text(col, row, t.data());
}

void show_decimal(int col, int row, double value, int width, int decimals) {
  field_text t{};
  format_decimal(t, value, width, decimals);
  put_text(col, row, t.data());
}

void show_date(int col, int row, std::uint16_t date) {
  field_text t{};
  format_date(t, date);
  put_text(col, row, t.data());
}
