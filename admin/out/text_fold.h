#pragma once
// Text as the search matches it: letters without case or accents, so
// that "amelie" finds "Amélie" and "CAFE" finds "Café".  This is not the
// indexes' key order (that folds A-Z alone, in storage/); it only decides
// what a search shows.
#include <string>

// UTF-8 text, folded.  Combining accents (U+0300-U+036F) are dropped,
// so a decomposed é folds as the composed one does.
std::string fold_text(const std::string& utf8);
// Whether s is well-formed UTF-8 (what the search text must be: bytes of
// another encoding would silently match nothing).
bool is_utf8(const std::string& s);
