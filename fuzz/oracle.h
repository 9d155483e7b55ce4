#pragma once
// What the fuzzing targets hold the files to: the faults the storage
// checker finds in a shop directory, as words.  Every target asks here and
// nowhere else, so a fuller checker changes the targets in this one place.
#include <string>
#include <vector>

// Empty when the six files in dir are consistent.
std::vector<std::string> faults_of(const std::string& dir);

// The faults after a run that are not explained by those before it: a kind
// of fault (positions aside) the file did not have.  A change to a damaged
// index moves keys and links between nodes as it splits and merges them, so
// the same damage may be reported at another position afterwards.
//
// The checker lists every fault of the directory, so every new kind counts.
// (With a checker that named only the first fault of a file, a fault
// behind the first would be seen only once the first was gone; the
// lenient rule below, off now, allowed for that.)
inline constexpr bool CHECKER_LISTS_EVERY_FAULT = true;
std::vector<std::string> new_faults(const std::vector<std::string>& before, const std::vector<std::string>& after);
std::string fault_kind(const std::string& fault);
