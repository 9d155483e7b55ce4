#pragma once
// What repair makes of a damaged shop, worked out on the files' bytes in
// memory (repair_command does the file handling around it).
//
// Which records are live:
//  - a data file whose chain is whole (from the header's first along next
//    to its last, each prev naming the record before, nothing twice) keeps
//    exactly the records of its chain, in their order;
//  - otherwise, when misc.dat holds the file's header, its first and last
//    can be the chain's ends (both NIL, or the first with no prev and the
//    last with no next) and its free list is sound (from its head to NIL,
//    inside the file, no record twice or live), the file is scanned: every record not on that free list is
//    live.  The chain is relinked: the records the chain still reaches
//    first, in its order, then the others in file order;
//  - otherwise (misc.dat short, empty, zeroed or written over: no free
//    list to trust) the chain is kept as far as it is sound from its
//    first record, and the rest is placed as for a whole chain, below: a
//    record only the free list's own links reach stays free.
// A whole chain says nothing of the records it does not reach (misc.dat's
// heads blank, or naming too little): such a record that is not on the
// free list is put back on the chain, after it in the order of its own
// links, when the old index names it under the key it carries, a live
// customer's chain reaches it (transactions), or it is linked both ways to
// a record put back or kept so (grown one neighbour at a time: duplicates
// kept out of the index, transactions a removed customer left behind);
// the others are reported one by one.  Links alone never make a record
// live: a record freed from the head of its chain while the free list was
// empty has both links NIL.  A record that the old index names under the
// key it carries is never freed.
// Everything else goes on the free list (rebuilt in file order, lowest
// first) unless the free list already holds exactly those records.
//
// Indexes are rebuilt from the live records' keys.  Of live records with
// the same key (letters in either case) the first on the chain is
// indexed; later ones are reported and stay on the chain, out of the
// index.  Keys of the old index whose record is gone are reported as
// dropped.  The index free lists end up empty.
//
// Each live customer's chain of transactions is followed from its first
// transaction along chain_next while the links name live transactions not
// yet on a chain; if that does not end at the customer's last, the chain
// is also followed back from the last along chain_prev.  What was reached
// becomes the chain, relinked both ways, every owner set to the customer.
// Live transactions reached from no customer (left behind by a removed
// customer, or lost) stay as they are.
//
// A live video's rental charge that is no number (NaN or an infinity) is
// set to 0.00, the new video's.
#include <array>
#include <string>
#include <vector>

#include "storage/disk/layout.h"

struct repair_outcome {
  shop_image after;
  std::vector<std::string> changes;  // what was changed, one line each
};

repair_outcome plan_repair(const shop_image& before);
