#include "admin/import/import_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "admin/view/shop_reading.h"
#include "storage/check.h"

std::unordered_set<std::string> keys_in(const std::string& dir, const data_layout& l, std::string& error) {
  std::unordered_set<std::string> keys;
  struct stat st {};
  if (::stat(shop_path(dir, FILE_NAMES[MISC_DAT]).c_str(), &st) != 0) return keys;  // no shop yet
  const auto shop = open_for_reading(dir, error);
  if (!shop) return keys;
  const auto add = [&](std::span<const u8> r, recpos) { keys.insert(folded_key(r.data() + l.key_off)); };
  if (&l == &VIDEO_LAYOUT)
    shop->reader.each_keyed<VIDEO_LAYOUT>(add);
  else
    shop->reader.each_keyed<CUSTOMER_LAYOUT>(add);
  return keys;
}

namespace {

// A file set over the shop's files for writing: its own descriptors
// (dups, sharing the lock the shop_dir holds).
std::unique_ptr<file_set> writable_set(const shop_dir& shop, std::string& error) {
  shop_fds fds{};
  for (std::size_t i = 0; i < FILE_COUNT; ++i) fds[i] = ::fcntl(shop.fds()[i], F_DUPFD_CLOEXEC, 0);
  const int dir_fd = ::open(shop.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || std::any_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) {
    error = "cannot open " + shop.path() + ": " + std::strerror(errno);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
    return nullptr;
  }
  file_set_options opt;
  // Bulk work: the files and the directory are synced once at the end;
  // a killed import still loses no step.
  opt.sync = false;
  return std::make_unique<file_set>(fds, dir_fd, opt);
}

}  // namespace

bool open_for_import(const std::string& dir, import_target& t, std::string& error) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  auto opened = shop_dir::open(dir, shop_access::write, error);
  if (!opened) return false;
  t.shop.emplace(std::move(*opened));
  t.fs = writable_set(*t.shop, error);
  if (!t.fs) return false;
  file_set& fs = *t.fs;
  fs.recover();
  if (fs.size(MISC_DAT) < MISC_SIZE) {
    bool empty = true;
    for (int f = 0; f < MISC_DAT; ++f) empty = empty && fs.size(f) == 0;
    if (!empty) {
      error = "misc.dat is short beside records: videoshop-admin repair first; nothing imported";
      return false;
    }
    // A new shop: the control file as the program's first start writes it.
    step s(fs);
    for (recpos at = 0; at < MISC_SIZE; at += 4) fs.write_recpos(MISC_DAT, at, NIL);
    s.commit();
  }
  fs.checkpoint();
  check_options options;
  options.max_faults = 1;
  const check_result r = check_shop(t.shop->fds(), options);
  if (r.clean()) return true;
  error = "the shop in " + dir + " has " + std::to_string(r.fault_count) + (r.fault_count == 1 ? " fault" : " faults") +
          " (" + (r.faults.empty() ? std::string("a file cannot be read") : describe(r.faults[0], key_for_message)) +
          "): videoshop-admin repair first; nothing imported";
  return false;
}
