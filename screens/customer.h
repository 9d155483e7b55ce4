#pragma once
// The customer screens: add, edit, display and remove a customer, found by
// account name through customer.idx.  customer_buf is shared with the
// transaction screens, which show the customer with show_customer.
#include <array>

#include "storage/record.h"

using customer_rec = std::array<u8, CUSTOMER_LEN>;  // fields: storage/disk/layout.h

extern customer_rec customer_buf;
extern recpos customer_pos;
extern const customer_rec customer_template;

void show_customer();
void edit_customer_fields();
void add_customer();
void edit_customer();
void display_customer();
void remove_customer();
// The account-name prompt shared with the transaction screens: draws the
// label and asks until a known account name or Esc; true when found.
bool find_customer();
