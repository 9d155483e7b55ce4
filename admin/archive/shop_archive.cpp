/*
 * Writes and reads a backup as a ustar archive. write_archive sends each member through
 * write_member: a 512-byte header from make_header, the bytes, and zero padding to a whole block;
 * two zero blocks close the archive. read_archive walks the headers and checks each one's
 * checksum, magic, name, type and size with octal_field and text_field before it takes the body.
 * It refuses with a message naming the member, quoted through shown. manifest_value picks one
 * "name: value" line out of the manifest text.
 */
#include "admin/archive/shop_archive.h"

#include "storage/removed_log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// The ustar header's fields: offset and length.
constexpr std::size_t BLOCK = 512;
constexpr std::size_t NAME = 0, NAME_LEN = 100;
constexpr std::size_t MODE = 100, UID = 108, GID = 116, SIZE = 124, MTIME = 136, CHKSUM = 148, TYPEFLAG = 156;
constexpr std::size_t LINKNAME = 157, MAGIC = 257, VERSION = 263, PREFIX = 345, PREFIX_LEN = 155;

using header = std::array<char, BLOCK>;

// Fills the field from its last digit back, so a small number gets leading zeros: width 8 and 0644
// give "0000644" and a NUL.
void put_octal(header& h, std::size_t at, std::size_t width, std::uint64_t v) {
  // width - 1 digits and a NUL (the sizes and times written fit).
  for (std::size_t i = width - 1; i-- > 0; v >>= 3) h[at + i] = static_cast<char>('0' + (v & 7));
  h[at + width - 1] = 0;
}

// Sums all 512 bytes as unsigned, counting the eight checksum bytes as blanks. The same sum
// therefore comes out whether that field is still zero (while writing) or already filled (while
// reading).
unsigned checksum_of(const u8* b) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) sum += (i >= CHKSUM && i < CHKSUM + 8) ? ' ' : b[i];
  return sum;
}

header make_header(const std::string& name, std::uint64_t size, std::time_t taken) {
  header h{};
  std::copy(name.begin(), name.end(), h.begin() + NAME);
  put_octal(h, MODE, 8, 0644);
  put_octal(h, UID, 8, 0);
  put_octal(h, GID, 8, 0);
  put_octal(h, SIZE, 12, size);
  // A time before the epoch is written as 0 rather than wrapping to a huge unsigned number.
  put_octal(h, MTIME, 12, static_cast<std::uint64_t>(taken < 0 ? 0 : taken));
  h[TYPEFLAG] = '0';
  std::memcpy(h.data() + MAGIC, "ustar", 6);
  std::memcpy(h.data() + VERSION, "00", 2);
  // The checksum field is still zero here, and checksum_of counts it as eight blanks either way,
  // so the sum written matches the one read_archive recomputes.
  const unsigned sum = checksum_of(reinterpret_cast<const u8*>(h.data()));
  put_octal(h, CHKSUM, 7, sum);  // six digits, a NUL, a blank
  h[CHKSUM + 7] = ' ';
  return h;
}

void write_member(std::ostream& out, const std::string& name, std::span<const u8> bytes, std::time_t taken) {
  const header h = make_header(name, bytes.size(), taken);
  out.write(h.data(), BLOCK);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  static const std::array<char, BLOCK> zeros{};
  // Pads the body to a whole block: 700 bytes leave 188 in the last block and get 324 zeros, while
  // a body of 0 or 1024 bytes gets none.
  if (const std::size_t pad = (BLOCK - bytes.size() % BLOCK) % BLOCK; pad > 0)
    out.write(zeros.data(), static_cast<std::streamsize>(pad));
}

// An octal field: digits, then NULs or blanks to its end (leading blanks
// allowed, as some tars write them).  Nothing for anything else, base-256
// numbers included.
std::optional<std::uint64_t> octal_field(const u8* f, std::size_t len) {
  std::size_t i = 0;
  while (i < len && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    // Refuses once v reaches 2^60, before v * 8 + 7 could pass 64 bits.
    if (v >> 60) return std::nullopt;
    v = v * 8 + (f[i] - '0');
  }
  for (; i < len; ++i)
    if (f[i] != 0 && f[i] != ' ') return std::nullopt;
  // A field of only blanks or NULs has no digits and is refused rather than read as 0.
  if (digits == 0) return std::nullopt;
  return v;
}

// A NUL-ended text field (or one that fills its field).
std::string text_field(const u8* f, std::size_t len) {
  const u8* end = std::find(f, f + len, 0);
  return std::string(f, end);
}

// Writes control bytes, DEL and backslash as \xNN, so a name taken from the archive cannot put
// line breaks or terminal controls into a message: "a\nb" shows as 'a\x0Ab'.
std::string shown(const std::string& name) {
  std::string s;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  return "'" + s + "'";
}

}  // namespace

void write_archive(std::ostream& out, const std::string& manifest, const shop_image& files,
                   const std::optional<std::vector<u8>>& removed, std::time_t taken) {
  write_member(out, MANIFEST_NAME, {reinterpret_cast<const u8*>(manifest.data()), manifest.size()}, taken);
  for (std::size_t i = 0; i < FILE_COUNT; ++i) write_member(out, FILE_NAMES[i], files[i], taken);
  if (removed) write_member(out, REMOVED_LOG_NAME, *removed, taken);
  // Two zero blocks end the archive; read_archive stops at the first all-zero header.
  static const std::array<char, 2 * BLOCK> end{};
  out.write(end.data(), static_cast<std::streamsize>(end.size()));
}

std::optional<archive_contents> read_archive(std::span<const u8> bytes, std::string& error) {
  archive_contents c;
  // Sets error and gives an empty result, so each check below refuses in one return.
  const auto refuse = [&error](std::string why) {
    error = std::move(why);
    return std::optional<archive_contents>();
  };
  per_file<bool> found{};
  bool manifest = false;
  std::size_t at = 0;
  for (int member = 1;; ++member) {
    // With fewer than 512 bytes left, stopping exactly at the end is taken as the end of the
    // archive. The error text set here is cleared on success or replaced by a later refusal. Part
    // of a header left over is refused.
    if (at + BLOCK > bytes.size()) {
      error = at == bytes.size() ? "ends without the two empty blocks that end an archive"
                                 : "ends inside the header of member " + std::to_string(member);
      // An archive cut short after its last member is still whole in what
      // it holds; every member must still be there (below).
      if (at == bytes.size()) break;
      return std::nullopt;
    }
    const u8* h = bytes.data() + at;
    // An all-zero block marks the end; nothing after it is read.
    if (std::all_of(h, h + BLOCK, [](u8 b) { return b == 0; })) break;
    const std::string where = "member " + std::to_string(member);
    const auto sum = octal_field(h + CHKSUM, 8);
    // A checksum field that is missing or not octal fails the same way as a wrong sum.
    if (!sum || *sum != checksum_of(h))
      return refuse(where + ": its header's checksum does not match (not a tar archive, or damaged)");
    if (std::memcmp(h + MAGIC, "ustar", 5) != 0) return refuse(where + ": not a ustar header");
    const std::string name = text_field(h + NAME, NAME_LEN);
    // A ustar prefix or a slash in the name both mean a path; the message quotes the prefix joined
    // to the name.
    if (text_field(h + PREFIX, PREFIX_LEN) != "" || name.find('/') != std::string::npos)
      return refuse(where + " " + shown(text_field(h + PREFIX, PREFIX_LEN) + name) +
                    ": a path; a backup holds only the shop's files and " + MANIFEST_NAME);
    const u8 type = h[TYPEFLAG];
    // Type '0' and the older NUL type both mean a plain file; every other type is named in the
    // refusal.
    if (type != '0' && type != 0) {
      const char* what = type == '1'                  ? "a hard link"
                         : type == '2'                ? "a symbolic link"
                         : type == '5'                ? "a directory"
                         : type == '3' || type == '4' ? "a device"
                         : type == '6'                ? "a FIFO"
                                                      : "not a plain file";
      return refuse(where + " " + shown(name) + " is " + what + ": a backup holds only plain files");
    }
    if (h[LINKNAME] != 0)
      return refuse(where + " " + shown(name) + " names a link target: a backup holds only plain files");
    const auto size = octal_field(h + SIZE, 12);
    if (!size) return refuse(where + " " + shown(name) + ": its size is not a number");
    at += BLOCK;
    // Compares against the bytes left instead of adding to at, so a huge size from the header
    // cannot overflow the sum.
    if (*size > bytes.size() - at)
      return refuse(where + " " + shown(name) + ": " + std::to_string(*size) + " bytes said, " +
                    std::to_string(bytes.size() - at) + " present");
    const std::span<const u8> body = bytes.subspan(at, static_cast<std::size_t>(*size));
    // Skips the body rounded up to whole blocks, so 700 bytes advance at by 1024. If the last body
    // lacks its padding, at is clamped to the end, and the next round ends the loop.
    at += static_cast<std::size_t>((*size + BLOCK - 1) / BLOCK * BLOCK);
    at = std::min(at, bytes.size());
    if (name == MANIFEST_NAME) {
      if (manifest) return refuse(where + ": " + MANIFEST_NAME + " a second time");
      manifest = true;
      c.manifest.assign(body.begin(), body.end());
      continue;
    }
    if (name == REMOVED_LOG_NAME) {
      if (c.removed) return refuse(where + ": " + name + " a second time");
      c.removed.emplace(body.begin(), body.end());
      continue;
    }
    // The index of name in FILE_NAMES, or FILE_COUNT when it is none of them.
    const auto i = static_cast<std::size_t>(std::find(FILE_NAMES.begin(), FILE_NAMES.end(), name) - FILE_NAMES.begin());
    if (i == FILE_COUNT)
      return refuse(where + " " + shown(name) + ": not one of the shop's files; a backup holds only the six, " +
                    REMOVED_LOG_NAME + " and " + MANIFEST_NAME);
    if (found[i]) return refuse(where + ": " + name + " a second time");
    found[i] = true;
    c.files[i].assign(body.begin(), body.end());
  }
  // rfind at position 0 asks whether the manifest starts with MANIFEST_FIRST_LINE; a manifest
  // without that line, or no manifest at all, is refused.
  if (!manifest || c.manifest.rfind(MANIFEST_FIRST_LINE, 0) != 0)
    return refuse(std::string("no ") + MANIFEST_NAME + " of a videoshop backup");
  for (std::size_t i = 0; i < FILE_COUNT; ++i)
    if (!found[i]) return refuse(std::string(FILE_NAMES[i]) + " is missing");
  error.clear();
  return c;
}

// Scans line by line for the first line starting with "name: ". The last line needs no newline,
// because end falls back to the manifest's size. For the line "check: clean" and the name "check",
// it gives "clean".
std::string manifest_value(const std::string& manifest, const std::string& name) {
  const std::string start = name + ": ";
  std::size_t at = 0;
  while (at < manifest.size()) {
    const std::size_t end = std::min(manifest.find('\n', at), manifest.size());
    if (manifest.compare(at, start.size(), start) == 0)
      return manifest.substr(at + start.size(), end - at - start.size());
    at = end + 1;
  }
  return "";
}
