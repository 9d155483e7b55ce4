/*
 * Declares repair_command: arguments in, text to out and err, int returned.
 */
#pragma once
// videoshop-admin repair [DIR]
#include <ostream>
#include <string>
#include <vector>

int repair_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
