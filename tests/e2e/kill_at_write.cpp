// Preloaded into the real program by an end-to-end test: the Nth write
// into a data or index file (VIDEOSHOP_TEST_KILL_AT_WRITE=N) kills the
// process with SIGKILL, as a crash or `kill -9` would, in the middle of
// making a change.  Writes to the journal are not counted.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);

bool is_shop_file(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  if (n < 4) return false;
  path[n] = '\0';
  return std::strcmp(path + n - 4, ".dat") == 0 || std::strcmp(path + n - 4, ".idx") == 0;
}

ssize_t counted(const char* name, int fd, const void* buf, size_t n, off_t pos) {
  static int count = 0;
  static const int at = [] {
    const char* v = std::getenv("VIDEOSHOP_TEST_KILL_AT_WRITE");
    return v != nullptr ? std::atoi(v) : 0;
  }();
  if (at > 0 && is_shop_file(fd) && ++count == at) kill(getpid(), SIGKILL);
  const auto real = reinterpret_cast<pwrite_fn>(dlsym(RTLD_NEXT, name));
  return real(fd, buf, n, pos);
}
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t pos) { return counted("pwrite", fd, buf, n, pos); }
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t pos) {
  return counted("pwrite64", fd, buf, n, pos);
}
