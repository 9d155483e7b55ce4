#pragma once
// The record browser: one owner's children shown one per screen row in a
// scrolling window.  With a row editor (edit mode) the user edits the
// current row's fields in place, appends after the last child, inserts
// before the current one and deletes it; without one (display mode) the
// list can only be paged.  Only the positions of the children on the page
// are kept; the current child lives in the caller's buffer.
#include <cstdint>
#include <span>

#include "storage/record.h"

inline constexpr int PAGE_MAX = 25;
inline constexpr int DISPLAY_MASK = 0x3CE;  // Esc, Up, Down, PgUp, PgDn, Home, End

// The current field of the current row; the row editor reads it.
extern std::int16_t cur_col;

// Every change to the owner's chain (a child added, inserted or deleted)
// is one step together with the owner's chain ends, so the chain on disk
// is whole whenever the program stops; the owner record is written whole
// when the browser is left.
struct browse_args {
  record_file child;  // the child file
  recpos& cur_pos;    // always names the current child
  std::span<u8> rec;  // the current child's record
  int links_off;      // child_links inside a child record
  record_file owner;  // the owner file
  recpos owner_pos;
  std::span<u8> owner_rec;
  int head_off;              // chain_head inside the owner record
  std::span<const u8> tmpl;  // copied into rec for every new child
  int columns;               // fields per row
  void (*show_row)();        // draws rec on cur_row
  void (*edit_row)();        // edits field cur_col of rec on cur_row; null: display mode
  int cursor_col;            // left column of the window
  int top_row;
  int width;
  int rows;  // 1 .. PAGE_MAX
};

void browse_records(const browse_args& a);
