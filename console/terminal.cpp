#include "console/terminal.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include "console/backend.h"
#include "console/cp437.h"
#include "console/keyboard.h"
#include <curses.h>

// curses.h declares its own beep(); this file therefore does not include
// screen.h and reaches the cells only through the backend interface.

namespace {

constexpr int NEED_COLS = 80;
constexpr int NEED_ROWS = 25;
constexpr int POLL_MS = 100;
constexpr int ESC_DELAY_MS = 25;
// Readable input that decodes to nothing this many times in a row is the
// end of input (a closed terminal reads as empty).
constexpr int EMPTY_READS_AS_EOF = 50;

char g_out_buf[8192];
char g_err_buf[8192];

class terminal_backend final : public console_backend {
 public:
  void present(std::span<const std::uint16_t> cells, int col, int row) override {
    last_.assign(cells.begin(), cells.end());
    cursor_col_ = col;
    cursor_row_ = row;
    repaint();
  }
  int read_key() override;
  void bell() override {
    std::fputc('\a', stdout);
    std::fflush(stdout);
  }
  // Non-UTF-8 locales get '?' for glyphs outside ASCII and line drawing.
  void set_utf8(bool on) { utf8_ = on; }

 private:
  bool too_small() const { return LINES < NEED_ROWS || COLS < NEED_COLS; }
  void repaint();
  void draw_cell(int offset);
  int decode(int rc, wint_t wc);

  std::vector<std::uint16_t> last_;
  std::vector<std::uint16_t> shown_;
  int cursor_col_ = 0;
  int cursor_row_ = 0;
  bool showing_notice_ = false;
  bool utf8_ = false;
};

bool g_active = false;

void on_stop_signal(int) { request_stop(); }

void terminal_backend::draw_cell(int offset) {
  const std::uint16_t v = last_[offset];
  const int ch = v & 0xFF;
  const int attr = v >> 8;
  const attr_t a = (attr & 0x70) != 0 ? A_REVERSE : A_NORMAL;
  const int y = offset / NEED_COLS;
  const int x = offset % NEED_COLS;
  const cchar_t* special = nullptr;
  switch (ch) {
    case 0xC4: special = WACS_HLINE; break;
    case 0xB3: special = WACS_VLINE; break;
    case 0xDA: special = WACS_ULCORNER; break;
    case 0xBF: special = WACS_URCORNER; break;
    case 0xC0: special = WACS_LLCORNER; break;
    case 0xD9: special = WACS_LRCORNER; break;
    default: break;
  }
  cchar_t cc;
  if (special != nullptr) {
    cc = *special;
    cc.attr = (cc.attr & A_ALTCHARSET) | a;
  } else {
    wchar_t wc[2] = {L' ', L'\0'};
    if (ch >= 0x20 && ch < 0x7F) {
      wc[0] = static_cast<wchar_t>(ch);
    } else if (ch != 0) {
      wc[0] = utf8_ ? static_cast<wchar_t>(cp437_to_unicode[ch]) : L'?';
    }
    setcchar(&cc, wc, a, 0, nullptr);
  }
  mvwadd_wch(stdscr, y, x, &cc);
}

void terminal_backend::repaint() {
  if (too_small()) {
    werase(stdscr);
    mvwaddstr(stdscr, 0, 0, "videoshop needs a terminal of at least 80 x 25.");
    mvwaddstr(stdscr, 1, 0, "Please make this window larger.");
    curs_set(0);
    wrefresh(stdscr);
    showing_notice_ = true;
    shown_.clear();
    return;
  }
  if (showing_notice_) {
    werase(stdscr);
    showing_notice_ = false;
  }
  const bool full = shown_.size() != last_.size();
  for (int i = 0; i < static_cast<int>(last_.size()); ++i)
    if (full || shown_[i] != last_[i]) draw_cell(i);
  shown_ = last_;
  if (cursor_row_ >= 0 && cursor_row_ < NEED_ROWS && cursor_col_ >= 0 && cursor_col_ < NEED_COLS) {
    wmove(stdscr, cursor_row_, cursor_col_);
    curs_set(1);
  } else {
    curs_set(0);
  }
  wrefresh(stdscr);
}

int terminal_backend::decode(int rc, wint_t wc) {
  if (rc == KEY_CODE_YES) {
    switch (wc) {
      case KEY_UP: return 0x4800;
      case KEY_DOWN: return 0x5000;
      case KEY_LEFT: return 0x4B00;
      case KEY_RIGHT: return 0x4D00;
      case KEY_PPAGE: case KEY_A3: return 0x4900;
      case KEY_NPAGE: case KEY_C3: return 0x5100;
      case KEY_HOME: case KEY_A1: case KEY_FIND: return 0x4700;
      case KEY_END: case KEY_C1: case KEY_SELECT: return 0x4F00;
      case KEY_IC: return 0x5200;
      case KEY_DC: return 0x5300;
      case KEY_BACKSPACE: return 8;
      case KEY_ENTER: return 13;
      default:
        if (wc >= static_cast<wint_t>(KEY_F(1)) && wc <= static_cast<wint_t>(KEY_F(10)))
          return 0x3B00 + static_cast<int>(wc - KEY_F(1)) * 0x100;
        return 0;
    }
  }
  if (wc == 127 || wc == 8) return 8;
  if (wc == '\r' || wc == '\n') return 13;
  if (wc > 0 && wc < 0x80) return static_cast<int>(wc);
  const int code = unicode_to_cp437(static_cast<char32_t>(wc));
  return code > 0 ? code : 0;
}

int terminal_backend::read_key() {
  int empty_reads = 0;
  bool input_was_ready = false;
  for (;;) {
    if (stop_requested()) return KEY_INPUT_ENDED;
    // Keys ncurses has already read ahead (after an Esc, say) are taken
    // before waiting on the terminal, so none of them waits for the poll.
    wint_t wc = 0;
    const int rc = wget_wch(stdscr, &wc);
    if (rc != ERR) {
      empty_reads = 0;
      if (rc == KEY_CODE_YES && wc == KEY_RESIZE) {
        shown_.clear();
        repaint();
        continue;
      }
      if (too_small()) continue;  // nothing can be seen: keys would act blindly
      const int key = decode(rc, wc);
      if (key != 0) return key;
      continue;
    }
    if (input_was_ready && ++empty_reads >= EMPTY_READS_AS_EOF) return KEY_INPUT_ENDED;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const int pr = poll(&pfd, 1, POLL_MS);
    if (pr > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (pfd.revents & POLLIN) == 0)
      return KEY_INPUT_ENDED;
    input_was_ready = pr > 0 && (pfd.revents & POLLIN) != 0;
  }
}

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace

void prepare_output_streams() {
  std::setvbuf(stdout, g_out_buf, _IOFBF, sizeof g_out_buf);
  std::setvbuf(stderr, g_err_buf, _IOFBF, sizeof g_err_buf);
}

bool stdio_is_terminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

void start_terminal() {
  static terminal_backend backend;
  std::setlocale(LC_ALL, "");
  install_stop_handlers();
  if (newterm(nullptr, stdout, stdin) == nullptr) {
    std::fprintf(stdout, "videoshop: cannot use this terminal (TERM=%s)\n",
                 std::getenv("TERM") != nullptr ? std::getenv("TERM") : "");
    std::exit(1);
  }
  g_active = true;
  std::atexit(stop_terminal);
  backend.set_utf8(std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0);
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(ESC_DELAY_MS);
  set_backend(&backend);
}

void stop_terminal() {
  if (!g_active) return;
  g_active = false;
  set_backend(nullptr);
  curs_set(1);
  endwin();
}
