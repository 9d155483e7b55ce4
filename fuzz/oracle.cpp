#include "fuzz/oracle.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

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
