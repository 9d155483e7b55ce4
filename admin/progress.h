#pragma once
// A progress line on standard error for long runs: shown only when
// standard error is a terminal and the work has taken more than a second,
// redrawn at most ten times a second, and erased at the end.
#include <chrono>
#include <cstdint>
#include <string>

class terminal_progress {
 public:
  explicit terminal_progress(const std::string& verb);
  ~terminal_progress();
  terminal_progress(const terminal_progress&) = delete;
  terminal_progress& operator=(const terminal_progress&) = delete;
  void update(const char* stage, std::uint64_t done, std::uint64_t total);

 private:
  std::string verb_;
  bool tty_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};
