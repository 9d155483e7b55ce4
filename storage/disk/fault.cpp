/*
 * Each helper throws a storage_fatal naming the kind, file and offset, or the failed condition and
 * its place, so none returns.
 */
#include "storage/disk/fault.h"

void read_failed(int file, std::int64_t pos) { throw storage_fatal{fatal_kind::read_error, file, pos}; }

void write_failed(int file, std::int64_t pos) { throw storage_fatal{fatal_kind::write_error, file, pos}; }

void assertion_failure(const char* condition, unsigned line, const char* source) {
  throw storage_fatal{.kind = fatal_kind::assertion, .condition = condition, .line = line, .source = source};
}
