/*
 * Loads a terminal type's terminfo entry with setupterm against /dev/null, then either reads one
 * string capability or only checks that the entry loads, and frees the entry with del_curterm.
 */
#include "tests/e2e/terminfo_keys.h"

#include <fcntl.h>
#include <unistd.h>
#include <curses.h>
#include <term.h>

std::string key_sequence(const std::string& term, const char* capname) {
  const int fd = open("/dev/null", O_RDWR);
  int err = 0;
  std::string out;
  if (setupterm(term.c_str(), fd, &err) == OK) {
    const char* s = tigetstr(capname);
    // An absent capability gives null and a non-string one gives -1.
    if (s != nullptr && s != reinterpret_cast<const char*>(-1)) out = s;
    del_curterm(cur_term);
  }
  close(fd);
  return out;
}

bool terminal_known(const std::string& term) {
  const int fd = open("/dev/null", O_RDWR);
  int err = 0;
  const bool known = setupterm(term.c_str(), fd, &err) == OK;
  if (known) del_curterm(cur_term);
  close(fd);
  return known;
}
