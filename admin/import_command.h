#pragma once
// videoshop-admin import [DIR] videos|customers|transactions FILE
// [--dry-run]: rows of CSV or JSON lines (admin/import/import_source.h) stored
// as the program stores them.
#include <ostream>
#include <string>
#include <vector>

int import_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
