#pragma once
// The one door by which the program ends early: it puts the terminal back
// as it was found (when the console has taken it over), then writes the
// message on the stream it belongs to, and ends the process with the
// status.  Fixed fatal lines go to standard output, the program's own
// notices to standard error.  A fatal error of the files reaches it as a
// storage_fatal caught at the top of the program (shell/startup.cpp).
#include <string_view>

enum class message_stream { output, error };

[[noreturn]] void end_program(int status, std::string_view message, message_stream stream);

// Set by the terminal backend while it owns the terminal: restores it.
void set_terminal_restorer(void (*restore)());
// Makes an uncaught exception leave through the door (message on standard
// error, then abort(), so the status stays that of an abort).
void install_terminate_handler();
