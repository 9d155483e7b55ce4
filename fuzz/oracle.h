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
// Today's checker names only the first fault of each file, walking the
// chain, then the free list, then the index: a fault behind the first is
// seen only once the first is gone (a removal may take a damaged key
// away).  So a fault in a part the checker walks after the part where the
// file's first fault was is not counted; one in a part it had walked and
// found sound is.  VIDEOSHOP_FUZZ_STRICT=1 in the environment counts every
// new kind all the same, for long runs whose findings are read by hand
// (some will be faults that lay behind others); when faults_of lists every
// fault, set CHECKER_LISTS_EVERY_FAULT and that becomes the rule.
inline constexpr bool CHECKER_LISTS_EVERY_FAULT = false;
std::vector<std::string> new_faults(const std::vector<std::string>& before, const std::vector<std::string>& after);
std::string fault_kind(const std::string& fault);
