#pragma once
// The reader's side of the journal: how a process other than the program
// (videoshop-admin's check and data tools) reads the six files as they
// stood after some finished change, while the program may be changing
// them.  The rule it follows, and why it is enough, is written with the
// writer's at the top of storage/log/log_writer.cpp ("Reading beside a running
// program", "Repair's renames"); this unit is its one implementation.
// What stops a reading is a value, between_fault; videoshop-admin puts it
// into words.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "storage/log/log_reader.h"
#include "storage/disk/layout.h"
#include "storage/disk/regular_file.h"

// The journal as one look at it found it: what stat said and what read_log
// made of it, and the directory's state beside it.
struct journal_look {
  bool exists = false;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  decoded_log log;              // unreadable: read short (cut while it was read), or a read failed
  bool files_replaced = false;  // a file's name no longer names the file opened
  bool repair_at_work = false;  // videoshop-admin repair is renaming its new files into place
  // Both looks saw the same journal, and no repair at work.
  bool same_as(const journal_look& o) const;
};

// One look at dir's journal beside the files open as fds.  The journal's
// open as it was refused when it exists and cannot be opened (refusal
// none or missing: the look is whole; the descriptor is closed).
regular_open look_at_journal(const std::string& dir, const shop_fds& fds, journal_look& out);

// How a reading is had beside the running program.
struct beside_options {
  // How long a reader beside the program tries before it gives up (a
  // change takes milliseconds; a copy of a large shop a second).
  std::chrono::milliseconds patience = std::chrono::seconds(10);
  // Called after each reading, before the journal is looked at again: a
  // seam for tests that change the journal there.
  std::function<void()> after_copy;
};

enum class between_fault {
  none,
  journal_unopenable,  // the journal exists and cannot be opened (journal_open says why)
  files_replaced,      // a name no longer names the file opened (a repair's renames)
  journal_refused,     // a log the program refuses, holding still (refused_state)
  too_busy,            // no two looks agreed within the patience (tries)
  read_failed,         // under the lock: the reading itself failed (read_error)
};

struct between_outcome {
  between_fault fault = between_fault::none;
  regular_open journal_open;
  log_state refused_state = log_state::none;
  int tries = 0;
  std::string read_error;  // the reading's last error, if any
};

// Reads the files between two changes of the running program (and as the
// finished changes of a journal leave them): the journal is looked at,
// read(log, tries, error) reads the files with the log's finished changes
// laid over, and the journal is looked at again; if a change or
// checkpoint came between, all again, until the patience runs out.  Under
// the lock (the program is not running) the journal as the open found it,
// under_lock, is laid over, with no look again.
using between_changes_reader = std::function<bool(const decoded_log& log, int tries, std::string& error)>;
between_outcome read_between_changes(const std::string& dir, const shop_fds& fds, bool locked,
                                     const decoded_log& under_lock, const beside_options& beside,
                                     const between_changes_reader& read);
