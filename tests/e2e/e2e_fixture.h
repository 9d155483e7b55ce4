#pragma once
// What the end-to-end tests share: the program, the keys an xterm sends
// and a fixture that drives the program one key at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/pty_session.h"
#include "tests/support/temp_dir.h"

inline const std::string program = VIDEOSHOP_BINARY;
// Keys as an xterm sends them once the program has switched the keypad on.
inline const std::string DOWN = "\x1bOB", UP = "\x1bOA", ESC = "\x1b", ENTER = "\r";

struct E2E : testing::Test {
  temp_dir dir;
  static bool menu_up(pty_session& s) { return s.wait_text(6, 12, "Videos") && s.wait_idle(); }
  // Sends keys one at a time, each once the program has dealt with the one
  // before and sits waiting for the next (or has ended).
  static void keys(pty_session& s, const std::vector<std::string>& ks) {
    for (const auto& k : ks) {
      s.send(k);
      if (!s.wait_idle()) {
        EXPECT_FALSE(s.running()) << "the program did not come back for the next key";
      }
    }
  }
  // Waits for the text to appear (the program may be slow under load).
  static testing::AssertionResult shows(pty_session& s, int row, int col, const std::string& text) {
    if (s.wait_text(row, col, text)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "row " << row << " col " << col << " shows '"
                                       << s.text(row, col, static_cast<int>(text.size())) << "', not '" << text << "'";
  }
  int run_and_quit(pty_session& s) {
    for (int i = 0; i < 4 && s.running(); ++i) {
      s.send(ESC);
      s.wait_idle();
    }
    return s.wait_exit();
  }
};
