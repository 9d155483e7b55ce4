#pragma once
// The whole shop as a SQLite database, for any SQL tool.
#include <string>

#include "admin/view/shop_records.h"

// Writes a new database at path (replacing a file there only once the new
// one is complete); false with the reason in error.  year: the current
// year, for the centuries of dates.
bool export_sqlite(shop_reader& shop, const std::string& path, int year, std::string& error);
