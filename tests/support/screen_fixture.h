#pragma once
// A temporary directory with the six files open and a scripted console,
// for driving whole screens from key scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "tests/support/temp_dir.h"

struct ScreenTest : testing::Test {
  temp_dir dir;
  open_file_set files;
  scripted_console con;
  void SetUp() override { init_screen(); }

  // Queues the characters of a text, then the given keys.
  ScreenTest& type(const std::string& text, std::vector<int> then = {}) {
    con.type(text);
    for (int k : then) con.keys({k});
    return *this;
  }
  ScreenTest& keys(std::vector<int> ks) {
    for (int k : ks) con.keys({k});
    return *this;
  }
  // Runs an action; the script must be used up exactly.
  void run(void (*action)()) {
    action();
    EXPECT_EQ(con.pending(), 0u) << "keys left unread";
  }
  struct file_set_bytes {
    std::vector<std::vector<unsigned char>> files;
    bool operator==(const file_set_bytes&) const = default;
  };
  static file_set_bytes snapshot_files() {
    file_set_bytes b;
    for (const char* n : {"transaction.dat", "customer.dat", "customer.idx", "video.dat", "video.idx", "misc.dat"})
      b.files.push_back(read_file(n));
    return b;
  }
};

inline std::string text_at(int col, int row, int n) { return scripted_console::row_text(row, col, n); }
inline std::string pad20(const std::string& s) { return s + std::string(20 - s.size(), ' '); }
