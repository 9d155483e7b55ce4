#include "console/terminal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "console/backend.h"
#include "console/cp437.h"
#include "console/exit_door.h"
#include "console/key_decoder.h"
#include "console/keyboard.h"
#include "console/screen.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <term.h>
// term.h names every capability as a macro; this one clashes with ours.
#undef bell

namespace {

constexpr const char* PASTE_ON = "\x1b[?2004h";
constexpr const char* PASTE_OFF = "\x1b[?2004l";
// Mouse reports another program left on would arrive as keys: every
// mouse mode (X10, normal, highlight, button and any-event tracking, and
// the UTF-8, SGR and urxvt encodings) is turned off.  A terminal without
// them ignores the private modes it does not know.
constexpr const char* MOUSE_OFF =
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l";
// Every signal whose default action ends the process is caught, so that
// none leaves the terminal raw.  Those sent by a user or another program
// only set the stop flag: every open screen closes as Esc closes it, what
// was typed is kept, and the program ends normally.  Ctrl-\ leaves like a
// hangup.  The real-time signals join them at start-up.
constexpr int STOP_SIGNALS[] = {SIGHUP,  SIGTERM,   SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGVTALRM, SIGPROF, SIGPWR,  SIGIO};
// Faults, and limits that leave no time to close the screens: the terminal
// is restored and the signal raised again.  SIGXFSZ is ignored (a file too
// large is an ordinary write error) and SIGPIPE too.
constexpr int CRASH_SIGNALS[] = {
    SIGSEGV,   SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXCPU,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Signals that only set a flag are blocked except while waiting for a key.
sigset_t waking_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : STOP_SIGNALS) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  sigaddset(&set, SIGWINCH);
  sigaddset(&set, SIGCONT);
  sigaddset(&set, SIGTSTP);
  return set;
}

// What the crash handlers need, prepared at start-up so that they only
// write, restore the saved modes and re-raise.
char g_reset[512];
std::size_t g_reset_len = 0;
termios g_saved_modes{};
volatile std::sig_atomic_t g_owns_terminal = 0;
volatile std::sig_atomic_t g_resized = 0;
volatile std::sig_atomic_t g_continued = 0;
volatile std::sig_atomic_t g_suspend = 0;
// The modes the program turns on beside curses' own (the keypad, without
// its application mode, and bracketed paste), and what turns them off.
std::string g_modes_on;
std::string g_modes_off;

void write_all(const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(STDOUT_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Only async-signal-safe calls: this runs from the crash handlers.
void restore_modes_from_handler() {
  if (g_owns_terminal == 0) return;
  g_owns_terminal = 0;
  write_all(g_reset, g_reset_len);
  tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved_modes);
}

void on_crash(int sig) {
  const int saved_errno = errno;
  restore_modes_from_handler();
  // The handler was reset on entry (SA_RESETHAND): the signal raised again
  // takes its default action once this returns, so the status and any core
  // dump are what a shell expects.
  raise(sig);
  errno = saved_errno;
}

void set_handler(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void on_stop_signal(int) { request_stop(); }
void on_resize(int) { g_resized = 1; }
void on_continue(int) { g_continued = 1; }
void on_suspend(int) { g_suspend = 1; }

// True, and taken, when a continue signal has come since the last call
// (it stays pending while blocked, which it is outside the key wait).
bool take_pending_continue() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGCONT) != 1) return false;
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  const timespec now{};
  sigtimedwait(&cont, nullptr, &now);
  return true;
}

// The terminal's own signal characters (stty intr, quit and susp: Ctrl-C,
// Ctrl-\ and Ctrl-Z unless changed).  The program turns the terminal's
// signals off, so that inside a paste they are text like any other
// control character; typed, each does what its signal did.  One that is
// also a key the program reads (Enter, Backspace, Tab, Esc, Ctrl-L) or is
// switched off stays that key.
enum class signal_key { none, stop, suspend };
struct signal_chars {
  int intr = 0;
  int quit = 0;
  int susp = 0;
};
int as_signal_char(cc_t c) {
  switch (c) {
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '\x1b': return 0;
    default: return c >= 1 && c < 0x20 ? c : 0;
  }
}
signal_key signal_key_of(const signal_chars& chars, int key) {
  if (key <= 0) return signal_key::none;
  if (key == chars.intr || key == chars.quit) return signal_key::stop;
  if (key == chars.susp) return signal_key::suspend;
  return signal_key::none;
}

// A terminfo string without its padding ("$<5>"); empty when absent.
std::string terminfo_string(const char* cap) {
  const char* s = tigetstr(cap);
  std::string out;
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return out;
  for (; *s != '\0'; ++s) {
    if (s[0] == '$' && s[1] == '<') {
      const char* end = std::strchr(s, '>');
      if (end != nullptr) {
        s = end;
        continue;
      }
    }
    out += *s;
  }
  return out;
}

void add_reset(std::string_view text) {
  for (char c : text)
    if (g_reset_len + 1 < sizeof g_reset) g_reset[g_reset_len++] = c;
}

// The keypad is switched on as terminfo says (the cursor keys' mode on
// most terminals) but never into its application mode ("ESC ="): there
// rxvt sends the digits for the keypad's arrows, Home, End, PgUp, PgDn,
// Ins and Del with Num Lock off.  In its numeric mode every terminal
// sends the cursor keys for them then, and the digits with Num Lock on.
std::string keypad_on() {
  std::string s = terminfo_string("smkx");
  for (std::size_t at = s.find("\x1b="); at != std::string::npos; at = s.find("\x1b=", at)) s.erase(at, 2);
  return s;
}

void prepare_modes() {
  g_modes_on = MOUSE_OFF + keypad_on() + PASTE_ON;
  g_modes_off = std::string(PASTE_OFF) + terminfo_string("rmkx");
  g_reset_len = 0;
  add_reset(g_modes_off);
  add_reset(terminfo_string("sgr0"));
  add_reset(terminfo_string("cnorm"));
  add_reset(terminfo_string("rmcup"));
}

void write_all(const std::string& s) { write_all(s.data(), s.size()); }

// The window's size from the terminal itself: a LINES or COLUMNS left in
// the environment by an earlier window must not shrink (or grow) it.  A
// terminal that has no size (0 x 0, a serial line) takes LINES and
// COLUMNS, and without them the size its terminfo entry gives.
void take_size_from_terminal() {
  winsize ws{};
  const bool sized = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0;
  use_env(sized ? FALSE : TRUE);
  use_tioctl(sized ? TRUE : FALSE);
}

std::string term_name() {
  const char* t = std::getenv("TERM");
  return t != nullptr ? t : "";
}

std::function<void()> g_idle_action;
std::function<bool()> g_idle_wanted;
int g_idle_ms = 0;

class terminal_backend final : public console_backend {
 public:
  // The cells are drawn when the program is about to wait for input: keys
  // already typed (or pasted) ahead are read first, so a burst of them
  // costs one screen update, not one each.
  void present(std::span<const std::uint16_t> cells, int col, int row) override {
    last_.assign(cells.begin(), cells.end());
    cursor_col_ = col;
    cursor_row_ = row;
    dirty_ = true;
  }
  int read_key() override;
  void bell() override {
    std::fputc('\a', stdout);
    std::fflush(stdout);
  }
  void set_charset(bool utf8);
  void set_signal_chars(const termios& modes) {
    signal_chars_ = {as_signal_char(modes.c_cc[VINTR]), as_signal_char(modes.c_cc[VQUIT]),
                     as_signal_char(modes.c_cc[VSUSP])};
  }

 private:
  bool too_small() const { return LINES < SCREEN_ROWS_MIN || COLS < SCREEN_COLS; }
  // The screen row shown on the terminal's top row: a terminal one row
  // short leaves out the row no screen draws on.
  int first_row() const { return LINES < SCREEN_ROWS ? SCREEN_SPARE_ROW + 1 : 0; }
  void repaint();
  void suspend(bool whole_job);
  void repaint_all();
  void resize();
  void draw_cell(int offset);

  std::vector<std::uint16_t> last_;
  std::vector<std::uint16_t> shown_;
  int cursor_col_ = 0;
  int cursor_row_ = 0;
  bool showing_notice_ = false;
  bool last_was_pasted_ = false;
  bool dirty_ = false;  // cells presented but not yet drawn
  // The character shown for each code: its own glyph where the locale can
  // show it, '?' where it cannot.
  std::array<wchar_t, 256> glyph_{};
  key_decoder decoder_{true};
  int esc_delay_ms_ = ESC_DELAY_DEFAULT_MS;
  bool idle_done_ = false;  // the idle action ran since the last key
  signal_chars signal_chars_;
};

void terminal_backend::set_charset(bool utf8) {
  decoder_ = key_decoder(utf8);
  esc_delay_ms_ = escape_delay_from(std::getenv("ESCDELAY"));
  for (int ch = 0; ch < 256; ++ch) {
    const char32_t u = cp437_to_unicode[ch];
    wchar_t shown = L'?';
    if (ch == 0) {
      shown = L' ';
    } else if (u < 0x80 || utf8) {
      shown = static_cast<wchar_t>(u);
    } else {
      char mb[MB_LEN_MAX];
      std::mbstate_t st{};
      if (std::wcrtomb(mb, static_cast<wchar_t>(u), &st) != static_cast<std::size_t>(-1))
        shown = static_cast<wchar_t>(u);
    }
    glyph_[ch] = shown;
  }
}

void terminal_backend::draw_cell(int offset) {
  const std::uint16_t v = last_[offset];
  const int ch = v & 0xFF;
  const int attr = v >> 8;
  const attr_t a = (attr & 0x70) != 0 ? A_REVERSE : A_NORMAL;
  const int y = offset / SCREEN_COLS - first_row();
  const int x = offset % SCREEN_COLS;
  if (y < 0) return;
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
    wchar_t wc[2] = {glyph_[ch], L'\0'};
    setcchar(&cc, wc, a, 0, nullptr);
  }
  mvwadd_wch(stdscr, y, x, &cc);
}

// Shown instead of the screen while the window is too small for it: each
// sentence wrapped whole at the window's width, a word cut only when it is
// wider than the window.
void show_size_notice() {
  static constexpr std::string_view sentences[] = {
      "videoshop needs a terminal of at least 80 x 24.",
      "Please make this window larger.",
      "Ctrl-C leaves the program and keeps what was typed.",
  };
  werase(stdscr);
  const auto width = static_cast<std::size_t>(std::max(COLS, 1));
  int y = 0;
  for (std::string_view rest : sentences) {
    while (!rest.empty() && y < LINES) {
      std::size_t take = rest.size();
      if (take > width) {
        take = rest.rfind(' ', width);
        if (take == std::string_view::npos || take == 0) take = width;
      }
      mvwaddnstr(stdscr, y++, 0, rest.data(), static_cast<int>(take));
      rest.remove_prefix(take);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
}

void terminal_backend::repaint() {
  dirty_ = false;
  if (too_small()) {
    show_size_notice();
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
  const int cursor_y = cursor_row_ - first_row();
  if (cursor_y >= 0 && cursor_row_ < SCREEN_ROWS && cursor_col_ >= 0 && cursor_col_ < SCREEN_COLS) {
    wmove(stdscr, cursor_y, cursor_col_);
    curs_set(1);
  } else {
    curs_set(0);
  }
  wrefresh(stdscr);
}

// Everything again, from the cells, as if the screen had been wiped.
void terminal_backend::repaint_all() {
  clearok(curscr, TRUE);
  shown_.clear();
  repaint();
}

// Ctrl-Z, or a stop signal from outside: everything the program turned
// on is turned off, the program stops, and after fg it all comes back.
//
// Ctrl-Z reaches the program as a key, so nothing has stopped yet: the
// terminal is put back first, and only then is the whole job stopped, as
// the key would have stopped it (a wrapper script that started the
// program too, so that the shell sees its job stop).  Were the job
// stopped first, the shell could take the terminal back while the
// program was still putting it back; the program would be stopped there
// and, continued by fg, stop again on its own signal with no fg left to
// continue it.  A stop signal from outside stops the program alone, as
// sent.  If it was sent to the whole job, the shell may have the terminal
// back already: the terminal is put back all the same (stopped there, the
// program would leave it raw under the shell, which then never sees the
// end of the line fg), and a continue that came meanwhile is that fg: the
// program does not stop again.
void terminal_backend::suspend(bool whole_job) {
  g_suspend = 0;
  take_pending_continue();
  set_handler(SIGTTOU, SIG_IGN, 0);
  write_all(g_modes_off);
  endwin();
  set_handler(SIGTTOU, SIG_DFL, 0);
  if (!take_pending_continue()) {
    // The stop is the signal's own default action, so the shell sees the
    // job stopped as by Ctrl-Z; it takes effect before kill returns.
    set_handler(SIGTSTP, SIG_DFL, 0);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigset_t old;
    sigprocmask(SIG_UNBLOCK, &stop, &old);
    kill(whole_job ? 0 : getpid(), SIGTSTP);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    set_handler(SIGTSTP, on_suspend, 0);
    take_pending_continue();
  }
  g_continued = 0;
  write_all(g_modes_on);
  repaint_all();
}

void terminal_backend::resize() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resizeterm(ws.ws_row, ws.ws_col);
  repaint_all();
}

int terminal_backend::read_key() {
  // The stop and resize signals are blocked except while waiting here, so
  // none of them can slip in between the check and the wait.
  sigset_t wait_mask;
  sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
  const sigset_t waking = waking_signals();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&waking, sig) == 1) sigdelset(&wait_mask, sig);
  for (;;) {
    if (stop_requested()) return KEY_INPUT_ENDED;
    if (g_suspend != 0) suspend(false);
    if (g_continued != 0) {  // stopped and continued by someone else
      g_continued = 0;
      write_all(g_modes_on);
      repaint_all();
    }
    if (g_resized != 0) {
      g_resized = 0;
      resize();
    }
    if (const std::optional<int> key = decoder_.next()) {
      if (*key == key_decoder::REDRAW) {
        repaint_all();
        continue;
      }
      if (*key == key_decoder::REFUSED) {
        bell();
        continue;
      }
      // Before the size check: Ctrl-C leaves also while the window is too
      // small, as the notice says.
      const signal_key as_signal = signal_key_of(signal_chars_, *key);
      if (as_signal == signal_key::stop) {
        request_stop();  // as the interrupt and quit signals do
        continue;
      }
      if (as_signal == signal_key::suspend) {
        suspend(true);
        continue;
      }
      if (too_small()) {
        // Nothing can be seen, so keys would act blindly: each is refused
        // with the bell (a paste with one).
        const bool pasted = (*key & keys::PASTED) != 0;
        if (!pasted || !last_was_pasted_) bell();
        last_was_pasted_ = pasted;
        continue;
      }
      last_was_pasted_ = false;
      return *key;
    }
    if (dirty_) repaint();
    // Bytes that may be the start of a longer sequence wait the escape
    // delay for the rest.  A paste is text up to its end marker: inside
    // one everything, a half-sent marker included, waits the paste's own
    // pause for the next byte, however the sender stalls.
    const bool paste_wait = decoder_.in_paste();
    const bool sequence_wait = !paste_wait && decoder_.waiting();
    const int wait_ms = paste_wait ? key_decoder::PASTE_IDLE_MS : esc_delay_ms_;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const bool idle_wait = !sequence_wait && !paste_wait && g_idle_action && !idle_done_ && g_idle_wanted();
    const int wait_ms_or_idle = idle_wait ? g_idle_ms : wait_ms;
    timespec delay{wait_ms_or_idle / 1000, static_cast<long>(wait_ms_or_idle % 1000) * 1000000L};
    const int pr = ppoll(&pfd, 1, sequence_wait || paste_wait || idle_wait ? &delay : nullptr, &wait_mask);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return KEY_INPUT_ENDED;
    }
    if (pr == 0 && idle_wait) {  // idle at the keyboard
      idle_done_ = true;
      g_idle_action();
      continue;
    }
    if (pr == 0) {
      // The rest of a sequence did not come in time, or a paste's end
      // marker was lost.
      decoder_.expire();
      continue;
    }
    if ((pfd.revents & POLLIN) != 0) {
      char buf[4096];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) {
        idle_done_ = false;
        decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return KEY_INPUT_ENDED;  // a closed terminal reads as empty
    }
    return KEY_INPUT_ENDED;  // hung up
  }
}

void install_signal_handlers() {
  for (int sig : STOP_SIGNALS) set_handler(sig, on_stop_signal, 0);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) set_handler(sig, on_stop_signal, 0);
  set_handler(SIGWINCH, on_resize, 0);
  set_handler(SIGCONT, on_continue, 0);
  set_handler(SIGPIPE, SIG_IGN, 0);
  for (int sig : CRASH_SIGNALS) set_handler(sig, on_crash, SA_RESETHAND | SA_ONSTACK);
  const sigset_t block = waking_signals();
  sigprocmask(SIG_BLOCK, &block, nullptr);
}

// Room for the crash handlers when the stack itself has overflowed, unless
// something (a sanitizer) has set one up already.
void ensure_signal_stack() {
  static std::vector<char> stack;
  stack_t old{};
  if (sigaltstack(nullptr, &old) != 0 || (old.ss_flags & SS_DISABLE) == 0) return;
  stack.resize(64 * 1024);
  stack_t ss{};
  ss.ss_sp = stack.data();
  ss.ss_size = stack.size();
  sigaltstack(&ss, nullptr);
}

}  // namespace

int escape_delay_from(const char* value) {
  if (value == nullptr || *value == '\0') return ESC_DELAY_DEFAULT_MS;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  if (*end != '\0') return ESC_DELAY_DEFAULT_MS;
  return static_cast<int>(std::clamp(v, static_cast<long>(ESC_DELAY_MIN_MS), static_cast<long>(ESC_DELAY_MAX_MS)));
}

bool stdio_is_terminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

void check_terminal() {
  take_size_from_terminal();
  int err = 0;
  const std::string term = term_name();
  if (setupterm(nullptr, STDOUT_FILENO, &err) != OK) {
    end_program(1, "videoshop: cannot use this terminal (TERM=" + term + ")\n", message_stream::error);
  }
  const char* cup = tigetstr("cup");
  const bool addressable =
      cup != nullptr && cup != reinterpret_cast<const char*>(-1) && tigetflag("hc") <= 0 && tigetflag("gn") <= 0;
  del_curterm(cur_term);
  if (!addressable)
    end_program(1, "videoshop: this terminal cannot place the cursor (TERM=" + term + ")\n", message_stream::error);
}

void set_idle_action(std::function<void()> action, std::function<bool()> wanted, int after_ms) {
  g_idle_action = std::move(action);
  g_idle_wanted = std::move(wanted);
  g_idle_ms = after_ms;
}

void start_terminal() {
  static terminal_backend backend;
  // Only the character set comes from the locale: the shop's amounts are
  // shown and typed with a point whatever its number format says.
  std::setlocale(LC_CTYPE, "");
  install_terminate_handler();
  tcgetattr(STDIN_FILENO, &g_saved_modes);
  take_size_from_terminal();
  // Ctrl-Z is handled here, not by curses (which leaves the paste mode on
  // while the program is stopped): a handler of our own before newterm
  // keeps curses from installing its own.
  set_handler(SIGTSTP, on_suspend, 0);
  if (newterm(nullptr, stdout, stdin) == nullptr)
    end_program(1, "videoshop: cannot use this terminal (TERM=" + term_name() + ")\n", message_stream::error);
  prepare_modes();
  backend.set_charset(std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0);
  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  // Ctrl-S and Ctrl-Q are ordinary keys while the program runs, and so
  // are the terminal's signal characters (read_key does what their
  // signals did).
  termios modes{};
  if (tcgetattr(STDIN_FILENO, &modes) == 0) {
    backend.set_signal_chars(modes);
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    modes.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);
  }
  def_prog_mode();
  ensure_signal_stack();
  install_signal_handlers();
  g_owns_terminal = 1;
  set_terminal_restorer(stop_terminal);
  std::atexit(stop_terminal);
  // The keys are decoded here, not by curses: its keypad stays off, and
  // the program's own modes are sent instead.
  write_all(g_modes_on);
  set_backend(&backend);
}

void stop_terminal() {
  if (g_owns_terminal == 0) return;
  set_backend(nullptr);
  curs_set(1);
  endwin();
  // endwin has put back the modes, the cursor and the normal screen; the
  // keypad and paste modes are the program's own.  The whole reset is not
  // sent again: xterm's way back from the alternate screen also pops the
  // window title, and a second pop would take the shell's.
  g_owns_terminal = 0;
  write_all(g_modes_off);
  set_terminal_restorer(nullptr);
}
