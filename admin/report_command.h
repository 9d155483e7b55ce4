#pragma once
// videoshop-admin report [DIR] videos|customers|out: plain-text tables
// that fit 80 columns.
#include <ostream>
#include <string>
#include <vector>

int report_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
