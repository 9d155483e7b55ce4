#pragma once
// The scratch directory a fuzzing target works in, and shops as bytes: the
// six files of a small valid shop, made once by the program's own storage
// code and written afresh before every run.
#include <array>
#include <string>
#include <vector>

#include "storage/disk/layout.h"

// A directory of the process's own (on a memory file system when there is
// one), made current while this lives.  The fuzzer names its corpus and
// its findings by paths relative to the directory it started in, so each
// run goes back there.  The syncs are turned off: a run's files need not
// survive a power loss.
class in_scratch_dir {
 public:
  in_scratch_dir();
  ~in_scratch_dir();
  in_scratch_dir(const in_scratch_dir&) = delete;
  in_scratch_dir& operator=(const in_scratch_dir&) = delete;

 private:
  int back_;
};

// Writes the six files into the current directory and removes a journal.
void write_shop(const shop_image& shop);
shop_image read_shop();
std::vector<u8> read_whole(const std::string& name);
void write_whole(const std::string& name, const std::vector<u8>& bytes);

struct shop_plan {
  int videos;        // stored, then every fifth removed again
  int customers;     // stored; the last one removed again
  int transactions;  // on the customers' chains, half on the first customer
};
// Builds the shop in the scratch directory through the storage code and
// returns its files.
shop_image make_shop(const shop_plan& plan);

// The keys the shops use: "VIDEO 7", "CUST 3", padded with spaces.
std::array<u8, KEY_LEN> video_key(int n);
std::array<u8, KEY_LEN> customer_key(int n);
