#pragma once
// A record's form: its fields edited one after another, each on its own
// row at column FORM_COL.  Enter and Down go to the next field, Up to the
// one before (Up is not taken on the first field, Down not on the last);
// Esc anywhere, or Enter on the last field, ends the form.
#include <span>

inline constexpr int FORM_COL = 30;

struct form_field {
  int row;
  // Edits the field at (FORM_COL, row), accepting the allowed commands.
  void (*edit)(int row, int allowed);
};

void run_form(std::span<const form_field> fields);
