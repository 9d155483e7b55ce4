#include "storage/disk/record_map.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace {
// The largest file a record position reaches.
constexpr std::size_t LARGEST_FILE = std::size_t{1} << 31;
// Room to grow into before the file is mapped again.
constexpr std::size_t GROWTH = std::size_t{64} << 20;
constexpr std::size_t MAP_UNIT = 4096;

// The copy under way on this thread, for the handler to end.
thread_local sigjmp_buf* t_guard = nullptr;
struct sigaction g_previous {};

void on_sigbus(int sig, siginfo_t* info, void*) {
  if (sigjmp_buf* at = t_guard; at != nullptr) {
    t_guard = nullptr;
    siglongjmp(*at, 1);
  }
  // Not ours: the handler that was there before takes it.  A fault is
  // raised again by the instruction that made it once this returns; a
  // signal sent by a process is raised again here.
  sigaction(SIGBUS, &g_previous, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}
}  // namespace

// The call is one the compiler cannot see into or move the guard around,
// and the jump leaves nothing of this frame to be used again.
[[gnu::noinline]] bool guarded_call(void (*fn)(void*), void* arg) {
  sigjmp_buf here;
  // The signal mask is not saved (that would be a system call per call):
  // the handler runs with SIGBUS unblocked (SA_NODEFER), so the jump out
  // of it leaves the mask as it was.
  if (sigsetjmp(here, 0) != 0) return false;
  t_guard = &here;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fn(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard = nullptr;
  return true;
}

void install_record_map_guard() {
  struct sigaction now {};
  if (sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_sigbus)
    return;
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &g_previous);
}

record_map::~record_map() { unmap(); }

void record_map::unmap() noexcept {
  if (base_ != nullptr) munmap(base_, reserved_);
  base_ = nullptr;
  reserved_ = 0;
}

namespace {
// A copy between the mapping and the caller's bytes, ended by a SIGBUS.
bool guarded_memcpy(void* to, const void* from, std::size_t n) {
  struct copy {
    void* to;
    const void* from;
    std::size_t n;
  } c{to, from, n};
  const auto run = [](void* arg) {
    const auto* x = static_cast<const copy*>(arg);
    std::memcpy(x->to, x->from, x->n);
  };
  return guarded_call(run, &c);
}
}  // namespace

record_map::result record_map::read(int fd, recpos length, recpos pos, void* out, int n) {
  if (pos + n > length || !cover(fd, length)) return result::outside;
  return guarded_memcpy(out, base_ + pos, static_cast<std::size_t>(n)) ? result::done : result::failed;
}

void record_map::allow_writes() {
  if (writable_) return;
  writable_ = true;
  unmap();
}

record_map::result record_map::write(int fd, recpos length, recpos pos, const void* in, int n) {
  if (!writable_ || pos < 0 || n > length - pos || !cover(fd, length)) return result::outside;
  return guarded_memcpy(base_ + pos, in, static_cast<std::size_t>(n)) ? result::done : result::failed;
}

// Maps the file again when it has outgrown the mapping: a mapping reaches
// past the end so that a growing file is not mapped again at every record
// added.
bool record_map::cover(int fd, recpos length) {
  const auto size = static_cast<std::size_t>(length);
  if (size <= reserved_ && base_ != nullptr) return true;
  if (broken_) return false;
  unmap();
  std::size_t want = std::min(std::max(2 * size, size + GROWTH), LARGEST_FILE);
  want = (want + MAP_UNIT - 1) / MAP_UNIT * MAP_UNIT;
  void* at = mmap(nullptr, want, writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    broken_ = true;
    return false;
  }
  base_ = static_cast<u8*>(at);
  reserved_ = want;
  install_record_map_guard();
  return true;
}
