#include "screens/keyed.h"

#include "console/keyboard.h"
#include "console/screen.h"
#include "fields/edit_text.h"
#include "storage/btree.h"
#include "storage/file_set.h"
#include "storage/keyed_store.h"

void add_keyed_record(const keyed_file& f, recpos& pos_out, std::span<u8> rec, std::span<u8> key, int col, int row,
                      int allowed) {
  file_header h = read_header(f.data);
  // The position is chosen before the prompt; on Esc the header copy, with
  // its advanced free list, is simply dropped.
  const recpos p = choose_record_position(f.data, h);
  for (;;) {
    edit_text(key, col, row, allowed);
    if (last_command == C_ESC) {
      pos_out = NIL;
      return;
    }
    if (store_keyed_record(f, p, rec, key.data(), h)) break;
    ring_bell();
  }
  pos_out = p;
}

void find_keyed_record(const keyed_file& f, recpos& pos_out, std::span<u8> rec, std::span<u8> key, int col, int row,
                       int allowed) {
  for (;;) {
    edit_text(key, col, row, allowed);
    if (last_command == C_ESC) return;
    btree_search(f, pos_out, rec, key.data());
    if (!is_nil(pos_out)) return;
    ring_bell();
  }
}

bool confirm_removal() {
  put_field(30, 20, "Are you sure? (Y/N) ", 20);
  set_cursor(50, 20);
  // A key without a character code counts as character 0; a pasted y is
  // text, not an answer, so it keeps the record.
  const int key = get_key();
  if ((key & keys::PASTED) != 0) return false;
  const int ch = key & 0xFF;
  return ch == 'y' || ch == 'Y';
}
