#include "storage/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
[[noreturn]] void leave(std::FILE* stream, const std::string& text) {
#ifdef VIDEOSHOP_CATCHABLE_FATAL
  (void)stream;
  throw storage_fatal{text};
#else
  std::fputs(text.c_str(), stream);
  std::exit(1);
#endif
}
}  // namespace

void fatal_error(const char* message) { leave(stdout, message); }

void fatal_message(const char* message) { leave(stderr, message); }

void assertion_failure(const char* condition, unsigned line, const char* file) {
  // The source file's own name, not where it lay on the machine that built it.
  const char* slash = std::strrchr(file, '/');
  char text[512];
  std::snprintf(text, sizeof text, "Assertion failure: '%s' on line %u in file '%s'\n", condition, line,
                slash != nullptr ? slash + 1 : file);
  leave(stderr, text);
}
