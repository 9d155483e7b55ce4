/*
 * Ends the program in one place: the backend's terminal restorer runs at most once per
 * registration, the message is written and flushed, then the process exits with the status. An
 * uncaught exception takes the same path, adding a std::exception's text, then aborts.
 */
#include "console/exit_door.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

void (*g_restore)() = nullptr;

void restore_terminal() {
  if (g_restore == nullptr) return;
  void (*restore)() = g_restore;
  g_restore = nullptr;  // once, even if the restore itself ends badly
  restore();
}

void write_message(std::string_view message, message_stream stream) {
  std::FILE* out = stream == message_stream::output ? stdout : stderr;
  std::fwrite(message.data(), 1, message.size(), out);
  std::fflush(out);
}

[[noreturn]] void on_terminate() {
  restore_terminal();
  std::string text = "videoshop: stopped by an unexpected error";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += ": ";
      text += ex.what();
    } catch (...) {
    }
  }
  text += "\n";
  write_message(text, message_stream::error);
  std::abort();
}

}  // namespace

void set_terminal_restorer(void (*restore)()) { g_restore = restore; }

void end_program(int status, std::string_view message, message_stream stream) {
  restore_terminal();
  write_message(message, stream);
  std::exit(status);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }
