/*
 * Provides the storage_io used by crash tests. Each pwrite, fdatasync and ftruncate first passes a
 * numbered point, where the test can throw power_cut or make the call fail. Alongside the real
 * call, a file_model per descriptor keeps the file's bytes as of its last sync and the writes and
 * truncations made since, with each write split at 512-byte sector boundaries. power_loss_images
 * lays chosen subsets of those pending operations over the synced bytes to get the directories a
 * power loss could leave. as_started then lays a committed journal over such an image.
 */
#include "tests/support/fault_io.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/log/log_reader.h"
#include "storage/log/log_overlay.h"
#include "storage/record.h"
#include "tests/support/temp_dir.h"

dir_image read_dir_image(const std::vector<std::string>& names) {
  dir_image image;
  for (const std::string& n : names) image[n] = read_file(n);
  return image;
}

void write_dir_image(const dir_image& image) {
  for (const auto& [name, bytes] : image) write_file(name, bytes);
}

// The journal is read from the current directory, not from the image. A journal in any state other
// than committed leaves the image as it was. A committed journal is laid over each of the
// FILE_COUNT files in turn; map indexing creates an empty entry for any file the image lacks.
dir_image as_started(dir_image image) {
  const decoded_log log = decode_log(read_file(JOURNAL_NAME), FILE_COUNT);
  if (log.state != log_state::committed) return image;
  const log_overlay overlay(log);
  for (std::size_t f = 0; f < FILE_COUNT; ++f) overlay.lay_over(static_cast<int>(f), image[FILE_NAMES[f]]);
  return image;
}

namespace {
constexpr off_t SECTOR = 512;

// Reads with pread from offset 0 in 64 KiB chunks until a read returns 0 or fails, so the
// descriptor's own offset is left alone. A failure midway returns what was read up to that point.
std::vector<unsigned char> whole_file(int fd) {
  std::vector<unsigned char> out;
  unsigned char buf[65536];
  for (off_t pos = 0;;) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, pos);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
    pos += got;
  }
  return out;
}

// The file's bytes, read past any open file set (read_file would make it
// checkpoint first, which syncs).
std::vector<unsigned char> file_as_it_stands(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty.
  if (fd < 0) return {};
  std::vector<unsigned char> out = whole_file(fd);
  ::close(fd);
  return out;
}

// A truncation resizes to pos, shrinking the file or padding it with zeros. A write first grows
// the file with zeros when it ends past the end. For example, a 100-byte file given a 512-byte
// write at 1024 becomes 1536 bytes long, with bytes 100 to 1023 zero.
void apply(std::vector<unsigned char>& bytes, const std::vector<unsigned char>& w, off_t pos, bool truncate) {
  const auto at = static_cast<std::size_t>(pos);
  if (truncate) {
    bytes.resize(at);
    return;
  }
  if (bytes.size() < at + w.size()) bytes.resize(at + w.size());
  std::copy(w.begin(), w.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}
}  // namespace

// at_point runs before the count goes up, so points are numbered from 1. Only the point equal to
// `at` acts, so the default of -1 never cuts or fails. In count mode a matching point still lets
// the call through.
bool fault_io::pass_point() {
  if (at_point) at_point();
  ++points;
  if (points != at) return true;
  if (how == mode::cut) throw power_cut{};
  return how != mode::fail;
}

// A file an earlier process wrote without a sync: the bytes the disk holds
// for sure, and the sectors it holds now that differ, as unsynced writes.
fault_io::file_model fault_io::carried_model(const std::string& name, const std::vector<unsigned char>& durable,
                                             const std::vector<unsigned char>& now) {
  file_model m{name, durable, {}};
  // When the file has shrunk, a truncation to its current size is recorded first, so an image that
  // keeps it drops the tail.
  if (now.size() < durable.size()) m.unsynced.push_back({true, static_cast<off_t>(now.size()), {}});
  constexpr auto sector = static_cast<std::size_t>(SECTOR);
  for (std::size_t from = 0; from < now.size(); from += sector) {
    const std::size_t end = std::min(now.size(), from + sector);
    const auto at = [](const std::vector<unsigned char>& v, std::size_t i) {
      return v.begin() + static_cast<std::ptrdiff_t>(i);
    };
    // A sector is skipped only if it lies wholly inside durable and is equal to it. For example,
    // with durable at 1000 bytes and now at 1200 with byte 600 changed, sector 0 is skipped and
    // the writes 512..1023 and 1024..1199 are recorded.
    if (end <= durable.size() && std::equal(at(now, from), at(now, end), at(durable, from))) continue;
    m.unsynced.push_back({false, static_cast<off_t>(from), std::vector<unsigned char>(at(now, from), at(now, end))});
  }
  return m;
}

// The model is built before this call's write reaches the file, so its bytes are the file as it
// stood before the call. Descriptors that are not regular files get no model, but their calls
// still pass points.
fault_io::file_model* fault_io::model(int fd) {
  if (auto it = files_.find(fd); it != files_.end()) return &it->second;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;  // the directory
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return nullptr;
  std::string name(path, static_cast<std::size_t>(n));
  name = name.substr(name.rfind('/') + 1);
  file_model m{name, whole_file(fd), {}};
  // Here m.durable holds the current bytes, passed as `now`, while the carried bytes become
  // durable.
  if (const auto c = carried.find(name); c != carried.end()) m = carried_model(name, c->second, m.durable);
  return &files_.emplace(fd, std::move(m)).first->second;
}

ssize_t fault_io::pwrite(int fd, const void* buf, std::size_t n, off_t pos) {
  file_model* m = model(fd);
  // A failed call still leaves its model created, and no operation is recorded for it.
  if (!pass_point()) {
    errno = err;
    return -1;
  }
  // A power loss keeps or loses each sector of a write on its own.
  const auto* b = static_cast<const unsigned char*>(buf);
  // For example, pos 1000 and n 100 become the writes 1000..1023 and 1024..1099, each of which an
  // image may keep or lose on its own.
  for (off_t from = pos; m != nullptr && from < pos + static_cast<off_t>(n);) {
    const off_t end = std::min<off_t>(pos + static_cast<off_t>(n), (from / SECTOR + 1) * SECTOR);
    m->unsynced.push_back({false, from, std::vector<unsigned char>(b + (from - pos), b + (end - pos))});
    from = end;
  }
  return storage_io::pwrite(fd, buf, n, pos);
}

int fault_io::fdatasync(int fd) {
  file_model* m = model(fd);
  if (!pass_point()) {
    errno = EIO;
    return -1;
  }
  if (m != nullptr) {
    // A sync makes the file's current bytes durable and drops its pending operations.
    m->durable = whole_file(fd);
    m->unsynced.clear();
  }
  // The model stands in for the disk: what a power loss keeps is judged
  // from it, so a real flush would only cost the tests time (thousands of
  // them in one long scenario).
  return 0;
}

int fault_io::ftruncate(int fd, off_t length) {
  file_model* m = model(fd);
  if (!pass_point()) {
    errno = EIO;
    return -1;
  }
  // The truncation stays pending until the next sync, so an image may keep it or lose it.
  if (m != nullptr) m->unsynced.push_back({true, length, {}});
  return storage_io::ftruncate(fd, length);
}

std::vector<dir_image> fault_io::power_loss_images(std::mt19937& rng, int samples) const {
  struct ref {
    const file_model* file;
    const op* o;
  };
  // The files this process wrote, and those an earlier one left unsynced
  // that this one never wrote (read by name: they are in the directory).
  std::vector<file_model> untouched;
  // Carried files are matched to opened ones by name. A carried file this process never opened is
  // modelled from its bytes on disk now.
  for (const auto& [name, durable] : carried) {
    bool touched = false;
    for (const auto& [fd, m] : files_) touched = touched || m.name == name;
    if (!touched) untouched.push_back(carried_model(name, durable, file_as_it_stands(name)));
  }
  std::vector<const file_model*> models;
  for (const auto& [fd, m] : files_) models.push_back(&m);
  // These pointers into untouched stay valid because untouched is not changed after this point.
  for (const file_model& m : untouched) models.push_back(&m);
  std::vector<ref> ops;
  for (const file_model* m : models)
    for (const op& o : m->unsynced) ops.push_back({m, &o});
  // keep[i] decides whether ops[i] is applied. Kept operations are laid over the synced bytes in
  // the order they were recorded.
  auto image_of = [&](const std::vector<bool>& keep) {
    dir_image image;
    for (const file_model* m : models) image[m->name] = m->durable;
    for (std::size_t i = 0; i < ops.size(); ++i)
      if (keep[i]) apply(image[ops[i].file->name], ops[i].o->bytes, ops[i].o->pos, ops[i].o->truncate);
    return image;
  };
  std::vector<dir_image> out;
  const std::size_t k = ops.size();
  // Bit i of mask keeps op i, so k operations give all 2^k images, at most 256. For example, k = 3
  // gives 8 images, from mask 0 (none kept) to mask 7 (all kept), and k = 0 gives the synced image
  // alone.
  if (k <= 8) {
    for (std::uint32_t mask = 0; mask < (1u << k); ++mask) {
      std::vector<bool> keep(k);
      for (std::size_t i = 0; i < k; ++i) keep[i] = (mask >> i) & 1u;
      out.push_back(image_of(keep));
    }
    return out;
  }
  // Past 8 operations the result is samples + 2 images: none kept, all kept, then random subsets
  // where each operation is kept on the low bit of rng.
  out.push_back(image_of(std::vector<bool>(k, false)));
  out.push_back(image_of(std::vector<bool>(k, true)));
  for (int s = 0; s < samples; ++s) {
    std::vector<bool> keep(k);
    for (std::size_t i = 0; i < k; ++i) keep[i] = (rng() & 1u) != 0;
    out.push_back(image_of(keep));
  }
  return out;
}
