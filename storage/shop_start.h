#pragma once
// The program's one opener of a shop: the six files of the current
// directory opened under the program's lock (the missing ones made, a new
// misc.dat with every head NIL), the journal's finished changes made
// again, and every rule that decides whether the shop may start.  A shop
// that may not is a storage_fatal, thrown before anything is written; the
// program only words it.
//
// The rules, in the order they are applied:
//   1. Another copy of the program, or videoshop-admin reading, holds the
//      directory: refused before anything is opened for writing.
//   2. A file that would be made afresh beside records would lose them:
//      a data file beside an index or heads naming records in it, a
//      misc.dat beside records, an index beside its data file's records
//      (unless the journal may hold the index's first nodes).
//   3. The journal's finished changes are made (storage/log/log_writer).
//   4. An index still empty beside its data file's records is refused.
//   5. Every data and index file holds whole records or nodes.
//   6. misc.dat: 44 bytes with heads naming the records, or a first start
//      (every other file empty, misc.dat shorter), which writes it anew as
//      one change; anything else is refused by what it is.
#include <memory>

#include "storage/disk/io.h"
#include "storage/file_set.h"

std::unique_ptr<file_set> start_shop(storage_io& io);
