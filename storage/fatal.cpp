#include "storage/fatal.h"

#include <cstdio>
#include <cstdlib>

void fatal_error(const char* message) {
  std::fputs(message, stdout);
  std::exit(1);
}

void assertion_failure(const char* condition, unsigned line, const char* file) {
  std::fprintf(stderr, "Assertion failure: '%s' on line %u in file '%s'\n", condition, line, file);
  std::exit(1);
}
