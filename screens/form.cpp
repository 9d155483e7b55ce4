/*
 * Steps through a form's fields, moving by the command each field's editor leaves in last_command.
 */
#include "screens/form.h"

#include "console/keyboard.h"

void run_form(std::span<const form_field> fields) {
  const int last = static_cast<int>(fields.size()) - 1;
  // An empty span makes last -1, so the loop never runs and no field is edited.
  for (int i = 0; i >= 0 && i <= last;) {
    const form_field& f = fields[static_cast<std::size_t>(i)];
    f.edit(f.row, K_ENTER | K_ESC | (i > 0 ? K_UP : 0) | (i < last ? K_DOWN : 0));
    if (last_command == C_ESC) return;
    i += last_command == C_UP ? -1 : 1;
  }
}
