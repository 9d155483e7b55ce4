#pragma once
// videoshop-admin restore FILE [DIR] [--replace]: a backup archive
// (videoshop-admin backup) put back as the shop in DIR.
#include <ostream>
#include <string>
#include <vector>

int restore_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
