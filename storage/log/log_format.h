#pragma once
// videoshop.journal, the write-ahead log: its layout, defined once for the
// writer (storage/log/log_writer.cpp) and the one reader (storage/log/log_reader.cpp)
// that the program, `videoshop-admin check` and `repair` share.  The
// protocol that writes it is described at the top of storage/log/log_writer.cpp.
//
// All integers little-endian.  CRC-32 is the polynomial of zlib.
//
// The log: a header, then changes one after another, each closed by a
// commit mark.  Bytes after the last whole change are what is left of a
// change cut short, or of an earlier log that the file held before.
//
// Header, LOG_HEADER_SIZE bytes, at offset 0:
//   OFFSET SIZE DESCRIPTION
//   0      8    magic "VSWAL003"
//   8      4    salt: chosen at random whenever a log starts; every change
//               of this log carries it, so bytes of any earlier log read as
//               no change of this one
//   12     24   size in bytes of each of the six files when the log
//               started (6 x 4, in file-number order)
//   36     4    CRC-32 of misc.dat's first page (512 bytes, zeros past its
//               end) when the log started
//   40     4    CRC-32 of bytes 0-39
//
// A change, CHANGE_HEAD + entries + MARK_SIZE bytes:
//   0      4    magic "VSCH"
//   4      4    salt, as in the header
//   8      4    sequence number: 1 for the log's first change, then +1
//   12     4    length of the change in bytes, commit mark included
//   16     ...  entries, one per run of whole 512-byte pages written:
//                 0    1   file number (0 transaction.dat, 1 customer.dat,
//                          2 customer.idx, 3 video.dat, 4 video.idx,
//                          5 misc.dat)
//                 1    1   flags: 0, or E_HAS_BEFORE: the bytes as they
//                          stood before follow the checksums
//                 2    2   zero
//                 4    4   byte offset in that file, a multiple of 512
//                 8    4   length n, 1 .. MAX_ENTRY: the pages' bytes as
//                          the change left them, the last page cut at the
//                          file's end
//                 12   4k  for each of the k = ceil(n / 512) pages, the
//                          CRC-32 of its 512 bytes as they stood before
//                          the change (zeros past the file's end then)
//                 ..   n   with E_HAS_BEFORE: the n bytes as they stood
//                          before the change (zeros past the file's end)
//                 ..   n   the bytes written there
//   then the commit mark, the last MARK_SIZE bytes of the change:
//                 0    8   magic "VSCOMMIT"
//                 8    4   salt, as in the header
//                 12   4   sequence number, as in the change's head
//                 16   4   CRC-32 of the change's bytes before this field
//                 20   4   CRC-32 of the mark's bytes 0-19, so that a mark
//                          met on its own can be told from other bytes
//
// A log belongs to its files by what they hold, not by where they lie, so
// a copy of the directory (new inode numbers, another disk) keeps its
// journal: each page a log writes must hold, when the log is read, the
// bytes it held before the log's first change of that page (its checksum)
// or the bytes one of the log's changes left in it, up to the file's end
// (a page's bytes can reach the disk without the size a write of the
// same change gave its file); misc.dat, which every
// log is tied to whether it writes it or not, likewise from the header's
// checksum; each file is at least as long as when the log started and no
// longer than its changes made it.
// The pages are 512 bytes, the disk's smallest write, so a power loss
// leaves each page as one of those versions.  A kill does too where the
// pages reach the files by pwrite, which a signal cannot cut inside a
// page; but a copy into a writable mapping of a file (the program without
// the syncs) can be cut at any byte.  Such a change's entries carry their
// bytes as they stood (E_HAS_BEFORE), and a page of the log's last change
// whose entry carries them may hold, byte for byte, either those or the
// change's own: the copy the kill cut, which making the change again
// finishes.  Only the last change: the copy of a change starts after it
// is whole in the journal and ends before the next is appended.  And only
// while the change has no copied mark: the same mix is also what a later
// change leaves that set part of such a page back, with an older journal
// put back beside those files, and that log must be refused.
//
// The copied mark, COPIED_SIZE bytes right after a change whose entries
// carry the bytes as they stood (not part of the change: its length stops
// before it):
//   0      8    magic "VSCOPIED"
//   8      4    salt, as in the header
//   12     4    the change's sequence number
//   16     4    CRC-32 of bytes 0-15
// The change is appended with these bytes zero; once every copy of it is
// in the files the writer fills them in, through a mapping of the journal
// (no system call), and the next change is appended over them.  A start
// without the syncs that makes a log again and keeps it writes the mark
// after its last change too, once it has made every page of it.  Only the
// log's last finished change can have one that reads as one; a change
// without it may have been cut inside its copy.
//
// Why the mark exists, by an example.  A video's category is "AB"; the
// program without the syncs changes it to "XY" (change 7, its entry
// carrying "AB" as it stood) and copies "XY" into the mapping.
//   - Killed inside the copy: the page holds "XB".  Change 7 is the log's
//     last and has no mark, so "XB" (each byte "AB"'s or "XY"'s) is the
//     cut copy, and the start makes change 7 again: "XY".
//   - Not killed: the copy ends, the mark follows change 7.  Later the
//     clerk sets the category to "XB" (change 8, in a later log), and the
//     owner puts the journal holding change 7 back beside these files (a
//     backup's journal restored alone).  The page holds "XB" again, but
//     now it is a finished later edit, not a cut copy: change 7's mark
//     says its copy was whole, so the page is held to the strict rule
//     ("AB" or "XY"), the log does not fit, and the program refuses it
//     instead of undoing the edit.
//
// The journal of the build before (magic "VSWAL002", a 132-byte header
// with the files' inode numbers, entries of any bytes without checksums)
// is read so that repair can make its changes; the program refuses it.
#include <array>
#include <cstddef>
#include <cstdint>

namespace log_format {

inline constexpr const char* NAME = "videoshop.journal";
inline constexpr int FILES = 6;

inline constexpr std::array<std::uint8_t, 8> HEADER_MAGIC = {'V', 'S', 'W', 'A', 'L', '0', '0', '3'};
inline constexpr std::size_t H_SALT = 8;
inline constexpr std::size_t H_SIZES = 12;
inline constexpr std::size_t H_MISC_CRC = H_SIZES + 4 * FILES;
inline constexpr std::size_t H_CRC = H_MISC_CRC + 4;
inline constexpr std::size_t LOG_HEADER_SIZE = H_CRC + 4;
static_assert(H_MISC_CRC == 36 && H_CRC == 40 && LOG_HEADER_SIZE == 44);

// The page a log entry is made of, and whose checksum it carries.
inline constexpr std::size_t LOG_PAGE = 512;

// The build before's header: the same magic up to its last byte, the
// sizes where they are now, its checksum at 128 over bytes 0-127.
inline constexpr std::array<std::uint8_t, 8> V2_MAGIC = {'V', 'S', 'W', 'A', 'L', '0', '0', '2'};
inline constexpr std::size_t V2_H_CRC = 128;
inline constexpr std::size_t V2_HEADER_SIZE = 132;

inline constexpr std::array<std::uint8_t, 4> CHANGE_MAGIC = {'V', 'S', 'C', 'H'};
inline constexpr std::size_t C_SALT = 4;
inline constexpr std::size_t C_SEQ = 8;
inline constexpr std::size_t C_LENGTH = 12;
inline constexpr std::size_t CHANGE_HEAD = 16;

inline constexpr std::size_t E_FILE = 0;
inline constexpr std::size_t E_POS = 4;
inline constexpr std::size_t E_LENGTH = 8;
inline constexpr std::size_t E_FLAGS = 1;
inline constexpr std::uint8_t E_HAS_BEFORE = 1;
inline constexpr std::size_t ENTRY_HEAD = 12;
inline constexpr std::uint32_t MAX_ENTRY = 1u << 20;
static_assert(MAX_ENTRY % LOG_PAGE == 0);

inline constexpr std::array<std::uint8_t, 8> MARK_MAGIC = {'V', 'S', 'C', 'O', 'M', 'M', 'I', 'T'};
inline constexpr std::size_t M_SALT = 8;
inline constexpr std::size_t M_SEQ = 12;
inline constexpr std::size_t M_CHANGE_CRC = 16;
inline constexpr std::size_t M_MARK_CRC = 20;
inline constexpr std::size_t MARK_SIZE = 24;

inline constexpr std::array<std::uint8_t, 8> COPIED_MAGIC = {'V', 'S', 'C', 'O', 'P', 'I', 'E', 'D'};
inline constexpr std::size_t K_SALT = 8;
inline constexpr std::size_t K_SEQ = 12;
inline constexpr std::size_t K_CRC = 16;
inline constexpr std::size_t COPIED_SIZE = 20;

// No log the program writes is longer: it checkpoints long before (see
// log_writer.cpp).  A longer file is refused unread, so reading a log is
// bounded in memory and time.
inline constexpr std::size_t MAX_LOG = 64u << 20;

// The journal of earlier builds: one change, rewritten from offset 0 for
// every change, its header cleared (8 zero bytes) once the change was made.
inline constexpr std::array<std::uint8_t, 8> OLD_MAGIC = {'V', 'S', 'J', 'R', 'N', 'L', '0', '1'};

}  // namespace log_format
