#pragma once
// The one-line summary of sizes that check, repair, backup and restore
// print after a check of the files.
#include <string>

#include "storage/check.h"

std::string check_summary(const check_result& r);
