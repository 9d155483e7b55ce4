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
  // Starts the program in dir with the given TERM, in a rows x cols
  // terminal (0 x 0: one without a size, emulated as 25 x 80), in
  // C.UTF-8; env adds or overrides variables ("NAME=value").
  // An LC_ALL without UTF-8 in env makes the emulator a Latin-1 one.
  // args are the program's arguments.
  pty_session(const std::string& program, const std::string& dir, const std::string& term = "xterm-256color",
              int rows = 25, int cols = 80, const std::vector<std::string>& env = {},
              const std::vector<std::string>& args = {});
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
  // Waits until the program has taken every key sent and sits waiting for
  // the next one with no deadline (not in the middle of an escape wait),
  // then reads all it wrote.  False if it does not get there in time.
  bool wait_idle(int timeout_ms = 5000);
  bool running();
  // While the program sleeps waiting for input with a deadline, having
  // taken every byte sent: that wait in milliseconds, read from the
  // program's own memory; -1 while it waits with none, -2 while it is not
  // waiting for input or has bytes sent still to read, -3 if it cannot be
  // read.
  int input_wait_ms();
  // All the program has written so far, to the terminal and to files.
  long long bytes_written_by_program();
  // Writes straight onto the emulated screen, as another program would.
  void scribble(std::string_view bytes);

  std::string text(int row, int col, int n);  // UTF-8 of the cells
  bool reverse(int row, int col);
  int cursor_row();
  int cursor_col();

  // The exit status, or -1 if the program has not ended in time.
  int wait_exit(int timeout_ms = 5000);
  void signal(int sig);
  void resize(int rows, int cols);
  bool terminal_is_cooked();  // canonical mode and echo back on
  // The terminal's modes (as "stty -g" would show them), now and as they
  // were before the program started.
  std::string modes();
  std::string modes_at_start;

  std::size_t bytes_read = 0;
  std::string raw;  // everything the program wrote
  pid_t pid = -1;

 private:
  void pump(int timeout_ms);
  void reaped(int wait_status);
  int master_ = -1;
  int slave_ = -1;
  long long read_target_ = 0;  // kept open to see how much input the program has not read
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int status_ = -1;
  bool exited_ = false;
};
