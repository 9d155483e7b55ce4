#pragma once
// What the fuzzing targets hold the files to: the faults the storage
// checker finds in a shop directory, as words.  Every target asks here and
// nowhere else, so a fuller checker changes the targets in this one place.
#include <string>
#include <vector>

// Empty when the six files in dir are consistent.
std::vector<std::string> faults_of(const std::string& dir);

// A fault without the positions in it.  A change to a damaged index moves
// keys and links between nodes as it splits and merges them, so the same
// damage may be reported at another position afterwards; what must not
// appear is a kind of fault the file did not have.
std::string fault_kind(const std::string& fault);
