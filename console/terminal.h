#pragma once
// The console on a real terminal, through ncursesw.  It owns the terminal:
// start_terminal saves its state, switches to raw keys and the alternate
// screen, and registers stop_terminal to run at every exit, so the
// terminal is restored before any fatal message becomes visible.  Hangup,
// termination and interrupt signals only set the stop flag (keyboard.h).

// Call first thing in main, before anything is written: makes stdout and
// stderr fully buffered so that a message printed just before exit() is
// written after the exit handlers have restored the terminal.
void prepare_output_streams();
bool stdio_is_terminal();
void start_terminal();
void stop_terminal();
