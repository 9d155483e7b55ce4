#include "shell/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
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
#include "storage/disk/record_map.h"
#include "storage/messages.h"
#include "storage/shop_start.h"

namespace {

constexpr int IDLE_CHECKPOINT_MS = 10000;

// The shop itself: files, screen, main menu.
void run_shop() {
  const std::unique_ptr<file_set> files = open_files();
  set_shop_files(files.get());
  // Every change is durable in the journal and written to the files
  // already; idle at the keyboard, the files are made durable too and the
  // journal starts anew.
  set_idle_action([&files] { files->checkpoint(); }, [&files] { return files->changes_since_checkpoint() > 0; },
                  IDLE_CHECKPOINT_MS);
  start_terminal();
  // The terminal's crash handlers were installed over storage's guard of
  // its mapped reads: the guard goes back on top, passing on every other
  // SIGBUS to them.
  install_record_map_guard();
  init_screen();
  run_menu(main_menu, -1, -1, 0, 0);
  set_idle_action(nullptr, nullptr, 0);
  files->close();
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

std::unique_ptr<file_set> open_files() { return open_files_through(real_io()); }

std::unique_ptr<file_set> open_files_through(storage_io& io) {
  // A file-size limit must be an ordinary write error (and an undone
  // step), not a signal that kills the program with the terminal raw.
  std::signal(SIGXFSZ, SIG_IGN);
  return start_shop(io);
}

int run_program(const std::string& dir) {
  if (!stdio_is_terminal())
    end_program(1, "videoshop: standard input and output must be a terminal\n", message_stream::error);
  check_terminal();  // before any file or directory is created
  if (!dir.empty()) enter_shop_directory(dir);
  try {
    run_shop();
  } catch (const storage_fatal& e) {
    // The step under way was abandoned on the way here.
    end_program(1, fatal_text(e),
                fatal_stream_of(e) == fatal_stream::output ? message_stream::output : message_stream::error);
  }
  return 0;
}
