#pragma once
#include <ostream>
#include <string>
#include <vector>

// videoshop-admin sync: the shop's rows in a PostgreSQL database made equal
// to its files, once or, with --follow, again after every change.
int sync_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
