#include "shell/startup.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "console/exit_door.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "shell/menus.h"
#include "storage/handles.h"
#include "storage/record.h"

namespace {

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
// carries an advisory lock for as long as the program runs.
void lock_control_file(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) refuse_second_copy();
    return;  // a file system without locks: carry on as before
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
  if (write(misc_fd, buf, static_cast<size_t>(n)) != n) {
    end_program(1, "Error writing to file misc.dat\n", message_stream::output);
  }
}

void open_files() {
  // An existing control file is locked before anything else is opened, so
  // a second copy is refused before it creates or writes anything.
  misc_fd = open("misc.dat", O_RDWR | O_CLOEXEC);
  if (misc_fd >= 0) lock_control_file(misc_fd);
  transaction_fd = open_or_create("transaction.dat");
  customer_fd = open_or_create("customer.dat");
  customer_idx_fd = open_or_create("customer.idx");
  video_fd = open_or_create("video.dat");
  video_idx_fd = open_or_create("video.idx");
  if (misc_fd >= 0) return;
  // Created exclusively: a copy started at the same moment that created it
  // first is then found and refused by its lock, and nothing is truncated.
  misc_fd = open("misc.dat", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
  if (misc_fd < 0 && errno == EEXIST) {
    misc_fd = open("misc.dat", O_RDWR | O_CLOEXEC);
    if (misc_fd >= 0) {
      lock_control_file(misc_fd);
      return;
    }
  }
  if (misc_fd < 0) {
    end_program(1, "Can't create file misc.dat\n", message_stream::output);
  }
  lock_control_file(misc_fd);
  write_misc(nil_block_12.data(), static_cast<int>(nil_block_12.size()));
  write_misc(nil_block_16.data(), static_cast<int>(nil_block_16.size()));
  write_misc(nil_block_16.data(), static_cast<int>(nil_block_16.size()));
}

int run_program() {
  prepare_output_streams();
  if (!stdio_is_terminal()) {
    std::fputs("videoshop: standard input and output must be a terminal\n", stderr);
    return 1;
  }
  check_terminal();  // before any file is opened or created
  open_files();
  start_terminal();
  init_screen();
  run_menu(main_menu, -1, -1, 0, 0);
  return 0;
}
