#pragma once
// A fresh temporary directory for one test, made current while it lives,
// with the six files opened into the storage handles on demand.
#include <memory>
#include <string>
#include <vector>

#include "storage/file_set.h"

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_cwd_;
};

// Creates (or opens) the six files in the current directory as the shop's
// file set (screens/shop_files.h); closes them on destruction.  A test that
// changes a file behind the set's back calls reopen() afterwards.
class open_file_set {
 public:
  explicit open_file_set(file_set_options opt = {});
  ~open_file_set();
  open_file_set(const open_file_set&) = delete;
  open_file_set& operator=(const open_file_set&) = delete;
  file_set& fs() { return *fs_; }
  void reopen();

 private:
  file_set_options opt_;
  std::unique_ptr<file_set> fs_;
};

// A write made as the program makes one: a step of its own.
void poke(int file, recpos pos, const void* buf, int n);
void poke_recpos(int file, recpos pos, recpos value);
recpos peek_recpos(int file, recpos pos);

// The changes the open file set holds in its cache written to the files
// (a checkpoint), so that a test reading or changing the files from
// outside sees every change and loses none to a later checkpoint.  Nothing
// when no set is open or a step is under way.  The file helpers here and
// in shop_fixture.h call it first.
void files_to_disk();

std::vector<unsigned char> read_file(const std::string& name);
void write_file(const std::string& name, const std::vector<unsigned char>& bytes);
long file_length(const std::string& name);
