/*
 * Draws and erases a one-line progress bar on standard error. terminal_progress decides when a
 * line appears, progress_line builds its text and rate_text its rate; finish clears the line and
 * turns off further drawing, and the destructor calls finish.
 */
#include "admin/out/progress.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr auto SHOW_AFTER = std::chrono::milliseconds(500);
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
constexpr int BAR = 20;

std::string rate_text(double per_second) {
  char b[32];
  // 1,300,000 a second prints "1.3M/s", 2,500 prints "2.5k/s" and 800 prints "800/s".
  if (per_second >= 1e6)
    std::snprintf(b, sizeof b, "%.1fM/s", per_second / 1e6);
  else if (per_second >= 1e3)
    std::snprintf(b, sizeof b, "%.1fk/s", per_second / 1e3);
  else
    std::snprintf(b, sizeof b, "%.0f/s", per_second);
  return b;
}

}  // namespace

std::string progress_line(const std::string& verb, const char* stage, std::uint64_t done, std::uint64_t total,
                          double seconds) {
  // Clamped first, so the percent never exceeds 100 and BAR - filled never goes below zero.
  if (done > total) done = total;
  // A total of 0 counts as complete. Done 42 of 100 gives 42% and 42*20/100 = 8 filled cells,
  // padded to 20 with spaces.
  const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
  const int filled = total == 0 ? BAR : static_cast<int>(done * BAR / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(BAR - filled), ' ');
  char head[48];
  std::snprintf(head, sizeof head, " %3u%% [", percent);
  return verb + " " + stage + head + bar + "] " + rate_text(seconds > 0 ? static_cast<double>(done) / seconds : 0);
}

terminal_progress::terminal_progress(const std::string& verb, bool wanted)
    : verb_(verb),
      tty_(wanted && isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

terminal_progress::~terminal_progress() { finish(); }

void terminal_progress::finish() {
  if (shown_) {
    // Carriage return, then erase to the end of the line, leaving the cursor at the start for the
    // next message.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  shown_ = false;
  tty_ = false;
}

void terminal_progress::update(const char* stage, std::uint64_t done, std::uint64_t total) {
  if (!tty_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < SHOW_AFTER || (shown_ && now - last_ < REDRAW_EVERY)) return;
  last_ = now;
  shown_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stderr, "\r\033[K%s", progress_line(verb_, stage, done, total, seconds).c_str());
  std::fflush(stderr);
}
