#pragma once
// The one way out for every fatal storage error.  Each prints its line and
// ends the process with status 1; the exit handlers registered by the
// console restore the terminal before buffered output appears.  Built with
// VIDEOSHOP_CATCHABLE_FATAL (the fuzzing targets), the way out throws
// storage_fatal instead, after printing nothing.
#include <string>

[[noreturn]] void fatal_error(const char* message);    // a fixed line, on standard output
[[noreturn]] void fatal_message(const char* message);  // our own words, on standard error
[[noreturn]] void assertion_failure(const char* condition, unsigned line, const char* file);

struct storage_fatal {
  std::string message;
};

// A consistency check of the files: prints
// "Assertion failure: '<what was found wrong>' on line N in file 'F'".
#define FILES_ASSERT(cond, text) \
  ((cond) ? static_cast<void>(0) : assertion_failure(text, __LINE__, __FILE__))
