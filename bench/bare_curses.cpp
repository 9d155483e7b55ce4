// The floor for start-up: a bare ncurses program that starts the terminal
// as the shop's program does (locale, initscr, keys raw, keypad), draws one
// word where the shop's main menu shows "Videos", and waits for a key.
#include <clocale>
#include <curses.h>

int main() {
  std::setlocale(LC_ALL, "");
  initscr();
  raw();
  noecho();
  keypad(stdscr, TRUE);
  mvaddstr(6, 12, "Videos");
  refresh();
  getch();
  endwin();
  return 0;
}
