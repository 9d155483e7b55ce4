#pragma once
// Text as the search matches it: letters without case or accents, so
// that "amelie" finds "Amélie" and "CAFE" finds "Café".  This is not the
// indexes' key order (that folds A-Z alone, in storage/); it only decides
// what a search shows.
#include <string>

// UTF-8 text, folded.
std::string fold_text(const std::string& utf8);
