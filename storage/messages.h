#pragma once
// The message catalogue: every fatal error of the shop's files and every
// refused journal put into words, here and nowhere else, for the
// program's one door and for videoshop-admin.
#include <string>

#include "storage/disk/fault.h"
#include "storage/log/decoded_log.h"

enum class fatal_stream { output, error };

// The line printed for the error, and where: the fixed lines ("Read
// Error", "Write Error", "Can't create file ...") on standard output, the
// program's own words and the assertion line on standard error.
std::string fatal_text(const storage_fatal& e);
fatal_stream fatal_stream_of(const storage_fatal& e);

// The journal's states, put into words here and nowhere else.
// What is wrong with a journal the program refuses, in a few words after
// its name ("damaged", ...), as videoshop-admin says it.
std::string journal_problem(log_state state);
// What videoshop-admin repair does with such a journal: it is kept in the
// backup repair makes whether its changes are made or not.
inline constexpr const char* REPAIR_KEEPS_JOURNAL =
    "repair keeps it in a backup, and makes its changes if they fit the files' sizes";
