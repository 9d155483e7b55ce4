/*
 * Each integer is built from single bytes or split into them, lowest byte first, so the buffer is
 * never cast. Signed values pass through unsigned ones, and doubles travel as their 64-bit
 * pattern.
 */
#pragma once
// Little-endian encoding of the integers and amounts stored in the files,
// independent of the host's byte order and alignment.
#include <bit>
#include <cstdint>
#include <cstring>

using u8 = unsigned char;

inline std::int32_t get_i32(const u8* p) {
  // Shifting unsigned values keeps every shift defined, and the final conversion wraps, so bytes
  // FF FF FF FF read as -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}
inline void put_i32(u8* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<u8>(u);
  p[1] = static_cast<u8>(u >> 8);
  p[2] = static_cast<u8>(u >> 16);
  p[3] = static_cast<u8>(u >> 24);
}
inline std::uint16_t get_u16(const u8* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline void put_u16(u8* p, std::uint16_t v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline std::int16_t get_i16(const u8* p) { return static_cast<std::int16_t>(get_u16(p)); }
inline void put_i16(u8* p, std::int16_t v) { put_u16(p, static_cast<std::uint16_t>(v)); }
inline std::uint32_t get_u32(const u8* p) { return static_cast<std::uint32_t>(get_i32(p)); }
inline void put_u32(u8* p, std::uint32_t v) { put_i32(p, static_cast<std::int32_t>(v)); }
inline std::uint64_t get_u64(const u8* p) {
  std::uint64_t u = 0;
  // Reading from byte 7 down leaves p[0] in the lowest eight bits, so bytes 01 00 00 00 00 00 00
  // 00 give 1.
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  return u;
}
inline void put_u64(u8* p, std::uint64_t u) {
  for (int i = 0; i < 8; ++i, u >>= 8) p[i] = static_cast<u8>(u);
}
// The bit pattern is kept as it is, so NaN and infinities come back unchanged.
inline double get_f64(const u8* p) { return std::bit_cast<double>(get_u64(p)); }
inline void put_f64(u8* p, double v) { put_u64(p, std::bit_cast<std::uint64_t>(v)); }
