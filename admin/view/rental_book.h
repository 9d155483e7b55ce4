#pragma once
// The rental book: every customer's list of transactions, as the clerk
// keeps it.  A list is appended to and inserted into at the counter, so
// its order is the order of events: the row further down is the more
// recent one.  Dates are what the clerk typed (often left at the
// template's 01.01.80) and are shown, never used to order a list.
//
// Removing a customer leaves its transactions on transaction.dat's chain
// with their links to one another; they stay in the book as the list of a
// removed customer, named by what its record held when it was removed
// (removed.dat, storage/removed_log.h), or for a removal made before that
// file was kept, by the freed record while it still holds the account
// name (it does until the record is reused).
#include <functional>
#include <string>
#include <vector>

#include "admin/view/shop_records.h"

struct account_rows {
  bool removed = false;
  recpos pos = NIL;  // the customer's record in customer.dat (a removed one's former record)
  // A removed customer's: "" when neither removed.dat nor its record,
  // reused since, holds them.
  std::string account, full_name, address1, address2, address3;  // all but the account when asked for
  std::vector<transaction_record> rows;                          // in the list's order
};

// How tables show whose list it is: the account name, or for a removed
// customer "(NAME)" or "(record N)".
std::string account_label(const account_rows& a);
// The same for the full name: "(NAME)" for a removed customer.
std::string name_label(const account_rows& a);

// Live customers in account order, then the lists removed customers left,
// by their former record's position.  The full name and the address are
// read when names says so (otherwise empty): an export of every
// transaction, or report out, has no use for them.
void each_account(shop_reader& shop, const std::function<void(const account_rows&)>& f, bool names = true);

// Loans and returns: type L or R in either case.  Other types are notes.
bool is_loan(const transaction_record& t);
bool is_return(const transaction_record& t);

// The rows of the titles that are out: for each title (matched as keys
// are, letters in either case) whose last loan or return in the list is
// a loan, that loan's index in rows; in the order of the list.
std::vector<std::size_t> loans_out(const std::vector<transaction_record>& rows);
