// The transaction screens; transaction.dat's record layout is storage/disk/layout.h.
#include "screens/transaction.h"

#include "browser/browse.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "fields/edit_date.h"
#include "fields/edit_text.h"
#include "fields/format.h"
#include "screens/customer.h"
#include "screens/shop_files.h"
#include "storage/record_templates.h"

// Shared by the browser, which gets it as .rec, and by the row functions below, which show and
// edit its fields.
transaction_rec transaction_buf{};
recpos transaction_pos = NIL;

namespace {

// Passed to every column editor as its allowed commands; the first column drops K_LEFT and the
// last drops K_RIGHT.
constexpr int ALL_COMMANDS = 0xFFF;

// Both transaction screens first ask for a customer; if none is found, nothing is drawn. Otherwise
// the customer and then the column headings on row 11 sit above the browser's rows.
void browse(void (*edit_row)()) {
  if (!find_customer()) return;
  show_customer();
  put_field(0, 11, "Film Title", 10);
  put_field(30, 11, "Transaction Date", 16);
  put_field(50, 11, "Type (L/R)", 10);
  browse_records(transaction_browse(edit_row));
}

}  // namespace

// Ties the browser to the customer held in customer_buf at customer_pos. The child records come
// from the transaction file, hang from the owner's C_FIRST_TRANSACTION head and are linked at
// offset T_OWNER.
browse_args transaction_browse(void (*edit_row)()) {
  return {.child = transaction_file(),
          .cur_pos = transaction_pos,
          .rec = transaction_buf,
          .links_off = T_OWNER,
          .owner = customer_file().data,
          .owner_pos = customer_pos,
          .owner_rec = customer_buf,
          .head_off = C_FIRST_TRANSACTION,
          .tmpl = transaction_template,
          .columns = 3,
          .show_row = show_transaction_row,
          .edit_row = edit_row,
          .cursor_col = 0,
          .top_row = 13,
          .width = 80,
          .rows = 12};
}

const transaction_rec transaction_template = make_transaction_template();

void show_transaction_row() {
  // Columns 0, 30 and 50 match the headings that browse draws on row 11.
  put_field(0, -1, transaction_buf.data() + T_FILM_TITLE, 20);
  show_date(30, -1, get_u16(transaction_buf.data() + T_DATE));
  put_field(50, -1, transaction_buf.data() + T_TYPE, 1);
}

void edit_transaction_row() {
  // cur_col picks the field: 1 is the date, 2 is the type, and any other value is the title.
  switch (cur_col) {
    case 1: {
      // The date is edited as a number and stored back whatever command ended the edit.
      std::uint16_t date = get_u16(transaction_buf.data() + T_DATE);
      edit_date(date, 30, -1, ALL_COMMANDS);
      put_u16(transaction_buf.data() + T_DATE, date);
      break;
    }
    case 2: edit_text(std::span<u8>(transaction_buf).subspan(T_TYPE, 1), 50, -1, ALL_COMMANDS & ~K_RIGHT); break;
    default: edit_text(std::span<u8>(transaction_buf).subspan(T_FILM_TITLE, 20), 0, -1, ALL_COMMANDS & ~K_LEFT); break;
  }
}

void enter_transactions() { browse(edit_transaction_row); }
void display_transactions() { browse(nullptr); }
