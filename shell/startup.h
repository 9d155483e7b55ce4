#pragma once
// Start-up: opens the six files in the current directory (creating the
// missing ones, a new misc.dat with every head NIL), refusing to run when
// another copy of the program holds the directory, finishes or drops a
// change a stopped run left in the journal, and checks the files' sizes.
#include <memory>
#include <string>

#include "storage/file_set.h"

// Opens the file set of the current directory; a failure is a
// storage_fatal, thrown before anything is written.
std::unique_ptr<file_set> open_files();
// The same, the files' writes and flushes made through io (a test's model
// of a stop or a power loss at each of them).
std::unique_ptr<file_set> open_files_through(storage_io& io);
// The whole program: files, screen, main menu, with the shop in dir (the
// current directory when empty; created when missing).  Returns the exit
// status; a fatal error ends the process through the exit door.
int run_program(const std::string& dir = "");
