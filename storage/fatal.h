#pragma once
// The one way out for every fatal storage error.  Each prints its fixed
// line and ends the process with status 1; the exit handlers registered by
// the console restore the terminal before buffered output appears.

[[noreturn]] void fatal_error(const char* message);  // on standard output
[[noreturn]] void assertion_failure(const char* condition, unsigned line, const char* file);

// A consistency check of the index module (and of links read from disk):
// prints "Assertion failure: '<text>' on line N in file 'F'".
#define FILES_ASSERT(cond, text) \
  ((cond) ? static_cast<void>(0) : assertion_failure(text, __LINE__, __FILE__))
