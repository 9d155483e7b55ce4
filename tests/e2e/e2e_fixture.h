#pragma once
// What the end-to-end tests share: the program, the keys an xterm sends
// and a fixture that drives the program one key at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/pty_session.h"
#include "tests/support/temp_dir.h"

inline const std::string program = VIDEOSHOP_BINARY;
// Keys as an xterm sends them once the program has switched the keypad on.
inline const std::string DOWN = "\x1bOB", UP = "\x1bOA", ESC = "\x1b", ENTER = "\r";

// A directory for LOCPATH holding the locale `name` that localedef makes
// from input and charmap ("" when it cannot).  localedef takes half a
// minute a locale, so the test command makes the tests' locales once for
// both of its ctest runs (VIDEOSHOP_TEST_LOCPATH); a test run without it
// makes the locale in scratch.
inline std::string locale_dir(const std::string& name, const char* input, const char* charmap,
                              const temp_dir& scratch) {
  const char* made = std::getenv("VIDEOSHOP_TEST_LOCPATH");
  if (made != nullptr && std::filesystem::exists(std::string(made) + "/" + name)) return made;
  const std::string build =
      std::string("localedef -i ") + input + " -f " + charmap + " " + scratch.path() + "/" + name + " 2>/dev/null";
  return std::system(build.c_str()) == 0 ? scratch.path() : "";
}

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
