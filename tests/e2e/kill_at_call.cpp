// Preloaded into videoshop-admin by the replacement's crash test: the Nth
// of the system calls that open, write, sync, rename, remove or lock a
// file (VIDEOSHOP_TEST_KILL_AT_CALL=N) kills the process with SIGKILL
// before it is made, as a crash or `kill -9` would.  With
// VIDEOSHOP_TEST_CALL_TRACE set, each call counted is written to that file
// as a line "N KIND [PATH [PATH]]" ("dirsync" for an fsync of a directory,
// "create PATH" for an open that may make the file, "rename FROM TO",
// "unlink PATH"), so that the test knows what a power cut at each point
// could still lose.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

namespace {

int trace_fd() {
  static const int fd = [] {
    const char* path = std::getenv("VIDEOSHOP_TEST_CALL_TRACE");
    // syscall, not open: the tracer's own calls are not counted.
    return path != nullptr ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND, 0644))
                           : -1;
  }();
  return fd;
}

// Counts the call; kills the process when it is the one chosen.
void point(const char* kind, const char* a = nullptr, const char* b = nullptr) {
  static int count = 0;
  static const int at = [] {
    const char* v = std::getenv("VIDEOSHOP_TEST_KILL_AT_CALL");
    return v != nullptr ? std::atoi(v) : 0;
  }();
  ++count;
  if (at > 0 && count == at) kill(getpid(), SIGKILL);
  if (trace_fd() >= 0) {
    std::string line = std::to_string(count) + " " + kind;
    for (const char* p : {a, b})
      if (p != nullptr) line += std::string(" ") + p;
    line += "\n";
    syscall(SYS_write, trace_fd(), line.data(), line.size());
  }
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  point((flags & O_CREAT) != 0 ? "create" : "open", path);
  return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  point((flags & O_CREAT) != 0 ? "create" : "open", path);
  return real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  point((flags & O_CREAT) != 0 ? "create" : "open", path);
  return real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  point((flags & O_CREAT) != 0 ? "create" : "open", path);
  return real<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
}
ssize_t write(int fd, const void* buf, size_t n) {
  point("write");
  return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t pos) {
  point("write");
  return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, buf, n, pos);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t pos) {
  point("write");
  return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, buf, n, pos);
}
int ftruncate(int fd, off_t n) {
  point("truncate");
  return real<int (*)(int, off_t)>("ftruncate")(fd, n);
}
int ftruncate64(int fd, off_t n) {
  point("truncate");
  return real<int (*)(int, off_t)>("ftruncate64")(fd, n);
}
int fsync(int fd) {
  struct stat st {};
  point(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "dirsync" : "fsync");
  return real<int (*)(int)>("fsync")(fd);
}
int fdatasync(int fd) {
  point("fsync");
  return real<int (*)(int)>("fdatasync")(fd);
}
int rename(const char* from, const char* to) {
  point("rename", from, to);
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}
int renameat(int fd1, const char* from, int fd2, const char* to) {
  point("rename", from, to);
  return real<int (*)(int, const char*, int, const char*)>("renameat")(fd1, from, fd2, to);
}
int unlink(const char* path) {
  point("unlink", path);
  return real<int (*)(const char*)>("unlink")(path);
}
int unlinkat(int dir, const char* path, int flags) {
  point("unlink", path);
  return real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}
int mkdir(const char* path, mode_t mode) {
  point("mkdir");
  return real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}
int flock(int fd, int op) {
  point("flock");
  return real<int (*)(int, int)>("flock")(fd, op);
}
}
