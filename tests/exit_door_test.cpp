#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "console/exit_door.h"

namespace {

// Stands for the terminal restore: marks the error stream so that the
// tests see it came before the message.
void mark_restored() {
  std::fputs("[restored]", stderr);
  std::fflush(stderr);
}

TEST(ExitDoorDeathTest, RestoresTheTerminalThenWritesOnTheMessagesOwnStream) {
  struct row { const char* message; message_stream stream; int status; const char* seen; };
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
