#pragma once
// What the fuzzing targets hold the files to: the faults the storage
// checker finds in a shop directory, as words.  Every target asks here and
// nowhere else, so a fuller checker changes the targets in this one place.
#include <string>
#include <vector>

// Empty when the six files in dir are consistent.
std::vector<std::string> faults_of(const std::string& dir);
