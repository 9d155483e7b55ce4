#include "fuzz/oracle.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "screens/customer.h"
#include "screens/transaction.h"
#include "screens/video.h"
#include "storage/check.h"
#include "storage/file_set.h"

namespace {

// The six files opened read-only, closed on leaving.
class open_readonly {
 public:
  explicit open_readonly(const std::string& dir) {
    for (int f = 0; f < FILE_COUNT; ++f) {
      const std::string name = dir + "/" + FILE_NAMES[static_cast<std::size_t>(f)];
      fds_[static_cast<std::size_t>(f)] = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  ~open_readonly() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  open_readonly(const open_readonly&) = delete;
  open_readonly& operator=(const open_readonly&) = delete;
  int operator[](int f) const { return fds_[static_cast<std::size_t>(f)]; }
  bool all_open() const {
    for (int fd : fds_)
      if (fd < 0) return false;
    return true;
  }

 private:
  std::array<int, FILE_COUNT> fds_{};
};

}  // namespace

std::vector<std::string> faults_of(const std::string& dir) {
  const open_readonly fd(dir);
  if (!fd.all_open()) return {"a file of the shop cannot be opened"};
  std::vector<std::string> faults;
  auto check = [&](const char* name, const checked_file& f) {
    std::string fault = check_data_file(f);
    if (!fault.empty()) faults.push_back(std::string(name) + ": " + fault);
  };
  check("video.dat", {fd[VIDEO_DAT], VIDEO_LEN, VIDEO_HEADER, fd[VIDEO_IDX], V_TITLE, TEXT_LEN, fd[MISC_DAT]});
  check("customer.dat",
        {fd[CUSTOMER_DAT], CUSTOMER_LEN, CUSTOMER_HEADER, fd[CUSTOMER_IDX], C_ACCOUNT_NAME, 20, fd[MISC_DAT]});
  check("transaction.dat", {fd[TRANSACTION_DAT], TRANSACTION_LEN, TRANSACTION_HEADER, -1, 0, 0, fd[MISC_DAT]});
  return faults;
}

std::string fault_kind(const std::string& fault) {
  std::string kind;
  for (char c : fault) {
    if (c >= '0' && c <= '9') {
      if (kind.empty() || kind.back() != '#') kind += '#';
    } else {
      kind += c;
    }
  }
  return kind;
}

namespace {
// The file a fault is in: its words before the first colon.
std::string file_of(const std::string& fault) { return fault.substr(0, fault.find(':')); }

// Where in check_data_file's walk a fault is found: sizes and misc.dat,
// the chain, the free list, the index.
int stage_of(const std::string& fault) {
  const std::string what = fault.substr(fault.find(':') + 2);
  if (what.rfind("chain:", 0) == 0) return 1;
  if (what.rfind("free list:", 0) == 0) return 2;
  if (what.rfind("index", 0) == 0) return 3;
  return 0;
}
}  // namespace

std::vector<std::string> new_faults(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  static const bool strict = CHECKER_LISTS_EVERY_FAULT || std::getenv("VIDEOSHOP_FUZZ_STRICT") != nullptr;
  std::vector<std::string> fresh;
  for (const std::string& fault : after) {
    bool explained = false;
    for (const std::string& old : before) {
      if (fault_kind(old) == fault_kind(fault)) explained = true;
      if (!strict && file_of(old) == file_of(fault) && stage_of(fault) >= stage_of(old))
        explained = true;
    }
    if (!explained) fresh.push_back(fault);
  }
  return fresh;
}
