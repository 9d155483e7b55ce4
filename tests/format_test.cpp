/*
 * Checks that the format functions write right-aligned fixed-width text for whole numbers, amounts
 * and packed dates into a field_text buffer, and that the show functions put exactly that text on
 * the scripted screen.
 */
#include <gtest/gtest.h>

#include <limits>

#include "console/scripted.h"
#include "console/screen.h"
#include "fields/format.h"

namespace {

TEST(Format, WholeNumbersRightAlignedInTheirWidth) {
  struct row {
    std::int32_t v;
    int width;
    const char* text;
  };
  // Width pads on the left but never cuts a longer number; the most negative int32 is written in
  // full.
  const row cases[] = {{0, 2, " 0"},
                       {7, 2, " 7"},
                       {42, 2, "42"},
                       {123, 2, "123"},
                       {-5, 2, "-5"},
                       {-2147483647 - 1, 2, "-2147483648"},
                       {5, 25, "                   "}};
  for (const row& r : cases) {
    field_text t{};
    format_long(t, r.v, r.width);
    EXPECT_STREQ(t.data(), r.text) << r.v;
  }
}

TEST(Format, AmountsWithTheirDecimals) {
  struct row {
    double v;
    int width, decimals;
    const char* text;
  };
  // Width is the least count of digits before the point and decimals are rounded: 2.499 gives "
  // 2.50", 7.6 with no decimals gives "  8".
  const row cases[] = {{0.0, 2, 2, " 0.00"},    {3.5, 2, 2, " 3.50"}, {12.5, 2, 2, "12.50"}, {2.499, 2, 2, " 2.50"},
                       {150.0, 2, 2, "150.00"}, {7.6, 3, 0, "  8"},   {-1.5, 2, 2, "-1.50"}};
  for (const row& r : cases) {
    field_text t{};
    format_decimal(t, r.v, r.width, r.decimals);
    EXPECT_STREQ(t.data(), r.text) << r.v;
  }
}

TEST(Format, AHugeAmountIsCutToTheBufferNeverPastIt) {
  field_text t{};
  // Filled with 'x' so that a missing terminator would show.
  t.fill('x');
  format_decimal(t, 1e300, 2, 2);
  EXPECT_EQ(t.back(), '\0');
  EXPECT_EQ(std::string(t.data()).size(), 19u);
  format_decimal(t, std::numeric_limits<double>::quiet_NaN(), 2, 2);
  EXPECT_EQ(t.back(), '\0');
}

TEST(Format, DatesAsDayMonthYear) {
  field_text t{};
  // Dates pack as year*512 + month*32 + day, so 0xA021 is 80*512 + 1*32 + 1; out-of-range fields
  // print as stored.
  format_date(t, 0xA021);
  EXPECT_STREQ(t.data(), "01.01.80");
  format_date(t, 0);
  EXPECT_STREQ(t.data(), "00.00.00");
  format_date(t, static_cast<std::uint16_t>(99 * 512 + 12 * 32 + 24));
  EXPECT_STREQ(t.data(), "24.12.99");
  format_date(t, 0xFFFF);
  EXPECT_STREQ(t.data(), "31.15.127");
}

TEST(Format, ShowWritesExactlyTheTextAndNothingAround) {
  scripted_console con;
  init_screen();
  put_text(30, 9, "abcdefgh");
  show_decimal(30, 9, 2.5, 2, 2);
  EXPECT_EQ(scripted_console::row_text(9, 30, 8), " 2.50fgh");
  cur_row = 9;
  // Row -1 writes on cur_row, row 9 here.
  show_long(40, -1, 42, 2);
  EXPECT_EQ(scripted_console::row_text(9, 40, 2), "42");
  show_date(0, 3, 0xA021);
  EXPECT_EQ(scripted_console::row_text(3, 0, 9), std::string("01.01.80") + '\0');
}

}  // namespace
