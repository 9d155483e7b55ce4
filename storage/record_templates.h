#pragma once
// The bytes a new record starts from, before its fields are typed or
// imported: links NIL, text fields blank, dates 01.01.80 (0xA021), a
// customer without transactions.  The screens copy them into their
// buffers; videoshop-admin import fills them from its rows.
#include <array>

#include "storage/disk/layout.h"

inline constexpr std::uint16_t TEMPLATE_DATE = 0xA021;  // 01.01.80

constexpr std::array<u8, VIDEO_LEN> make_video_template() {
  std::array<u8, VIDEO_LEN> r{};
  for (int i = 0; i < LINKS_SIZE; ++i) r[i] = 0xFF;
  for (int i = 0; i < TEXT_LEN; ++i) r[V_TITLE + i] = ' ';
  r[V_RELEASE_DATE] = TEMPLATE_DATE & 0xFF;
  r[V_RELEASE_DATE + 1] = TEMPLATE_DATE >> 8;
  for (int i = 0; i < TEXT_LEN; ++i) r[V_CATEGORY + i] = ' ';
  return r;
}

constexpr std::array<u8, CUSTOMER_LEN> make_customer_template() {
  std::array<u8, CUSTOMER_LEN> r{};
  for (int i = 0; i < CUSTOMER_LEN; ++i) r[i] = ' ';
  for (int i = 0; i < LINKS_SIZE; ++i) r[i] = 0xFF;
  for (int i = C_FIRST_TRANSACTION; i < C_ADDRESS3; ++i) r[i] = 0xFF;
  return r;
}

constexpr std::array<u8, TRANSACTION_LEN> make_transaction_template() {
  std::array<u8, TRANSACTION_LEN> r{};
  for (int i = 0; i < T_TYPE; ++i) r[i] = 0xFF;
  r[T_TYPE] = ' ';
  r[T_TYPE + 1] = 0;
  r[T_DATE] = TEMPLATE_DATE & 0xFF;
  r[T_DATE + 1] = TEMPLATE_DATE >> 8;
  for (int i = T_FILM_TITLE; i < TRANSACTION_LEN; ++i) r[i] = ' ';
  return r;
}

inline constexpr std::array<u8, VIDEO_LEN> VIDEO_TEMPLATE_BYTES = make_video_template();
inline constexpr std::array<u8, CUSTOMER_LEN> CUSTOMER_TEMPLATE_BYTES = make_customer_template();
inline constexpr std::array<u8, TRANSACTION_LEN> TRANSACTION_TEMPLATE_BYTES = make_transaction_template();
