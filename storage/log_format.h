#pragma once
// videoshop.journal, the write-ahead log: its layout, defined once for the
// writer (storage/file_set.cpp) and the one reader (storage/journal.cpp)
// that the program, `videoshop-admin check` and `repair` share.  The
// protocol that writes it is described at the top of storage/file_set.cpp.
//
// All integers little-endian.  CRC-32 is the polynomial of zlib.
//
// The log: a header, then changes one after another, each closed by a
// commit mark.  Bytes after the last whole change are what is left of a
// change cut short, or of an earlier log that the file held before.
//
// Header, HEADER_SIZE bytes, at offset 0:
//   OFFSET SIZE DESCRIPTION
//   0      8    magic "VSWAL002"
//   8      4    salt: chosen at random whenever a log starts; every change
//               of this log carries it, so bytes of any earlier log read as
//               no change of this one
//   12     24   size in bytes of each of the six files when the log
//               started (6 x 4, in file-number order)
//   36     48   inode number of each of the six files (6 x 8)
//   84     44   misc.dat's first 44 bytes when the log started (zeros past
//               its end)
//   128    4    CRC-32 of bytes 0-127
//
// A change, CHANGE_HEAD + entries + MARK_SIZE bytes:
//   0      4    magic "VSCH"
//   4      4    salt, as in the header
//   8      4    sequence number: 1 for the log's first change, then +1
//   12     4    length of the change in bytes, commit mark included
//   16     ...  entries, one per run of bytes written:
//                 0    1   file number (0 transaction.dat, 1 customer.dat,
//                          2 customer.idx, 3 video.dat, 4 video.idx,
//                          5 misc.dat)
//                 1    3   zero
//                 4    4   byte offset in that file
//                 8    4   length n, 1 .. MAX_ENTRY
//                 12   n   the bytes written there
//   then the commit mark, the last MARK_SIZE bytes of the change:
//                 0    8   magic "VSCOMMIT"
//                 8    4   salt, as in the header
//                 12   4   sequence number, as in the change's head
//                 16   4   CRC-32 of the change's bytes before this field
//                 20   4   CRC-32 of the mark's bytes 0-19, so that a mark
//                          met on its own can be told from other bytes
#include <array>
#include <cstddef>
#include <cstdint>

namespace log_format {

inline constexpr const char* NAME = "videoshop.journal";
inline constexpr int FILES = 6;

inline constexpr std::array<std::uint8_t, 8> HEADER_MAGIC = {'V', 'S', 'W', 'A', 'L', '0', '0', '2'};
inline constexpr std::size_t H_SALT = 8;
inline constexpr std::size_t H_SIZES = 12;
inline constexpr std::size_t H_INODES = H_SIZES + 4 * FILES;
inline constexpr std::size_t H_MISC = H_INODES + 8 * FILES;
inline constexpr std::size_t MISC_BYTES = 44;
inline constexpr std::size_t H_CRC = H_MISC + MISC_BYTES;
inline constexpr std::size_t HEADER_SIZE = H_CRC + 4;
static_assert(H_INODES == 36 && H_MISC == 84 && H_CRC == 128 && HEADER_SIZE == 132);

inline constexpr std::array<std::uint8_t, 4> CHANGE_MAGIC = {'V', 'S', 'C', 'H'};
inline constexpr std::size_t C_SALT = 4;
inline constexpr std::size_t C_SEQ = 8;
inline constexpr std::size_t C_LENGTH = 12;
inline constexpr std::size_t CHANGE_HEAD = 16;

inline constexpr std::size_t E_FILE = 0;
inline constexpr std::size_t E_POS = 4;
inline constexpr std::size_t E_LENGTH = 8;
inline constexpr std::size_t ENTRY_HEAD = 12;
inline constexpr std::uint32_t MAX_ENTRY = 1u << 20;

inline constexpr std::array<std::uint8_t, 8> MARK_MAGIC = {'V', 'S', 'C', 'O', 'M', 'M', 'I', 'T'};
inline constexpr std::size_t M_SALT = 8;
inline constexpr std::size_t M_SEQ = 12;
inline constexpr std::size_t M_CHANGE_CRC = 16;
inline constexpr std::size_t M_MARK_CRC = 20;
inline constexpr std::size_t MARK_SIZE = 24;

// No log the program writes is longer: it checkpoints long before (see
// file_set.cpp).  A longer file is refused unread, so reading a log is
// bounded in memory and time.
inline constexpr std::size_t MAX_LOG = 64u << 20;

// The journal of earlier builds: one change, rewritten from offset 0 for
// every change, its header cleared (8 zero bytes) once the change was made.
inline constexpr std::array<std::uint8_t, 8> OLD_MAGIC = {'V', 'S', 'J', 'R', 'N', 'L', '0', '1'};

}  // namespace log_format
