#include "shell/startup.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/exit_door.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "screens/customer.h"
#include "screens/shop_files.h"
#include "screens/transaction.h"
#include "screens/video.h"
#include "shell/menus.h"
#include "storage/btree.h"
#include "storage/fatal.h"
#include "storage/record.h"

namespace {

int misc_fd = -1;  // only while the control file is being written for the first time

[[noreturn]] void misc_write_failed() { fatal_error("Error writing to file misc.dat\n"); }

// Data files are not programs: created rw for everyone, less the umask.
constexpr mode_t FILE_MODE = 0666;

// The initial control file: every file header and index free-list head NIL.
constexpr std::array<unsigned char, 12> nil_block_12 = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::array<unsigned char, 16> nil_block_16 = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static_assert(nil_block_12.size() + 2 * nil_block_16.size() == MISC_SIZE);

[[noreturn]] void refuse_second_copy() {
  end_program(1, "videoshop is already running in this directory; only one copy may use its files.\n",
              message_stream::error);
}

// Two copies writing the same indexes would corrupt them: the control file
// carries an advisory lock for as long as the program runs.  false: a file
// system without locks, where we carry on without trusting a cache.
bool lock_control_file(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) refuse_second_copy();
    return false;
  }
  return true;
}

// Through the fatal way out, like every refusal of damaged files.
[[noreturn]] void refuse_control_file(const char* what) {
  char text[256];
  std::snprintf(text, sizeof text,
                "videoshop: misc.dat %s while the data files hold records; restore the six files from a "
                "backup, or rebuild it with videoshop-admin repair\n",
                what);
  fatal_message(text);
}

// Sizes that no run of the program leaves behind, found before anything is
// written through them.  A control file shorter than 44 bytes beside empty
// data and index files is a first start that was cut short: it is written
// again, as is one this run created.  Returns true when misc.dat must be
// (re)initialised.
bool control_file_needs_content(file_set& fs, bool created) {
  constexpr std::array<int, FILE_COUNT - 1> unit = {TRANSACTION_LEN, CUSTOMER_LEN, NODESIZE, VIDEO_LEN, NODESIZE};
  bool all_empty = true;
  for (int f = 0; f < FILE_COUNT - 1; ++f) {
    const recpos size = fs.size(f);
    all_empty = all_empty && size == 0;
    if (size % unit[static_cast<std::size_t>(f)] != 0)
      assertion_failure(f == CUSTOMER_IDX || f == VIDEO_IDX ? "index file is not a whole number of nodes"
                                                          : "data file is not a whole number of records",
                        __LINE__, __FILE__);
  }
  const recpos misc = fs.size(MISC_DAT);
  if (created) return true;
  if (misc == MISC_SIZE) return false;
  if (misc < MISC_SIZE && all_empty) return true;
  refuse_control_file(misc == 0 ? "is empty" : "is not 44 bytes long");
}

// The shop named on the command line: made when missing (its parent must
// exist, so a mistyped path is not built up silently), then the directory
// every file is opened in.
void enter_shop_directory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    end_program(1, "videoshop: cannot create the shop directory " + dir + ": " + std::strerror(errno) + "\n",
                message_stream::error);
  }
  if (chdir(dir.c_str()) != 0) {
    end_program(1, "videoshop: cannot use the shop directory " + dir + ": " + std::strerror(errno) + "\n",
                message_stream::error);
  }
}

}  // namespace

int open_or_create(const char* name) {
  int fd = open(name, O_RDWR | O_CLOEXEC);
  if (fd >= 0) return fd;
  fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE);
  if (fd < 0) {
    end_program(1, std::string("Can't create file ") + name + ".\n", message_stream::output);
  }
  return fd;
}

void write_misc(const void* buf, int n) {
  if (write(misc_fd, buf, static_cast<size_t>(n)) != n) misc_write_failed();
}

std::unique_ptr<file_set> open_files() {
  // A file-size limit must be an ordinary write error (and an undone
  // step), not a signal that kills the program with the terminal raw.
  std::signal(SIGXFSZ, SIG_IGN);
  // An existing control file is locked before anything else is opened, so
  // a second copy is refused before it creates or writes anything.
  std::array<int, FILE_COUNT> fds{};
  int misc = open("misc.dat", O_RDWR | O_CLOEXEC);
  bool locked = misc >= 0 && lock_control_file(misc);
  bool created = false;
  for (int f = 0; f < MISC_DAT; ++f) fds[static_cast<std::size_t>(f)] = open_or_create(FILE_NAMES[static_cast<std::size_t>(f)]);
  if (misc < 0) {
    // Created exclusively: a copy started at the same moment that created
    // it first is then found and refused by its lock, and nothing is
    // truncated.
    misc = open("misc.dat", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
    created = misc >= 0;
    if (misc < 0 && errno == EEXIST) misc = open("misc.dat", O_RDWR | O_CLOEXEC);
    if (misc < 0) end_program(1, "Can't create file misc.dat\n", message_stream::output);
    locked = lock_control_file(misc);
  }
  fds[MISC_DAT] = misc;
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) end_program(1, "Can't create file misc.dat\n", message_stream::output);
  file_set_options opt;
  opt.cache = locked;
  opt.sync = sync_wanted_by_environment();
  auto fs = std::make_unique<file_set>(fds, dir, opt);
  fs->recover();
  if (control_file_needs_content(*fs, created)) {
    misc_fd = misc;
    if (ftruncate(misc, 0) != 0 || lseek(misc, 0, SEEK_SET) != 0) misc_write_failed();
    write_misc(nil_block_12.data(), static_cast<int>(nil_block_12.size()));
    write_misc(nil_block_16.data(), static_cast<int>(nil_block_16.size()));
    write_misc(nil_block_16.data(), static_cast<int>(nil_block_16.size()));
    if (opt.sync && fdatasync(misc) != 0) misc_write_failed();
    misc_fd = -1;
    fs->reload();
  }
  return fs;
}

int run_program(const std::string& dir) {
  prepare_output_streams();
  if (!stdio_is_terminal()) {
    std::fputs("videoshop: standard input and output must be a terminal\n", stderr);
    return 1;
  }
  check_terminal();  // before any file or directory is created
  if (!dir.empty()) enter_shop_directory(dir);
  const std::unique_ptr<file_set> files = open_files();
  set_shop_files(files.get());
  start_terminal();
  init_screen();
  run_menu(main_menu, -1, -1, 0, 0);
  return 0;
}
