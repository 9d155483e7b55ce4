#pragma once
// videoshop-admin check [DIR]: exit 0 clean, 1 damaged, 2 usage
// or I/O error.
#include <ostream>
#include <string>
#include <vector>

int check_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
