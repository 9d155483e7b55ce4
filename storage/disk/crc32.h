#pragma once
// CRC-32, the polynomial of zlib and Ethernet: what the journal and
// removed.dat check their records with, and what sync sums pages by.
#include <cstdint>
#include <span>

#include "storage/disk/bytes.h"

std::uint32_t crc32(std::span<const u8> bytes, std::uint32_t crc = 0);
