// Preloaded into the real program by an end-to-end test: the Nth copy into
// a writable shared mapping of a data or index file
// (VIDEOSHOP_TEST_KILL_AT_COPY=N) kills the process with SIGKILL, as a
// crash or `kill -9` would.  Without the syncs a finished change reaches
// the files through such copies, which make no system call for
// kill_at_write to count.  VIDEOSHOP_TEST_KILL_TORN=1 kills it part-way
// through the copy instead of before it: where a kill landing inside the
// copy leaves the bytes.
//
// The mappings are noted as mmap makes them (through the system call
// itself, so that nothing here asks the dynamic linker while the
// allocator maps memory); every memcpy is made here, byte by byte.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
struct mapped_range {
  std::uintptr_t from, to;
};
constexpr int MOST = 64;
mapped_range g_ranges[MOST];
int g_mapped = 0;
int g_copies = 0;

bool is_shop_file(int fd) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 4) return false;
  path[n] = '\0';
  return std::strcmp(path + n - 4, ".dat") == 0 || std::strcmp(path + n - 4, ".idx") == 0;
}

int env_int(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

// A loop the compiler cannot turn back into a call of memcpy.
void copy_bytes(void* out, const void* in, std::size_t n) {
  auto* o = static_cast<volatile unsigned char*>(out);
  const auto* i = static_cast<const unsigned char*>(in);
  for (std::size_t k = 0; k < n; ++k) o[k] = i[k];
}
}  // namespace

extern "C" void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  void* at = reinterpret_cast<void*>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
  if (at != MAP_FAILED && (prot & PROT_WRITE) != 0 && (flags & MAP_SHARED) != 0 && fd >= 0 && g_mapped < MOST &&
      is_shop_file(fd)) {
    const auto from = reinterpret_cast<std::uintptr_t>(at);
    g_ranges[g_mapped++] = {from, from + len};
  }
  return at;
}
extern "C" void* mmap64(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

extern "C" int munmap(void* addr, std::size_t len) {
  const auto from = reinterpret_cast<std::uintptr_t>(addr);
  for (int k = 0; k < g_mapped;)
    if (g_ranges[k].from < from + len && from < g_ranges[k].to)
      g_ranges[k] = g_ranges[--g_mapped];
    else
      ++k;
  return static_cast<int>(syscall(SYS_munmap, addr, len));
}

extern "C" void* memcpy(void* out, const void* in, std::size_t n) {
  const auto o = reinterpret_cast<std::uintptr_t>(out);
  for (int k = 0; k < g_mapped; ++k) {
    if (o < g_ranges[k].from || o >= g_ranges[k].to) continue;
    if (++g_copies == env_int("VIDEOSHOP_TEST_KILL_AT_COPY")) {
      // Torn within a 512-byte page, not at its edge.
      if (env_int("VIDEOSHOP_TEST_KILL_TORN") != 0) copy_bytes(out, in, std::min(n, (n / 2) | 8));
      kill(getpid(), SIGKILL);
    }
    break;
  }
  copy_bytes(out, in, n);
  return out;
}
