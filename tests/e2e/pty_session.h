#pragma once
// Runs the real program in a pseudo-terminal and reads its screen through
// a terminal emulator (libvterm), for end-to-end tests and the start-up
// benchmark.
#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct VTerm;
struct VTermScreen;

class pty_session {
 public:
  // Starts the program in dir with the given TERM, in a rows x cols terminal.
  pty_session(const std::string& program, const std::string& dir, const std::string& term = "xterm-256color",
              int rows = 25, int cols = 80);
  ~pty_session();
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  void send(std::string_view bytes);
  // Reads output into the emulator until pred holds or the time is up.
  template <typename Pred>
  bool wait_for(Pred pred, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump(10);
    }
    return true;
  }
  bool wait_text(int row, int col, const std::string& text, int timeout_ms = 5000);
  // Reads until no output has come for quiet_ms.
  void settle(int quiet_ms = 100);

  std::string text(int row, int col, int n);  // UTF-8 of the cells
  bool reverse(int row, int col);
  int cursor_row();
  int cursor_col();

  // The exit status, or -1 if the program has not ended in time.
  int wait_exit(int timeout_ms = 5000);
  void signal(int sig);
  void resize(int rows, int cols);
  bool terminal_is_cooked();  // canonical mode and echo back on

  std::size_t bytes_read = 0;
  std::string raw;  // everything the program wrote
  pid_t pid = -1;

 private:
  void pump(int timeout_ms);
  int master_ = -1;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int status_ = -1;
  bool exited_ = false;
};
