#pragma once
// Start-up: opens the six files in the current directory (creating the
// missing ones, a new misc.dat with every head NIL), refusing to run when
// another copy of the program holds the directory.  Failures print one
// line and end the process with status 1.

int open_or_create(const char* name);
void write_misc(const void* buf, int n);
// Opens the file set into the handles of storage/handles.h.
void open_files();
// The whole program: files, screen, main menu.  Returns the exit status.
int run_program();
