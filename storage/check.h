#pragma once
// Consistency checker for the six files of a shop, reading them through
// descriptors it is given and nothing else (no storage globals, no fatal
// exits): both record chains and free lists, both indexes with their free
// lists of nodes, and every customer's chain of transactions, each
// cross-checked against the others.  Read errors are reported, never
// fatal, and every walk is bounded by the size of its file.  Each fault
// is a value (fault); describe() words it, in the one place that does.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/btree.h"
#include "storage/disk/io.h"
#include "storage/record.h"

// What is wrong.  pos is where it is found: a record or node of the
// fault's file, or NIL for the file's header in misc.dat (a data file) or
// the file as a whole.  value and expected are the positions or numbers
// the fault names, as said beside each kind.
enum class fault_kind : std::uint8_t {
  size_unknown,  // the file's size could not be taken
  unreadable,    // a read failed: the block at pos (data file), node pos (index), or misc.dat
  bad_size,      // value: a size that is not whole records or nodes, or not misc.dat's
  // A data file's chain.
  chain_leaves_file,  // the first (pos NIL) or pos's next, value, names no record of the file
  chain_loops,        // pos's next, value, is already on the chain
  prev_mismatch,      // pos's prev is value, the record before it is expected
  last_mismatch,      // the header's last is value, the chain ends at expected
  // A free list of records or of index nodes; pos NIL: its head in misc.dat.
  free_leaves_file,  // the link from pos, value, names no record or node of the file
  free_names_live,   // ... names a live record, or a node of the tree
  free_loops,        // ... comes back to the list
  lost,              // pos is on neither the chain (tree) nor the free list
  // An index's tree (pos: a node).
  too_deep,             // deeper than MAX_DEPTH levels
  reached_twice,        // reached a second time in the tree
  bad_count,            // value: a count outside 0 .. ORDER-1
  too_few_keys,         // value: fewer keys than smallest_count(ORDER), below the root
  leaf_with_child,      // a leaf with child link slot
  leaf_depth,           // a leaf at depth value, other leaves at depth expected
  inner_without_keys,   // an inner node without keys
  child_leaves_file,    // child link slot is value, not a node of the file
  key_not_above,        // key is not above other_key, the key before it (or the parent's)
  key_not_below,        // key is not below other_key, its parent's
  key_names_no_record,  // key names value, not a record of the data file
  key_names_not_live,   // key names record value, which is not live
  key_names_other_key,  // key names record value, whose key is other_key
  // A keyed data file against its index (pos: a record).
  named_twice,   // named by value index keys
  not_in_index,  // its key, key, is in no index entry
  // The customers' chains of transactions: the link from customer pos
  // (file customer.dat: its first transaction) or transaction pos (file
  // transaction.dat: its chain_next) is value, on the chain of customer
  // expected.
  owner_link_leaves_file,  // value names no record of transaction.dat
  owner_link_not_live,     // value names a transaction that is not live
  owner_link_claimed,      // value names a transaction already on a chain
  owner_mismatch,          // transaction pos's owner is value, it is on the chain of customer expected
  chain_prev_mismatch,     // transaction pos's chain_prev is value, the transaction before it is expected
  owner_last_mismatch,     // customer pos's last transaction is value, its chain ends at expected
  // A live video (pos: its record).
  charge_not_finite,  // its rental charge is NaN or an infinity (value: the charge's 8 bytes)
  // Not found by check_shop: what its callers report beside its faults.
  duplicates_kept_out,  // live records of a keyed data file kept out of its index as duplicates
  unopenable,           // a file of the shop cannot be opened
};

struct fault {
  shop_file file{};
  fault_kind kind{};
  recpos pos = NIL;
  std::int64_t value = 0;
  std::int64_t expected = 0;
  int slot = 0;  // a child link's place in its node
  std::array<u8, KEY_LEN> key{};
  std::array<u8, KEY_LEN> other_key{};
  int err = 0;  // errno of a read or size that failed, 0 if none
  auto operator<=>(const fault&) const = default;
};

// How a key (its stored bytes) is written, quotes included.  None:
// printable ASCII as it is and every other byte as \xNN; the data tools
// pass theirs, which shows the program's character set as UTF-8.
using key_writer = std::function<std::string(std::span<const u8> key)>;
// "file: position: what is wrong", as videoshop-admin check prints it.
std::string describe(const fault& f, const key_writer& key_text = {});

struct check_options {
  std::size_t max_faults = 100;  // faults kept; every fault is counted
  // Called now and then with the stage ("video.dat", ...) and how far it
  // has come, for a progress display.
  std::function<void(const char* stage, std::uint64_t done, std::uint64_t total)> progress;
  // How the files are read: nothing, the descriptors themselves; the data
  // tools give a view of bytes they hold (a state taken beside the running
  // program).
  file_reader* io = nullptr;
};

struct check_counts {
  std::int64_t videos = 0;
  std::int64_t customers = 0;
  std::int64_t transactions = 0;
  // Live transactions on no customer's chain: removing a customer leaves
  // its transactions behind on transaction.dat's chain.  Not damage.
  std::int64_t left_behind = 0;
  // Live transactions whose type is neither L nor R (in either case): in
  // no loan count, so worth a warning, but the screens take any letter.
  // Of them, blank_rows have no type and no title (a new row left so).
  std::int64_t other_type_rows = 0;
  std::int64_t blank_rows = 0;
  // Live records kept out of their index because an indexed record has the
  // same key (repair leaves them so instead of deleting them).
  std::int64_t duplicate_videos = 0;
  std::int64_t duplicate_customers = 0;
  std::int64_t free_transactions = 0;
  std::int64_t free_customers = 0;
  std::int64_t free_videos = 0;
  std::int64_t free_customer_nodes = 0;
  std::int64_t free_video_nodes = 0;
  int customer_index_height = 0;  // levels; 0 for an empty index
  int video_index_height = 0;
};

struct check_result {
  std::vector<fault> faults;      // in a fixed order
  std::uint64_t fault_count = 0;  // may exceed faults.size()
  check_counts counts;
  bool io_error = false;  // a read failed or came up short; listed among the faults
  bool clean() const { return fault_count == 0 && !io_error; }
};

check_result check_shop(const shop_fds& fds, const check_options& options = {});

// One data file of an open file set (with its index, for a keyed file),
// read through the set's descriptors as the files stand between steps,
// for tests of the storage code: the first fault in words, or "" when all
// is well.
std::string check_data_file(const keyed_file& f);
std::string check_data_file(const record_file& f);
