#pragma once
// The console on a real terminal, through ncursesw.  It owns the terminal:
// start_terminal saves its state, switches to raw keys (flow control off,
// keypad and bracketed paste on) and the alternate screen, and arranges
// that every way out puts it all back: a normal exit, the exit door, an
// uncaught exception and the crash signals.  Hangup, termination,
// interrupt and quit signals only set the stop flag (keyboard.h).  Keys
// are read and decoded by the program itself (key_decoder.h); the lone-Esc
// wait is ESCDELAY milliseconds (1-1000) from the environment, 25 if unset.

// Call first thing in main, before anything is written: makes stdout and
// stderr fully buffered so that a message printed just before exit() is
// written after the exit handlers have restored the terminal.
void prepare_output_streams();
bool stdio_is_terminal();
// Refuses (message on standard error, status 1) a TERM that terminfo does
// not know or that cannot place the cursor.  Touches no file.
void check_terminal();
void start_terminal();
void stop_terminal();
