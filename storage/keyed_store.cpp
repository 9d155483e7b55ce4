/*
 * Inserts the key into the index, then links the record, within one committed step.
 */
#include "storage/keyed_store.h"

#include "storage/file_set.h"

bool store_keyed_record(const keyed_file& f, recpos p, std::span<u8> rec, const u8* key, file_header& h) {
  step s(f.fs());
  if (index_insert(f, p, key) != 0) {
    s.commit();  // nothing was written
    return false;
  }
  link_and_store(f.data, p, rec, h);
  s.commit();
  return true;
}
