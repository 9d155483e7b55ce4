#pragma once
// Storing a new record of a keyed file: its key entered into the index and
// the record placed last on the file's chain, as one step.  The screens'
// add prompt stores records through here; videoshop-admin import stores
// many in one step through index_batch and record_batch, which insert and
// link as this does and so leave the same bytes.
#include <span>

#include "storage/btree.h"

// p: the position choose_record_position chose with h (a copy of the
// file's header, moved on in memory).  rec holds the new record (links
// NIL), key its key field.  false: the key is in the index already, and
// nothing was written (h may then be dropped).
bool store_keyed_record(const keyed_file& f, recpos p, std::span<u8> rec, const u8* key, file_header& h);
