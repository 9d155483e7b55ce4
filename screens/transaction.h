#pragma once
// The transaction screens: a customer's transactions entered and changed
// in place, or only looked at, in the record browser, one per row.
#include <array>

#include "browser/browse.h"
#include "storage/record.h"

using transaction_rec = std::array<u8, TRANSACTION_LEN>;  // fields: storage/disk/layout.h

extern transaction_rec transaction_buf;
extern recpos transaction_pos;
extern const transaction_rec transaction_template;

void show_transaction_row();
void edit_transaction_row();
// The browser over customer_buf's transactions as the screens run it
// (below the customer, twelve rows from row 13); edit_row null: display only.
browse_args transaction_browse(void (*edit_row)());
void enter_transactions();
void display_transactions();
