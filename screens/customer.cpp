// The customer screens; customer.dat's record layout is storage/disk/layout.h.
#include "screens/customer.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <string>

#include "console/keyboard.h"
#include "console/screen.h"
#include "fields/edit_text.h"
#include "screens/form.h"
#include "screens/keyed.h"
#include "screens/loans_out.h"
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

// The titles the customer in customer_buf still has out.
int titles_out() {
  const auto moves = last_moves(transaction_file(), get_i32(customer_buf.data() + C_FIRST_TRANSACTION));
  return static_cast<int>(std::count_if(moves.begin(), moves.end(), [](const auto& e) { return e.second; }));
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
