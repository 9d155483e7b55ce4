/*
 * Gives each test a fresh directory, current while it lives, and opens the six shop files there as
 * the file set that shop_files returns. A set is uninstalled before it is freed, and only while it
 * is still the one installed. Writes go through steps of their own, and the file helpers
 * checkpoint first.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "screens/shop_files.h"
#include "storage/record.h"

temp_dir::temp_dir() {
  char buf[4096];
  // Without a readable working directory, old_cwd_ stays empty and no return is made. mkdtemp
  // fills in the XXXXXX in place. Failures are recorded and the test goes on.
  if (getcwd(buf, sizeof buf) != nullptr) old_cwd_ = buf;
  std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/videoshop-test-XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
  if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
}

temp_dir::~temp_dir() {
  // Leaves the directory before removing it.
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
}

namespace {
int open_rw(const char* name) { return open(name, O_RDWR | O_CREAT, 0666); }
}  // namespace

open_file_set::open_file_set(file_set_options opt) : opt_(opt) {
  // Tests make many small steps; a lost test directory on power loss is
  // no loss, so they are spared the syncs unless a test asks for them.
  if (opt.io == nullptr && std::getenv("VIDEOSHOP_TEST_SYNC") == nullptr) opt_.sync = false;
  reopen();
}

void open_file_set::reopen() {
  // The set is uninstalled before the reset, so shop_files never returns a freed set.
  if (shop_files_if_open() == fs_.get()) set_shop_files(nullptr);
  fs_.reset();
  // Checked before the loop, because the loop creates any missing file.
  const bool fresh_misc = access("misc.dat", F_OK) != 0;
  std::array<int, FILE_COUNT> fds{};
  for (int f = 0; f < FILE_COUNT; ++f)
    fds[static_cast<std::size_t>(f)] = open_rw(FILE_NAMES[static_cast<std::size_t>(f)]);
  if (fresh_misc) {
    // A new misc.dat is MISC_SIZE bytes of 0xFF.
    const std::vector<unsigned char> nil(MISC_SIZE, 0xFF);
    if (pwrite(fds[MISC_DAT], nil.data(), nil.size(), 0) != MISC_SIZE) ADD_FAILURE() << "misc.dat";
  }
  fs_ = std::make_unique<file_set>(fds, open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), opt_);
  // recover runs before the set is installed as shop_files.
  fs_->recover();
  set_shop_files(fs_.get());
}

open_file_set::~open_file_set() {
  // A set that another instance has installed since is left in place.
  if (shop_files_if_open() == fs_.get()) set_shop_files(nullptr);
}

void poke(int file, recpos pos, const void* buf, int n) {
  step s(shop_files());
  shop_files().write(file, pos, buf, n);
  s.commit();
}
void poke_recpos(int file, recpos pos, recpos value) {
  u8 b[4];
  put_i32(b, value);
  poke(file, pos, b, 4);
}
recpos peek_recpos(int file, recpos pos) { return shop_files().read_recpos(file, pos); }

void files_to_disk() {
  file_set* fs = shop_files_if_open();
  // Nothing is done during a step, so a step's partial changes are never checkpointed.
  if (fs != nullptr && !fs->in_step()) fs->checkpoint();
}

std::vector<unsigned char> read_file(const std::string& name) {
  files_to_disk();
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& name, const std::vector<unsigned char>& bytes) {
  files_to_disk();
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

long file_length(const std::string& name) {
  files_to_disk();
  struct stat st {};
  // Returns -1 when stat fails, as for a missing file.
  return stat(name.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}
