#include "fields/format.h"

#include <cstdio>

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

void format_decimal(field_text& out, double value, int width, int decimals) {
  field_text fmt{};
  if (decimals > 0)
    std::snprintf(fmt.data(), fmt.size(), "%%%d.%dlf", width + decimals + 1, decimals);
  else
    std::snprintf(fmt.data(), fmt.size(), "%%%d.0lf", width);
  std::snprintf(out.data(), out.size(), fmt.data(), value);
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
