/*
 * Reads keys through the installed backend, showing it the cells and cursor first, and maps key
 * codes to the commands a caller's mask allows; after a stop request every read answers Esc.
 */
#include "console/keyboard.h"

#include <csignal>

#include "console/backend.h"
#include "console/exit_door.h"
#include "console/screen.h"

std::int16_t last_command = 0;

namespace {
console_backend* g_backend = nullptr;
volatile std::sig_atomic_t g_stop = 0;
int g_stop_reads = 0;
}  // namespace

void set_backend(console_backend* backend) { g_backend = backend; }
console_backend* current_backend() { return g_backend; }

void request_stop() { g_stop = 1; }
bool stop_requested() { return g_stop != 0; }

int get_key() {
  int key = KEY_INPUT_ENDED;
  if (g_stop == 0 && g_backend != nullptr) {
    g_backend->present(screen_cells, cursor_col, cursor_row);
    key = g_backend->read_key();
  }
  // A stop requested during the wait turns even a real key into Esc.
  if (key != KEY_INPUT_ENDED && g_stop == 0) return key;
  // The terminal went away or we were told to stop: answer Esc so that
  // every open screen leaves (and saves) exactly as Esc leaves it.
  g_stop = 1;
  // The 301st read after a stop ends the program with status 1.
  if (++g_stop_reads > STOP_READS_MAX) {
    end_program(1, "videoshop: stopped while a screen would not close\n", message_stream::error);
  }
  return keys::ESC;
}

// Example: DOWN is index 3, and mask K_UP | K_DOWN (0x00C) has bit 3, so last_command becomes
// C_DOWN and 1 is returned; with K_ENTER alone it stays C_NONE and 0 is returned.
int classify_key(int key, int mask) {
  last_command = C_NONE;
  for (int i = 0; i < static_cast<int>(key_table.size()); ++i) {
    if (key_table[i] == key) {
      if ((mask & (1 << i)) != 0) last_command = static_cast<std::int16_t>(i);
      break;
    }
  }
  return last_command >= 0 ? 1 : 0;
}

int press_any_key() {
  put_field(30, 20, "Press any key to continue", 25);
  set_cursor(56, 20);
  return get_key();
}
