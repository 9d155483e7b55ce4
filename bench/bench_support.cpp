/*
 * Gives the benchmarks their shared tools: counting flushes and system calls, and setting up a
 * shop to measure. Flushes are counted by defining fsync, fdatasync, pwrite and pwrite64 in the
 * executable, so calls from any library land here. Each one bumps one process-wide counter and
 * then goes straight to the kernel with syscall. The two pwrite forms count only on descriptors
 * that note_sync_fds marked, so note_sync_fds must run after those descriptors are open.
 * syscall_counter and io_calls read counters the kernel keeps instead. The rest makes and removes
 * temporary directories, opens the six files as a file_set, and parses arguments and sums up
 * timings.
 */
#include "bench/bench_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <fstream>
#include <linux/perf_event.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "storage/record.h"

namespace {
// Nothing here ever resets it: callers read sync_calls before and after an operation and take the
// difference.
std::uint64_t g_syncs = 0;
// Descriptors at or above this are never marked, so writes through them never count as flushes.
constexpr int MAX_FDS = 4096;
std::array<bool, MAX_FDS> g_sync_fd{};

bool sync_fd(int fd) { return fd >= 0 && fd < MAX_FDS && g_sync_fd[static_cast<std::size_t>(fd)]; }
}  // namespace

// The executable's own definitions come before libc's for every library
// of the process (SQLite and LMDB call these through the dynamic linker),
// so each flush is counted once, whoever makes it.
extern "C" int fdatasync(int fd) {
  ++g_syncs;
  // The kernel is called directly, because calling fdatasync by name here would come back into
  // this same definition.
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
extern "C" int fsync(int fd) {
  ++g_syncs;
  return static_cast<int>(syscall(SYS_fsync, fd));
}
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t pos) {
  // On an O_DSYNC or O_SYNC descriptor, each write is a flush of its own; the write itself still
  // goes to the kernel unchanged.
  if (sync_fd(fd)) ++g_syncs;
  return syscall(SYS_pwrite64, fd, buf, n, pos);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t pos) {
  if (sync_fd(fd)) ++g_syncs;
  return syscall(SYS_pwrite64, fd, buf, n, pos);
}

std::uint64_t sync_calls() { return g_syncs; }

int sync_fd_count() { return static_cast<int>(std::count(g_sync_fd.begin(), g_sync_fd.end(), true)); }

// The flags of each open descriptor, from /proc/self/fdinfo (octal).
void note_sync_fds() {
  // Clears the marks left on descriptors that were closed since the last call, before marking the
  // ones open now.
  g_sync_fd.fill(false);
  DIR* d = opendir("/proc/self/fdinfo");
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    // The directory also lists "." and "..", which atoi turns into 0; the test on the first
    // character passes over them.
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd >= MAX_FDS) continue;
    std::ifstream in(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("flags:", 0) == 0) {
        // The value after "flags:" is octal; stoul skips the tab before it.
        const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
        g_sync_fd[static_cast<std::size_t>(fd)] = (flags & (O_DSYNC | O_SYNC)) != 0;
      }
  }
  closedir(d);
}

syscall_counter::syscall_counter() {
  // The tracepoint's id comes from tracefs, or else from its older debugfs mount; with neither,
  // fd_ stays -1 and ok() is false.
  std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
  unsigned long long id = 0;
  if (!(id_file >> id)) {
    std::ifstream debug("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id");
    if (!(debug >> id)) return;
  }
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = id;
  attr.disabled = 1;
  // pid 0 with cpu -1 counts the calling thread on any CPU; the counter was made disabled and is
  // enabled only once it is open.
  fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd_ >= 0) ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
}

syscall_counter::~syscall_counter() {
  if (fd_ >= 0) close(fd_);
}

std::uint64_t syscall_counter::value() const {
  std::uint64_t v = 0;
  // With no counter, or a read shorter than 8 bytes, the result is 0, which looks the same as a
  // count of no calls.
  if (fd_ < 0 || ::read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0;
  return v;
}

long io_calls() {
  std::ifstream in("/proc/self/io");
  std::string name;
  long value = 0, total = 0;
  // Every "name: value" pair of /proc/self/io is read, but only the read and write call counts are
  // added.
  while (in >> name >> value)
    if (name == "syscr:" || name == "syscw:") total += value;
  return total;
}

std::string make_bench_dir(const char* what) {
  const char* base = std::getenv("VIDEOSHOP_BENCH_DIR");
  // mkdtemp replaces the six X's in place, e.g. /tmp/videoshop-checkpoint-XXXXXX; a failure ends
  // the process.
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/videoshop-" + what + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

void remove_bench_dir(const std::string& dir) {
  // Removal goes through the shell, with the path in single quotes.
  const std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::perror("cleanup");
}

std::unique_ptr<file_set> open_shop(const std::string& dir, bool sync, storage_io* io) {
  file_set_options opt;
  opt.sync = sync;
  opt.io = io;
  return open_shop(dir, opt);
}

long long file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::unique_ptr<file_set> open_shop(const std::string& dir, file_set_options opt) {
  const std::string misc = dir + "/" + FILE_NAMES[MISC_DAT];
  // This is checked before the opens, because O_CREAT below makes misc.dat exist either way.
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
    // A new misc.dat is filled with MISC_SIZE bytes of 0xFF before the file set starts on it.
    const std::vector<u8> nil(MISC_SIZE, 0xFF);
    if (pwrite(fds[MISC_DAT], nil.data(), nil.size(), 0) != MISC_SIZE) std::abort();
  }
  // The directory itself is opened too and given to the file set; recover runs before the set is
  // handed back.
  auto fs = std::make_unique<file_set>(fds, open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), opt);
  fs->recover();
  return fs;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string size_name(int n) {
  // Rounds down: 1500000 gives "1M", 2500 gives "2k", and anything under 1000 gives "0k".
  return n >= 1000000 ? std::to_string(n / 1000000) + "M" : std::to_string(n / 1000) + "k";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  // For example, {3,1,2} sorts to a middle of 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::vector<int> size_list(const char* text) {
  std::vector<int> sizes;
  for (const char* p = text; p != nullptr && *p != '\0';) {
    // atoi stops at the comma, so "100000,1000000" gives 100000 and then 1000000; an empty item
    // such as in "1,,2" gives 0.
    sizes.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (p != nullptr) ++p;
  }
  return sizes;
}

bench_flag int_flag(const char* prefix, int& value) {
  // The lambda holds value by reference, so that variable must outlive the parse.
  return {prefix, [&value](const char* v) { value = std::atoi(v); }};
}

bool parse_bench_args(const char* program, int argc, char** argv, std::initializer_list<bench_flag> flags) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bench_flag* flag = nullptr;
    for (const bench_flag& f : flags)
      if (std::strncmp(a, f.prefix, std::strlen(f.prefix)) == 0) flag = &f;
    if (flag == nullptr) {
      std::fprintf(stderr, "%s: unknown argument %s\n", program, a);
      return false;
    }
    flag->take(a + std::strlen(flag->prefix));
  }
  return true;
}
