#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "console/exit_door.h"
#include "storage/messages.h"

namespace {

// Stands for the terminal restore: marks the error stream so that the
// tests see it came before the message.
void mark_restored() {
  std::fputs("[restored]", stderr);
  std::fflush(stderr);
}

TEST(ExitDoorDeathTest, RestoresTheTerminalThenWritesOnTheMessagesOwnStream) {
  struct row {
    const char* message;
    message_stream stream;
    int status;
    const char* seen;
  };
  const row cases[] = {
      // A fixed fatal line belongs to standard output: the child's output
      // is closed, so on the error stream only the restore mark shows.
      {"Read Error\n", message_stream::output, 1, "^\\[restored\\]$"},
      {"videoshop: a notice\n", message_stream::error, 1, "^\\[restored\\]videoshop: a notice\n$"},
  };
  for (const row& r : cases) {
    EXPECT_EXIT(
        {
          close(STDOUT_FILENO);
          set_terminal_restorer(mark_restored);
          end_program(r.status, r.message, r.stream);
        },
        testing::ExitedWithCode(r.status), r.seen)
        << r.message;
  }
  // Sent to standard output, which here goes to the error stream.
  EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), set_terminal_restorer(mark_restored),
               end_program(1, "Out of memory", message_stream::output)),
              testing::ExitedWithCode(1), "^\\[restored\\]Out of memory$");
}

TEST(ExitDoor, FatalErrorsOfTheFilesHaveTheirLineAndStream) {
  struct row {
    storage_fatal e;
    const char* text;
    fatal_stream stream;
  };
  const row cases[] = {
      {{.kind = fatal_kind::read_error, .file = 3, .pos = 120}, "Read Error\n", fatal_stream::output},
      {{.kind = fatal_kind::write_error, .file = -1, .pos = 0}, "Write Error\n", fatal_stream::output},
      {{.kind = fatal_kind::cannot_create, .file = 4}, "Can't create file video.idx.\n", fatal_stream::output},
      {{.kind = fatal_kind::cannot_create, .file = 5}, "Can't create file misc.dat\n", fatal_stream::output},
      {{.kind = fatal_kind::control_file_write}, "Error writing to file misc.dat\n", fatal_stream::output},
      {{.kind = fatal_kind::assertion, .condition = "c != 0", .line = 656, .source = "/build/storage/btree.cpp"},
       "Assertion failure: 'c != 0' on line 656 in file 'btree.cpp'\n",
       fatal_stream::error},
      {{.kind = fatal_kind::already_running},
       "videoshop is already running in this directory; only one copy may use its files.\n",
       fatal_stream::error},
      {{.kind = fatal_kind::being_read},
       "videoshop-admin is reading the files in this directory; start videoshop again when it has finished.\n",
       fatal_stream::error},
  };
  for (const row& r : cases) {
    EXPECT_EQ(fatal_text(r.e), r.text);
    EXPECT_EQ(fatal_stream_of(r.e), r.stream) << r.text;
  }
  for (fatal_kind k : {fatal_kind::control_file_empty, fatal_kind::control_file_size, fatal_kind::journal_damaged})
    EXPECT_EQ(fatal_stream_of(storage_fatal{.kind = k}), fatal_stream::error) << fatal_text(storage_fatal{.kind = k});
}

TEST(ExitDoorDeathTest, AnUncaughtExceptionRestoresTheTerminalAndAborts) {
  EXPECT_DEATH(
      {
        set_terminal_restorer(mark_restored);
        install_terminate_handler();
        // Escaping a thread's function ends in std::terminate, past any
        // catch of the test framework.
        std::thread([] { throw std::runtime_error("the disk caught fire"); }).join();
      },
      "^\\[restored\\]videoshop: stopped by an unexpected error: the disk caught fire\n");
}

}  // namespace
