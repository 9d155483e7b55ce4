#pragma once
// The console on a real terminal, through ncursesw.  It owns the terminal:
// start_terminal saves its state, switches to raw keys (flow control and
// the terminal's signal characters off, keypad and bracketed paste on) and
// the alternate screen, and arranges that every way out puts it all back:
// a normal exit, the exit door, an uncaught exception and every signal
// whose default action would end the process.  Of those, the ones a user
// or another program sends (hangup, termination, interrupt, quit, the user
// and timer signals and the like) only set the stop flag (keyboard.h);
// faults and resource limits restore the terminal and take their default
// action.  Keys are read and decoded by the program itself
// (key_decoder.h): Ctrl-C and Ctrl-\ set the stop flag as their signals
// do, and Ctrl-Z suspends the job, while inside a paste they are text.
#include <functional>

// How long a lone Esc is waited on before it is the Esc key: ESCDELAY
// milliseconds from the environment, taken as given from 1 to 1000 and
// clamped to that range beyond it; 25 when unset or not a number.
inline constexpr int ESC_DELAY_DEFAULT_MS = 25;
inline constexpr int ESC_DELAY_MIN_MS = 1;
inline constexpr int ESC_DELAY_MAX_MS = 1000;
int escape_delay_from(const char* value);

bool stdio_is_terminal();
// Refuses (message on standard error, status 1) a TERM that terminfo does
// not know or that cannot place the cursor.  Touches no file.
void check_terminal();
void start_terminal();
// Once the keyboard has been idle for after_ms milliseconds while wanted()
// holds, action runs while the program waits for a key: once per idle
// spell, again only after something was typed.  The shell makes the
// shop's files durable there when changes were made.
void set_idle_action(std::function<void()> action, std::function<bool()> wanted, int after_ms);
void stop_terminal();
