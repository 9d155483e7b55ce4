#pragma once
// The six files of a shop directory, opened for the admin commands, and
// the guard against working beside a running program: the program holds
// an exclusive flock(2) on misc.dat for its whole run, so a reader takes
// a shared lock and a writer an exclusive one, both without waiting, and
// keeps it until the files are closed.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "storage/journal.h"
#include "storage/layout.h"

enum class shop_access {
  read,        // read-only, refused while the program runs
  read_force,  // read-only, even while the program runs
  write,       // read-write under an exclusive lock
};

class shop_dir {
 public:
  // Opens dir's six files, or returns nothing with the reason in error.
  static std::optional<shop_dir> open(const std::string& dir, shop_access how, std::string& error);
  shop_dir(shop_dir&& other) noexcept;
  shop_dir& operator=(shop_dir&&) = delete;
  shop_dir(const shop_dir&) = delete;
  shop_dir& operator=(const shop_dir&) = delete;
  ~shop_dir();

  const shop_fds& fds() const { return fds_; }
  const std::string& path() const { return path_; }
  bool locked() const { return locked_; }  // false with --force beside a running program
  // What the journal beside the files holds, read as the program reads it.
  // Finished changes are refused at a read-only open (the files do not
  // show them yet: the program or repair makes them); a log the program
  // refuses is let through so that check can report it and repair can set
  // it aside.
  log_state journal() const { return journal_.state; }
  const decoded_log& journal_log() const { return journal_; }
  // The files that were missing and were made empty (write access only).
  const std::vector<std::string>& made() const { return made_; }

 private:
  shop_dir() = default;
  std::string path_;
  shop_fds fds_ = {-1, -1, -1, -1, -1, -1};
  bool locked_ = false;
  decoded_log journal_;
  std::vector<std::string> made_;
};

std::string shop_path(const std::string& dir, const char* name);
