#pragma once
// What customers' lists have out, as the removal screens tell it: a title
// (matched as keys are, letters in either case) is out of a list when its
// last loan or return there is a loan (L or l; R or r returns).  A list's
// order is the order of events, whatever its dates.  A link that names no
// record ends a walk, and so does a walk longer than its file: damaged
// files are counted as far as they go, and a removal can still be asked
// for.
#include <map>
#include <string>

#include "storage/record.h"

// Title (folded) -> whether its last move in the list starting at first
// is a loan.
std::map<std::string, bool> last_moves(const record_file& transactions, recpos first);

// How many of the customers on customers' chain have the title (folded)
// out.  A removed customer's list is reached by no customer, and not
// counted.
int customers_with_title_out(const record_file& customers, const record_file& transactions, const std::string& title);
