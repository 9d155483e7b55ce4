#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/handles.h"
#include "storage/record.h"

temp_dir::temp_dir() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr) old_cwd_ = buf;
  std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/videoshop-test-XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
  if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
}

temp_dir::~temp_dir() {
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
}

namespace {
int open_rw(const char* name) { return open(name, O_RDWR | O_CREAT, 0666); }
}  // namespace

open_file_set::open_file_set() {
  const bool fresh_misc = access("misc.dat", F_OK) != 0;
  transaction_fd = open_rw("transaction.dat");
  customer_fd = open_rw("customer.dat");
  customer_idx_fd = open_rw("customer.idx");
  video_fd = open_rw("video.dat");
  video_idx_fd = open_rw("video.idx");
  misc_fd = open_rw("misc.dat");
  if (fresh_misc) {
    const std::vector<unsigned char> nil(MISC_SIZE, 0xFF);
    if (pwrite(misc_fd, nil.data(), nil.size(), 0) != MISC_SIZE) ADD_FAILURE() << "misc.dat";
  }
  forget_verified_free_lists();
}

open_file_set::~open_file_set() {
  for (int* fd : {&transaction_fd, &customer_fd, &customer_idx_fd, &video_fd, &video_idx_fd, &misc_fd}) {
    close(*fd);
    *fd = -1;
  }
  forget_verified_free_lists();
}

std::vector<unsigned char> read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& name, const std::vector<unsigned char>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

long file_length(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}
