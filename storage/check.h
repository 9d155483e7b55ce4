#pragma once
// Consistency checker for the six files of a shop, reading them through
// descriptors it is given and nothing else (no storage globals, no fatal
// exits): both record chains and free lists, both indexes with their free
// lists of nodes, and every customer's chain of transactions, each
// cross-checked against the others.  Read errors are reported, never
// fatal, and every walk is bounded by the size of its file.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/btree.h"
#include "storage/record.h"

struct check_options {
  std::size_t max_faults = 100;  // fault texts kept; every fault is counted
  // Called now and then with the stage ("video.dat", ...) and how far it
  // has come, for a progress display.
  std::function<void(const char* stage, std::uint64_t done, std::uint64_t total)> progress;
  // How a key (n stored bytes) is written in a fault, quotes included.
  // None: printable ASCII as it is and every other byte as \xNN; the data
  // tools pass theirs, which shows the program's character set as UTF-8.
  std::function<std::string(const u8* key, int n)> key_text;
};

struct check_counts {
  std::int64_t videos = 0;
  std::int64_t customers = 0;
  std::int64_t transactions = 0;
  // Live transactions on no customer's chain: removing a customer leaves
  // its transactions behind on transaction.dat's chain.  Not damage.
  std::int64_t left_behind = 0;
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
  std::vector<std::string> faults;  // "file: position: what is wrong", in a fixed order
  std::uint64_t fault_count = 0;    // may exceed faults.size()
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
