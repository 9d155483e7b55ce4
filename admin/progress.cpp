/*
 * Draws one line on standard error that each update overwrites, using a carriage return and ESC [K
 * to clear it; the destructor clears it again when anything was drawn.
 */
#include "admin/progress.h"

#include <cstdio>
#include <unistd.h>

terminal_progress::terminal_progress(const std::string& verb)
    : verb_(verb), tty_(isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()), last_(start_) {}

terminal_progress::~terminal_progress() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void terminal_progress::update(const char* stage, std::uint64_t done, std::uint64_t total) {
  if (!tty_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  shown_ = true;
  // A total of 0 shows 100% with no division; 250 of 1000 shows 25%.
  const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
  std::fprintf(stderr, "\r\033[K%s %s: %u%%", verb_.c_str(), stage, percent);
  std::fflush(stderr);
}
