#pragma once
// export's tables: the shop's videos, customers and transactions (in
// their indexes' and lists' order) as CSV or JSON lines, to a stream or
// into files written whole.
#include <ostream>
#include <string>
#include <vector>

#include "admin/out/table_out.h"
#include "admin/view/shop_records.h"

// What to write ("videos", "customers", "transactions" or "all") in
// format f; into out when targets is empty, else into targets (one file,
// or for CSV of all, one a kind in that order).  false, with the reason in
// error, when a file cannot be written.
bool export_tables(shop_reader& shop, const std::string& what, table_format f, int year,
                   const std::vector<std::string>& targets, std::ostream& out, std::string& error);
