// The customer screens; customer.dat's record layout is storage/disk/layout.h.
#include "screens/customer.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>

#include "console/keyboard.h"
#include "console/screen.h"
#include "fields/edit_text.h"
#include "screens/form.h"
#include "screens/keyed.h"
#include "screens/shop_files.h"
#include "storage/btree.h"
#include "storage/file_set.h"
#include "storage/record_templates.h"
#include "storage/removed_log.h"

customer_rec customer_buf{};
recpos customer_pos = NIL;

namespace {

constexpr int NAME_LEN = 20;

std::span<u8> field(int off) { return std::span<u8>(customer_buf).subspan(off, NAME_LEN); }
void draw_account_label() { put_field(10, 5, "Account Name", 12); }

template <int OFF>
void edit_line(int row, int allowed) {
  edit_text(field(OFF), FORM_COL, row, allowed);
}

constexpr form_field customer_form[] = {
    {6, edit_line<C_FULL_NAME>},
    {7, edit_line<C_ADDRESS1>},
    {8, edit_line<C_ADDRESS2>},
    {9, edit_line<C_ADDRESS3>},
};

// The titles the customer in customer_buf still has out: titles (matched
// as keys are, letters in either case) whose last loan or return in the
// list is a loan (L or l; R or r returns).  The list's order is the order
// of events, whatever its dates.  A link that names no record ends the
// walk, and so does a walk longer than the file: a damaged list is
// counted as far as it can be, and the removal can still be asked for.
int titles_out() {
  const record_file f = transaction_file();
  const recpos size = f.fs->size(f.file);
  std::map<std::string, bool> out;  // title folded as keys are: last move a loan
  recpos p = get_i32(customer_buf.data() + C_FIRST_TRANSACTION);
  for (recpos steps = 0;
       !is_nil(p) && p % TRANSACTION_LEN == 0 && p <= size - TRANSACTION_LEN && steps * TRANSACTION_LEN < size;
       ++steps) {
    std::array<u8, TRANSACTION_LEN> t;
    read_record(f, p, t);
    const u8 type = t[T_TYPE];
    if (type == 'L' || type == 'l' || type == 'R' || type == 'r')
      out[folded_key(t.data() + T_FILM_TITLE)] = type == 'L' || type == 'l';
    p = get_i32(t.data() + T_CHAIN_NEXT);
  }
  return static_cast<int>(std::count_if(out.begin(), out.end(), [](const auto& e) { return e.second; }));
}

// Told before the removal question, on a row the form does not use: the
// transactions stay on file after the removal, but no screen reaches them.
void show_titles_out() {
  const int n = titles_out();
  if (n == 0) return;
  const std::string text = "Has " + std::to_string(n) + (n == 1 ? " title out" : " titles out");
  put_field(30, 18, text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

const customer_rec customer_template = make_customer_template();

bool find_customer() {
  draw_account_label();
  find_keyed_record(customer_file(), customer_pos, customer_buf, field(C_ACCOUNT_NAME), 30, 5, K_ENTER | K_ESC);
  return last_command != C_ESC;
}

void show_customer() {
  put_field(10, 6, "Full Name", 9);
  put_field(10, 7, "Address", 7);
  put_field(30, 5, customer_buf.data() + C_ACCOUNT_NAME, NAME_LEN);
  put_field(30, 6, customer_buf.data() + C_FULL_NAME, NAME_LEN);
  put_field(30, 7, customer_buf.data() + C_ADDRESS1, NAME_LEN);
  put_field(30, 8, customer_buf.data() + C_ADDRESS2, NAME_LEN);
  put_field(30, 9, customer_buf.data() + C_ADDRESS3, NAME_LEN);
}

void edit_customer_fields() {
  show_customer();
  run_form(customer_form);
  write_record(customer_file().data, customer_pos, customer_buf);
}

void add_customer() {
  draw_account_label();
  customer_buf = customer_template;
  add_keyed_record(customer_file(), customer_pos, customer_buf, field(C_ACCOUNT_NAME), 30, 5, K_ENTER | K_ESC);
  if (last_command == C_ESC) return;
  edit_customer_fields();
}

void edit_customer() {
  if (find_customer()) edit_customer_fields();
}

void display_customer() {
  if (!find_customer()) return;
  show_customer();
  press_any_key();
}

void remove_customer() {
  if (!find_customer()) return;
  show_customer();
  show_titles_out();
  if (!confirm_removal()) return;
  // What the record holds is kept in removed.dat first: the rows it leaves
  // behind are then named however soon the record is reused.
  append_removed(AT_FDCWD, customer_pos, customer_buf, static_cast<std::int64_t>(std::time(nullptr)));
  btree_delete(customer_file(), customer_pos, customer_buf, customer_buf.data() + C_ACCOUNT_NAME);
}
