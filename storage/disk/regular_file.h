#pragma once
// The shop's six files and its journal are opened only as what they must
// be: regular files in the shop's own directory.  Never through a
// symbolic link, which could lead out of the directory to a file that a
// start would then create, truncate or write; never a FIFO (the open or
// the first read would wait for a writer that never comes), a device (read
// without end) or a directory.  What is found in a file's place is looked
// at before it is opened, and the open itself follows no link and does not
// wait, so nothing but a regular file is ever opened.  A shop kept on
// another disk is reached by starting in its directory, or through a link
// to the directory itself: the files are the files.
#include <string>
#include <sys/types.h>

enum class open_refusal {
  none,         // opened
  missing,      // no such file (and no O_CREAT)
  link,         // a symbolic link
  not_regular,  // a directory, FIFO, device or socket
  failed,       // the open failed otherwise (errno in err)
};

struct regular_open {
  int fd = -1;
  open_refusal refusal = open_refusal::none;
  int err = 0;       // the errno of a failed open
  mode_t found = 0;  // the S_IFMT type of what is there instead
};

// openat(dir_fd, name, flags, mode) for a regular file only; with O_CREAT
// a missing file is created (a dangling link is refused, not followed).
// O_CLOEXEC is always added.
regular_open open_regular(int dir_fd, const char* name, int flags, mode_t mode = 0);

// Why a file was not opened, after its name: "is a FIFO, not a regular
// file", "is a symbolic link; ...", "does not exist", or the system's
// words for a failed open.
std::string refusal_text(const regular_open& r);

// What to do about something other than a regular file in an index's
// place (a directory, say): an index is made again from its data file,
// data_name, so the thing is only to be moved out of the way; nothing
// moves it for the user, who may want what it holds.
std::string index_in_the_way_advice(const char* data_name);

// Whether name (in dir_fd) is still the file open at fd: false once it has
// been renamed over or removed (a repair renames new files over the old).
bool still_named(int dir_fd, const char* name, int fd);
