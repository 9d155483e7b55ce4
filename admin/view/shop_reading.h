#pragma once
// What every reading command does first: the directory opened for
// reading, the files' bytes in one view, and a reader over them.
#include <memory>
#include <optional>
#include <string>

#include "admin/view/shop_dir.h"
#include "admin/view/shop_records.h"
#include "admin/view/shop_snapshot.h"
#include "storage/removed_log.h"

struct open_shop {
  shop_dir dir;
  shop_snapshot bytes;
  shop_reader reader;
  open_shop(shop_dir d, shop_snapshot s) : dir(std::move(d)), bytes(std::move(s)), reader(bytes) {}
  open_shop(const open_shop&) = delete;
  open_shop& operator=(const open_shop&) = delete;
};

// Nothing, with the reason in error, when the shop cannot be read (also
// while the program runs: the view is the state after a finished change).
std::unique_ptr<open_shop> open_for_reading(const std::string& dir, std::string& error);

// removed.dat of the shop in dir, as every reader reads it: a directory
// that cannot be opened (to look for it) is the book's error, never an
// empty book.
removed_book removed_book_of(const std::string& dir);

// What is wrong with removed.dat as the readers found it, a line each
// (none when it is sound or missing): the reports say these beside their
// output, check counts each as a fault.
std::vector<std::string> removed_book_problems(const removed_book& b);
