#pragma once
// What the benchmarks share: counting the system calls an operation makes,
// and opening the shop's six files in a directory as one file set.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/file_set.h"
#include "storage/io.h"

// fsync and fdatasync calls made by the whole process, ours, SQLite's and
// LMDB's alike (bench_support.cpp interposes both).
std::uint64_t sync_calls();

// read and write system calls of the process (/proc/self/io syscr + syscw):
// pread and pwrite count here, fdatasync, ftruncate and fstat do not.
long io_calls();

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
};

// A fresh temporary directory (under $VIDEOSHOP_BENCH_DIR, else /tmp).
std::string make_bench_dir(const char* what);
void remove_bench_dir(const std::string& dir);

// Opens (creating where missing) the six files in dir and starts a file
// set on them, as start-up does once it holds the lock; a missing misc.dat
// is written as an empty shop's.
std::unique_ptr<file_set> open_shop(const std::string& dir, bool sync, storage_io* io);
