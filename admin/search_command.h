#pragma once
#include <ostream>
#include <string>
#include <vector>

// videoshop-admin search [DIR] TEXT: the videos and customers whose title,
// account name or full name contains TEXT.  Returns the exit status.
int search_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
