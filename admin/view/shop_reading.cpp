#include "admin/view/shop_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "storage/messages.h"
#include "storage/removed_log.h"

std::unique_ptr<open_shop> open_for_reading(const std::string& dir, std::string& error) {
  auto d = shop_dir::open(dir, shop_access::read, error);
  if (!d) return nullptr;
  auto s = shop_snapshot::take(*d, error);
  if (!s) return nullptr;
  // The view is a copy of its own: the program may start now.
  d->release_lock();
  auto shop = std::make_unique<open_shop>(std::move(*d), std::move(*s));
  // Read after the view: a removal the view shows has its entry on disk
  // already (it is written first); one made since names no row of the
  // view and is not looked for.
  shop->reader.removed = removed_book_of(shop->dir.path());
  for (std::string& p : removed_book_problems(shop->reader.removed)) shop->reader.problems.push_back(std::move(p));
  // With the program closed, beside a journal it refuses (beside the
  // running program the view is refused): the files are read alone, and
  // the journal may hold finished changes they lack.
  if (const log_state j = shop->bytes.journal(); j != log_state::none && j != log_state::committed)
    shop->reader.problems.push_back(std::string(JOURNAL_NAME) + ": " + journal_problem(j) +
                                    ": the files were read without it, and may lack changes it holds (" +
                                    REPAIR_KEEPS_JOURNAL + ")");
  return shop;
}

removed_book removed_book_of(const std::string& dir) {
  removed_book book;
  if (const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    book = read_removed_book(dir_fd);
    close(dir_fd);
  } else {
    book.error = std::string(REMOVED_LOG_NAME) + " cannot be looked for: " + std::strerror(errno);
  }
  return book;
}

std::vector<std::string> removed_book_problems(const removed_book& b) {
  std::vector<std::string> p;
  if (!b.error.empty()) p.push_back(b.error + ": removed customers are named by their records alone");
  if (b.damaged > 0)
    p.push_back(std::string(REMOVED_LOG_NAME) + ": " + std::to_string(b.damaged) +
                (b.damaged == 1 ? " entry" : " entries") + " damaged, skipped");
  return p;
}
