#pragma once
// A progress bar on standard error for work that takes a while: drawn only
// when standard error is a terminal and the work has run for half a
// second, redrawn at most ten times a second, erased when the work ends.
// Nothing is written otherwise, so pipes and logs stay clean.  A command
// whose output goes to the same terminal passes wanted = false: its rows
// show how far it has come, and a bar would be drawn between them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class terminal_progress {
 public:
  explicit terminal_progress(const std::string& verb, bool wanted = true);
  ~terminal_progress();
  terminal_progress(const terminal_progress&) = delete;
  terminal_progress& operator=(const terminal_progress&) = delete;
  // done of total units (records, nodes) of the stage ("video.dat", ...).
  void update(const char* stage, std::uint64_t done, std::uint64_t total);
  // update as the readers and the checker call back (their progress).
  std::function<void(const char*, std::uint64_t, std::uint64_t)> updater() {
    return [this](const char* stage, std::uint64_t done, std::uint64_t total) { update(stage, done, total); };
  }
  // Erases the bar now (and shows it no more), before other messages.
  void finish();

 private:
  std::string verb_;
  bool tty_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

// The line drawn: "exporting videos  42% [########            ] 1.3M/s",
// the rate in units a second since the start.
std::string progress_line(const std::string& verb, const char* stage, std::uint64_t done, std::uint64_t total,
                          double seconds);
