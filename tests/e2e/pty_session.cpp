#include "tests/e2e/pty_session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <utmp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include "charset/cp437.h"

namespace {

std::string describe(const termios& t) {
  std::string out = std::to_string(t.c_iflag) + ":" + std::to_string(t.c_oflag) + ":" + std::to_string(t.c_cflag) +
                    ":" + std::to_string(t.c_lflag);
  for (cc_t c : t.c_cc) out += ":" + std::to_string(c);
  return out;
}

}  // namespace

pty_session::pty_session(const std::string& program, const std::string& dir, const std::string& term, int rows,
                         int cols, const std::vector<std::string>& env, const std::vector<std::string>& args) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  openpty(&master_, &slave_, nullptr, nullptr, &ws);
  modes_at_start = modes();
  pid = fork();
  if (pid == 0) {
    close(master_);
    if (login_tty(slave_) != 0) _exit(125);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("TERM", term.c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("ESCDELAY");
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The emulator speaks UTF-8 unless the program is given a locale
  // without it.
  bool utf8 = true;
  for (const std::string& e : env)
    if (e.rfind("LC_ALL=", 0) == 0) utf8 = e.find("UTF-8") != std::string::npos;
  // A terminal without a size (0 x 0, as a serial line reports) is
  // emulated as 25 x 80.
  vt_ = vterm_new(rows > 0 ? rows : 25, cols > 0 ? cols : 80);
  vterm_set_utf8(vt_, utf8 ? 1 : 0);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

pty_session::~pty_session() {
  if (pid > 0 && !exited_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  if (vt_ != nullptr) vterm_free(vt_);
}

namespace {

// A counter from /proc/<pid>/io ("rchar": bytes the program has read,
// "wchar": bytes it has written), or -1.
long long io_count(pid_t pid, const std::string& name) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == name + ":") return value;
  return -1;
}

}  // namespace

long long pty_session::bytes_written_by_program() { return io_count(pid, "wchar"); }

void pty_session::send(std::string_view bytes) {
  // The program has taken these bytes once it has read this many.
  const long long read_so_far = io_count(pid, "rchar");
  if (read_so_far >= 0) read_target_ = std::max(read_target_, read_so_far + static_cast<long long>(bytes.size()));
  while (!bytes.empty()) {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void pty_session::pump(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  const ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) {  // the program has gone: do not spin
    usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return;
  }
  bytes_read += static_cast<std::size_t>(n);
  raw.append(buf, static_cast<std::size_t>(n));
  vterm_input_write(vt_, buf, static_cast<std::size_t>(n));
}

void pty_session::settle(int quiet_ms) {
  for (;;) {
    const std::size_t before = bytes_read;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms);
    while (std::chrono::steady_clock::now() < end) pump(10);
    if (bytes_read == before) return;
  }
}

void pty_session::reaped(int wait_status) {
  exited_ = true;
  status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  settle(50);  // what it wrote last reaches our side a moment later
}

bool pty_session::running() {
  if (exited_) return false;
  int st = 0;
  if (waitpid(pid, &st, WNOHANG) != pid) return true;
  reaped(st);
  return false;
}

namespace {

// The program waits for keys in ppoll(); with no deadline when it has
// nothing pending.  /proc shows the call it sleeps in and its arguments.
// The wait of a program asleep in ppoll, as input_wait_ms() gives it.
int ppoll_wait_ms(pid_t pid) {
  std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr, fds, nfds, timeout;
  sc >> nr >> fds >> nfds >> timeout;
  if (nr != std::to_string(SYS_ppoll)) return -2;
  const unsigned long long at = std::stoull(timeout, nullptr, 16);
  if (at == 0) return -1;
  timespec ts{};
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return -3;
  const ssize_t n = pread(mem, &ts, sizeof ts, static_cast<off_t>(at));
  close(mem);
  if (n != static_cast<ssize_t>(sizeof ts)) return -3;
  return static_cast<int>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Asleep waiting for the next key: in ppoll without a deadline, or with
// one longer than any wait for the rest of a sequence (the pause inside a
// paste, and the program's wait before it makes its files durable while
// idle).
bool waiting_for_keys(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size() || line[close_paren + 2] != 'S') return false;
  const int wait = ppoll_wait_ms(pid);
  return wait == -1 || wait > 2000;
}

}  // namespace

int pty_session::input_wait_ms() {
  // Until the program has taken every byte sent, a wait it sleeps in is
  // the one from before them (the idle wait, say), not the one they start.
  int unread = 0;
  ioctl(slave_, TIOCINQ, &unread);
  if (unread != 0 || io_count(pid, "rchar") < read_target_) return -2;
  return ppoll_wait_ms(pid);
}

bool pty_session::wait_idle(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int unread = 0;
    ioctl(slave_, TIOCINQ, &unread);
    if (unread == 0 && io_count(pid, "rchar") >= read_target_ && waiting_for_keys(pid)) break;
    if (!running() || std::chrono::steady_clock::now() >= end) return false;
    pump(2);
  }
  // What the program wrote before it went to sleep reaches our side of the
  // terminal a moment later: read until a short poll finds nothing more.
  for (std::size_t before = bytes_read + 1; before != bytes_read;) {
    before = bytes_read;
    pump(10);
  }
  return true;
}

void pty_session::scribble(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

std::string pty_session::modes() {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return "";
  return describe(t);
}

bool pty_session::wait_text(int row, int col, const std::string& t, int timeout_ms) {
  return wait_for([&] { return text(row, col, static_cast<int>(std::string_view(t).size())).find(t) == 0; },
                  timeout_ms);
}

std::string pty_session::text(int row, int col, int n) {
  std::string out;
  for (int c = col; c < col + n && c < 80; ++c) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, c}, &cell);
    append_utf8(out, cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]));
  }
  return out;
}

bool pty_session::reverse(int row, int col) {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
  return cell.attrs.reverse != 0;
}

int pty_session::cursor_row() {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.row;
}

int pty_session::cursor_col() {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.col;
}

int pty_session::wait_exit(int timeout_ms) {
  if (exited_) return status_;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    pump(10);
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      reaped(st);
      return status_;
    }
  }
  return -1;
}

void pty_session::signal(int sig) { kill(pid, sig); }

void pty_session::resize(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(master_, TIOCSWINSZ, &ws);
  vterm_set_size(vt_, rows, cols);
}

bool pty_session::terminal_is_cooked() {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return false;
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
}
