/*
 * Gives each fuzzing run a directory of the process's own and moves shops between disk and memory
 * as six byte vectors. The directory is made on the first in_scratch_dir and kept in g_scratch for
 * the whole process; each later guard only changes into it and back again. make_shop builds a shop
 * there through the storage calls the screens use, and read_shop captures its files so write_shop
 * can lay them down again before each run.
 */
#include "fuzz/scratch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fuzz/shop_ops.h"
#include "screens/customer.h"
#include "screens/shop_files.h"
#include "screens/transaction.h"
#include "screens/video.h"
#include "shell/startup.h"
#include "storage/file_set.h"
#include "storage/disk/io.h"

namespace {

std::string g_scratch;

// Removes the scratch directory when the process ends normally.
struct scratch_remover {
  // Runs only as a static destructor on normal exit; an abort leaves the directory behind.
  ~scratch_remover() {
    if (g_scratch.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
  }
};
scratch_remover g_remover;

// Spaces fill the key and the text goes in without its terminating zero, so padded("VIDEO", 7)
// gives "VIDEO 7" followed by spaces up to KEY_LEN.
std::array<u8, KEY_LEN> padded(const char* prefix, int n) {
  std::array<u8, KEY_LEN> k{};
  k.fill(' ');
  char text[24];
  const int len = std::snprintf(text, sizeof text, "%s %d", prefix, n);
  std::memcpy(k.data(), text, static_cast<std::size_t>(len));
  return k;
}

}  // namespace

namespace {
void make_scratch_dir() {
  if (!g_scratch.empty()) return;
  const char* base =
      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string tmpl = std::string(base) + "/videoshop-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("videoshop fuzzing: scratch directory");
    std::abort();
  }
  g_scratch = tmpl;
  setenv("VIDEOSHOP_SYNC", "0", 1);
}
}  // namespace

// The current directory is opened before the chdir so that the destructor can return to it through
// the descriptor; failing either to open it or to enter the scratch directory aborts.
in_scratch_dir::in_scratch_dir() : back_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  make_scratch_dir();
  if (back_ < 0 || chdir(g_scratch.c_str()) != 0) {
    std::perror("videoshop fuzzing: scratch directory");
    std::abort();
  }
}

in_scratch_dir::~in_scratch_dir() {
  if (fchdir(back_) != 0) std::perror("videoshop fuzzing: back from the scratch directory");
  close(back_);
}

// A missing file and a failed read both come back as an empty vector, indistinguishable from an
// empty file.
std::vector<u8> read_whole(const std::string& name) {
  std::vector<u8> bytes;
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  if (!read_whole(fd, bytes)) bytes.clear();
  close(fd);
  return bytes;
}

void write_whole(const std::string& name, const std::vector<u8>& bytes) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || !write_full(fd, bytes.data(), bytes.size(), 0)) {
    std::perror(name.c_str());
    std::abort();
  }
  close(fd);
}

void write_shop(const shop_image& shop) {
  for (int f = 0; f < FILE_COUNT; ++f)
    write_whole(FILE_NAMES[static_cast<std::size_t>(f)], shop[static_cast<std::size_t>(f)]);
  // The journal is removed after the files, so that none left by an earlier run sits beside the
  // fresh ones.
  unlink(JOURNAL_NAME);
}

shop_image read_shop() {
  shop_image shop;
  for (int f = 0; f < FILE_COUNT; ++f)
    shop[static_cast<std::size_t>(f)] = read_whole(FILE_NAMES[static_cast<std::size_t>(f)]);
  return shop;
}

std::array<u8, KEY_LEN> video_key(int n) { return padded("VIDEO", n); }
std::array<u8, KEY_LEN> customer_key(int n) { return padded("CUST", n); }

shop_image make_shop(const shop_plan& plan) {
  const in_scratch_dir here;
  // Old files and any journal go first, so the shop is built without a previous shop's files in
  // the directory.
  for (int f = 0; f < FILE_COUNT; ++f) unlink(FILE_NAMES[static_cast<std::size_t>(f)]);
  unlink(JOURNAL_NAME);
  {
    const std::unique_ptr<file_set> fs = open_files();
    set_shop_files(fs.get());
    for (int i = 0; i < plan.videos; ++i) store_video(i);
    for (int i = 0; i < plan.videos; i += 5) remove_video_named(i);
    for (int i = 0; i < plan.customers; ++i) store_customer(i);
    for (int t = 0; t < plan.transactions; ++t) {
      // The last customer keeps none, so removing it leaves none behind.
      const int who = t % 2 == 0 || plan.customers < 3 ? 0 : 1 + (t / 2) % (plan.customers - 2);
      append_transaction(who, t);
    }
    // Freed transactions for the free list: every seventh one unlinked.
    for (int t = 0; t < plan.transactions; t += 7) unlink_first_transaction(t % 2 == 0 ? 0 : 1);
    if (plan.customers > 2) remove_customer_named(plan.customers - 1);
    set_shop_files(nullptr);
  }
  return read_shop();
}
