#pragma once
// A fresh temporary directory for one test, made current while it lives,
// with the six files opened into the storage handles on demand.
#include <string>
#include <vector>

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

// Creates (or opens) the six files in the current directory and stores
// their descriptors in the storage handles; closes them on destruction.
class open_file_set {
 public:
  open_file_set();
  ~open_file_set();
  open_file_set(const open_file_set&) = delete;
  open_file_set& operator=(const open_file_set&) = delete;
};

std::vector<unsigned char> read_file(const std::string& name);
void write_file(const std::string& name, const std::vector<unsigned char>& bytes);
long file_length(const std::string& name);
