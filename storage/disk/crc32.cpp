#include "storage/disk/crc32.h"

#include <array>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// CRC-32 (the polynomial of zlib and Ethernet) eight bytes at a time:
// table k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
  return t;
}
constexpr auto CRC_TABLES = make_crc_tables();

#if defined(__x86_64__)
// CRC-32 of whole 16-byte blocks by carry-less multiplication (folding,
// after Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ"): about 12 times the tables' speed, which matters to a
// change's encoding, whose checksums cover every byte it writes twice
// (its pages as they stood, then the change).  The constants are powers
// of x modulo the polynomial, bit-reflected: x^(4*128+32) and x^(4*128-32)
// to fold four blocks ahead, x^(128+32) and x^(128-32) to fold one, x^64
// to go from 64 bits to 32, then Barrett's reduction (mu, P).
__attribute__((target("pclmul,sse2"))) inline __m128i fold_into(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// crc: the running value (not inverted); n at least 64, a multiple of 16.
__attribute__((target("pclmul,sse2"))) std::uint32_t crc32_folded(const u8* p, std::size_t n, std::uint32_t crc) {
  const auto load = [](const u8* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  __m128i k = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    x1 = fold_into(x1, k, load(p));
    x2 = fold_into(x2, k, load(p + 16));
    x3 = fold_into(x3, k, load(p + 32));
    x4 = fold_into(x4, k, load(p + 48));
  }
  k = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  x1 = fold_into(fold_into(fold_into(x1, k, x2), k, x3), k, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold_into(x1, k, load(p));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x10), _mm_srli_si128(x1, 8));
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), _mm_set_epi64x(0, 0x163cd6124), 0x00),
                     _mm_srli_si128(x1, 4));
  k = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x1, t), 4)));
}

// Asked during this file's static initialisation, which may come before
// the runtime's own look at the processor: it is made to look first.
const bool HAS_PCLMUL = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul"));
#endif

}  // namespace

std::uint32_t crc32(std::span<const u8> bytes, std::uint32_t crc) {
  const auto& t = CRC_TABLES;
  crc = ~crc;
  const u8* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(__x86_64__)
  if (HAS_PCLMUL && n >= 64) {
    const std::size_t blocks = n & ~std::size_t{15};
    crc = crc32_folded(p, blocks, crc);
    p += blocks;
    n -= blocks;
  }
#endif
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; ++p, --n) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
