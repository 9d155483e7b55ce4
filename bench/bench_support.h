#pragma once
// What the benchmarks share: counting the system calls an operation makes,
// and opening the shop's six files in a directory as one file set.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "storage/file_set.h"
#include "storage/disk/io.h"

// Flushes made by the whole process, ours, SQLite's and LMDB's alike:
// fsync and fdatasync calls, and writes (pwrite) to a descriptor opened
// with O_DSYNC or O_SYNC, each of which is a flush of its own (LMDB's
// synced commit writes its meta page so).  bench_support.cpp interposes
// the four functions; note_sync_fds() marks the descriptors then open
// with those flags.
std::uint64_t sync_calls();
void note_sync_fds();
int sync_fd_count();

// read and write system calls of the process (/proc/self/io syscr + syscw):
// pread and pwrite count here, fdatasync, ftruncate and fstat do not.
long io_calls();

// Every system call the calling thread makes while it is open, counted by
// the kernel (the raw_syscalls:sys_enter tracepoint through
// perf_event_open).  The tracepoint costs time on every call, so open one
// only around a run that is not timed.  ok() is false where the kernel
// refuses (no tracefs, perf_event_paranoid without the privilege).
class syscall_counter {
 public:
  syscall_counter();
  ~syscall_counter();
  syscall_counter(const syscall_counter&) = delete;
  syscall_counter& operator=(const syscall_counter&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::uint64_t value() const;

 private:
  int fd_ = -1;
};

// The system calls our storage makes, by kind.
struct counting_io final : storage_io {
  std::uint64_t preads = 0, pwrites = 0, syncs = 0, truncates = 0, sizes = 0;
  ssize_t pread(int fd, void* buf, std::size_t n, off_t pos) override {
    ++preads;
    return storage_io::pread(fd, buf, n, pos);
  }
  ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t pos) override {
    ++pwrites;
    return storage_io::pwrite(fd, buf, n, pos);
  }
  int fdatasync(int fd) override {
    ++syncs;
    return storage_io::fdatasync(fd);
  }
  int ftruncate(int fd, off_t length) override {
    ++truncates;
    return storage_io::ftruncate(fd, length);
  }
  off_t size(int fd) override {
    ++sizes;
    return storage_io::size(fd);
  }
  std::uint64_t total() const { return preads + pwrites + syncs + truncates + sizes; }
  // It only counts: the file set may write through its mappings as it does
  // on the system's own calls (and those writes are no calls).
  bool writes_may_be_mapped() const override { return true; }
};

// A fresh temporary directory (under $VIDEOSHOP_BENCH_DIR, else /tmp).
std::string make_bench_dir(const char* what);
void remove_bench_dir(const std::string& dir);

// Opens (creating where missing) the six files in dir and starts a file
// set on them, as start-up does once it holds the lock; a missing misc.dat
// is written as an empty shop's.
std::unique_ptr<file_set> open_shop(const std::string& dir, bool sync, storage_io* io);
std::unique_ptr<file_set> open_shop(const std::string& dir, file_set_options opt);
// A file's size in bytes, -1 where it is missing.
long long file_size(const std::string& path);

// The load average (1, 5 and 15 minutes) as /proc/loadavg gives it: each
// report says what load its figures were made under.
std::string load();

// A key count as the reports name it: 100k, 1M.
std::string size_name(int n);

// The median of the values (the mean of the middle two for an even count).
double median(std::vector<double> v);
// A comma-separated list of counts, as --keys=100000,1000000 gives them.
std::vector<int> size_list(const char* text);

// The benchmarks' arguments, each --name=value: a flag names its prefix
// ("--rounds=") and what to do with the value.  false, with a line on
// standard error naming the program, at an argument no flag takes.
struct bench_flag {
  const char* prefix;
  std::function<void(const char*)> take;
};
bench_flag int_flag(const char* prefix, int& value);
bool parse_bench_args(const char* program, int argc, char** argv, std::initializer_list<bench_flag> flags);
