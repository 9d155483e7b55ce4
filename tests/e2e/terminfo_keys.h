#pragma once
// What a terminal of a given type sends for a key, from its terminfo entry
// (for example "kcud1" for Down); empty when the terminal has no such key.
#include <string>

std::string key_sequence(const std::string& term, const char* capname);
// Whether this machine has a terminfo entry for the terminal type.
bool terminal_known(const std::string& term);
