#pragma once
// What a shop's files look like, without opening the shop (no lock taken,
// so the program can start meanwhile): each file's inode, size and times,
// and the journal's salt.  Taken before the files are read, so a change
// after it moves it; a change the program makes appends to the journal
// (its size moves even within one tick of the clock) and a checkpoint
// gives the journal a new salt.  A sync that finds the look it stored
// last time reads nothing.
#include <cstdint>
#include <optional>
#include <string>

struct files_look {
  std::string fingerprint;
  std::optional<std::uint32_t> journal_salt;
};

files_look look_at_files(const std::string& dir);
