#pragma once
// videoshop-admin export [DIR] [--format csv|json] [videos|customers|transactions|all] [-o FILE]
#include <ostream>
#include <string>
#include <vector>

int export_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
