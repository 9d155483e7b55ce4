#include "bench/bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "storage/record.h"

namespace {
std::uint64_t g_syncs = 0;
}  // namespace

// The executable's own definitions come before libc's for every library
// of the process (SQLite and LMDB call these through the dynamic linker),
// so each sync is counted once, whoever makes it.
extern "C" int fdatasync(int fd) {
  ++g_syncs;
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
extern "C" int fsync(int fd) {
  ++g_syncs;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

std::uint64_t sync_calls() { return g_syncs; }

long io_calls() {
  std::ifstream in("/proc/self/io");
  std::string name;
  long value = 0, total = 0;
  while (in >> name >> value)
    if (name == "syscr:" || name == "syscw:") total += value;
  return total;
}

std::string make_bench_dir(const char* what) {
  const char* base = std::getenv("VIDEOSHOP_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/videoshop-" + what + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

void remove_bench_dir(const std::string& dir) {
  const std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::perror("cleanup");
}

std::unique_ptr<file_set> open_shop(const std::string& dir, bool sync, storage_io* io) {
  const std::string misc = dir + "/" + FILE_NAMES[MISC_DAT];
  const bool fresh_misc = access(misc.c_str(), F_OK) != 0;
  std::array<int, FILE_COUNT> fds{};
  for (int f = 0; f < FILE_COUNT; ++f) {
    const std::string name = dir + "/" + FILE_NAMES[static_cast<std::size_t>(f)];
    fds[static_cast<std::size_t>(f)] = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fds[static_cast<std::size_t>(f)] < 0) {
      std::perror(name.c_str());
      std::exit(1);
    }
  }
  if (fresh_misc) {
    const std::vector<u8> nil(MISC_SIZE, 0xFF);
    if (pwrite(fds[MISC_DAT], nil.data(), nil.size(), 0) != MISC_SIZE) std::abort();
  }
  file_set_options opt;
  opt.sync = sync;
  opt.io = io;
  auto fs = std::make_unique<file_set>(fds, open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), opt);
  fs->recover();
  return fs;
}
