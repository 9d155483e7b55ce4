#include "screens/keyed.h"

#include "console/keyboard.h"
#include "console/screen.h"
#include "fields/edit_text.h"
#include "storage/btree.h"
#include "storage/handles.h"

void add_keyed_record(const keyed_file& f, recpos& pos_out, std::span<u8> rec, std::span<u8> key,
                      int col, int row, int allowed) {
  index_fd = f.index_fd;
  header_offset = static_cast<std::int16_t>(f.header_off);
  key_len = static_cast<int>(key.size());
  set_order();
  file_header h = read_header(f.header_off);
  // The position is chosen before the prompt; on Esc the header copy, with
  // its advanced free list, is simply dropped.
  const recpos p = choose_record_position(f.data_fd, h, static_cast<int>(rec.size()));
  for (;;) {
    edit_text(key, col, row, allowed);
    if (last_command == C_ESC) {
      pos_out = NIL;
      return;
    }
    if (index_insert(p, key.data()) == 0) break;
    ring_bell();
  }
  link_and_store(f.data_fd, p, rec, h, f.header_off);
  pos_out = p;
}

void find_keyed_record(const keyed_file& f, recpos& pos_out, std::span<u8> rec, std::span<u8> key,
                       int col, int row, int allowed) {
  index_fd = f.index_fd;
  key_len = static_cast<int>(key.size());
  for (;;) {
    edit_text(key, col, row, allowed);
    if (last_command == C_ESC) return;
    btree_search(f.data_fd, f.index_fd, pos_out, rec, key_len, key.data());
    if (!is_nil(pos_out)) return;
    ring_bell();
  }
}

bool confirm_removal() {
  put_field(30, 20, "Are you sure? (Y/N) ", 20);
  set_cursor(50, 20);
  // A key without a character code counts as character 0.
  const int ch = get_key() & 0xFF;
  return ch == 'y' || ch == 'Y';
}
